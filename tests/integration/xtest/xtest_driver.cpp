// Drives the native input functions through the XTest injector for the
// integration test. One JSON request per input line, one JSON reply per line:
//   {"op":"move","dx":..,"dy":..}  {"op":"click","button":..,"action":..}
//   {"op":"scroll","dx":..,"dy":..}  {"op":"text","text":..}
//   {"op":"chord","keys":[..]}  {"op":"media","command":..}
//   {"op":"browser","action":..}  {"op":"absolute","x":..,"y":..}
//   {"op":"own","base":..,"mask":..}: the window id range of the agent's
//   windows (a probe's stands in for them); without base and mask, none. The
//   reply counts the floods reported so far.
//   {"op":"focus","to":"pointer_root"|"none"|<window id>}: sets the input
//   focus, on a connection of the driver's own.
// A request with "caller":<name> runs on that caller's own thread (one for
// each name, kept for the next request), as commands of different phones do.
#include <X11/Xlib.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "native/key_chords.h"
#include "native/native_input.h"
#include "platform/input/agent_windows.h"
#include "platform/input/linux/xtest_injector.h"

using namespace kelvaro;

namespace {

AgentWindows windows;
int floods = 0;

// A thread that runs one request at a time, for as long as the driver runs.
class Caller {
 public:
  Caller() : thread_([this] { serve(); }) {}
  ~Caller() {
    post(nullptr);
    thread_.join();
  }
  AdapterOutcome run(std::function<AdapterOutcome()> work) {
    std::packaged_task<AdapterOutcome()> task(std::move(work));
    auto outcome = task.get_future();
    post([&task] { task(); });
    return outcome.get();
  }

 private:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    posted_ = true;
    wake_.notify_one();
  }
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return posted_; });
        posted_ = false;
        job = std::move(job_);
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool posted_ = false;
  std::thread thread_;
};

AdapterOutcome set_focus(const nlohmann::json& to) {
  static Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return AdapterActionError("native", "focus", AdapterErrorCode::native_error, "no display");
  Window window = None;
  if (to == "pointer_root") {
    window = PointerRoot;
  } else if (to != "none") {
    window = to.get<Window>();
  }
  XSetInputFocus(display, window, RevertToNone, CurrentTime);
  XSync(display, False);
  return AdapterActionResult("native", "focus", "set", true);
}

AdapterOutcome run(InputInjector& injector, const nlohmann::json& request) {
  const std::string op = request.at("op");
  if (op == "own") {
    if (request.contains("base")) {
      windows.publish(WindowIdRange{request.at("base"), request.at("mask")});
    } else {
      windows.withdraw();
    }
    return AdapterActionResult("native", "own", std::to_string(floods), true);
  }
  if (op == "focus") return set_focus(request.at("to"));
  if (op == "key") {
    // One key down or up: {"vk":..,"up":..}.
    const std::uint32_t flags = request.at("up").get<bool>() ? KEYEVENTF_KEYUP : 0;
    if (!injector.inject(InputEvent::keyboard(request.at("vk"), 0, flags))) return keyboard_send_failure();
    return AdapterActionResult("native", "key", "sent", true);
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
  std::map<std::string, std::unique_ptr<Caller>> callers;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json reply;
    const auto request = nlohmann::json::parse(line);
    AdapterOutcome outcome = AdapterActionError("native", "", AdapterErrorCode::invalid_payload, "");
    if (request.contains("caller")) {
      auto& caller = callers[request.at("caller")];
      if (!caller) caller = std::make_unique<Caller>();
      outcome = caller->run([&] { return run(injector, request); });
    } else {
      outcome = run(injector, request);
    }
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
