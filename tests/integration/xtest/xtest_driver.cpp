// Drives the native input functions through the XTest injector for the
// integration test. One JSON request per input line, one JSON reply per line:
//   {"op":"move","dx":..,"dy":..}  {"op":"click","button":..,"action":..}
//   {"op":"scroll","dx":..,"dy":..}  {"op":"text","text":..}
//   {"op":"chord","keys":[..]}  {"op":"media","command":..}
//   {"op":"browser","action":..}  {"op":"absolute","x":..,"y":..}
//   {"op":"own","focused":..,"pointed":..}: where the agent's windows stand
//   (the probe's window stands in for them); the reply counts the floods
//   reported so far.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "native/key_chords.h"
#include "native/native_input.h"
#include "platform/input/agent_windows.h"
#include "platform/input/linux/xtest_injector.h"

using namespace kelvaro;

namespace {

AgentWindows windows;
int floods = 0;

AdapterOutcome run(InputInjector& injector, const nlohmann::json& request) {
  const std::string op = request.at("op");
  if (op == "own") {
    windows.set_focused(request.at("focused"));
    windows.set_pointed(request.at("pointed"));
    return AdapterActionResult("native", "own", std::to_string(floods), true);
  }
  if (op == "move") return native_mouse_move(injector, request.at("dx"), request.at("dy"));
  if (op == "click") {
    return native_mouse_click(injector, request.at("button").get<std::string>(),
                              request.at("action").get<std::string>());
  }
  if (op == "scroll") return native_scroll(injector, request.at("dx"), request.at("dy"));
  if (op == "text") return send_unicode_text(injector, request.at("text").get<std::string>());
  if (op == "chord")
    return send_key_chord(injector, request.at("keys").get<std::vector<std::string>>());
  if (op == "media")
    return native_media_command(injector, request.at("command").get<std::string>());
  if (op == "browser")
    return native_browser_action(injector, request.at("action").get<std::string>());
  if (op == "absolute") {
    const auto event = InputEvent::mouse(request.at("x"), request.at("y"), 0,
                                         MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE);
    if (!injector.inject(event)) return mouse_send_failure();
    return AdapterActionResult("native", "absolute", "moved", true);
  }
  return AdapterActionError("native", op, AdapterErrorCode::invalid_payload, "unknown op");
}

}  // namespace

int main() {
  windows.on_flood([] { ++floods; });
  XTestInjector injector(std::nullopt, &windows);
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json reply;
    const auto outcome = run(injector, nlohmann::json::parse(line));
    if (const auto* result = outcome_result(outcome)) {
      reply = {{"ok", true}, {"action", result->action}, {"message", result->message}};
    } else {
      const auto* error = outcome_error(outcome);
      reply = {{"ok", false},
               {"action", error->action},
               {"code", adapter_error_code_name(error->code)},
               {"message", error->message}};
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
