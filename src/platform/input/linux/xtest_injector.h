#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/input/agent_windows.h"
#include "platform/input/input_injector.h"
#include "platform/input/linux/own_window_gate.h"
#include "platform/input/linux/x11_translation.h"

namespace kelvaro {

// Carries events out on an X display through the XTest extension. The display
// is opened at the first event and kept; while it cannot be opened (no
// display, no XTest) every event fails and the next event tries again. A
// connection that breaks is dropped and reopened the same way. Pointer and
// wheel events are flushed without waiting for the server (a lost connection
// still fails the event that meets it); key events wait for the server.
// Given the agent's windows, presses into them are held to a budget (see
// OwnWindowGate; where a press lands is asked on the same connection): an
// event over it fails before anything of it is made.
class XTestInjector final : public InputInjector {
 public:
  // `display_name` nullopt means the DISPLAY environment variable.
  explicit XTestInjector(std::optional<std::string> display_name = std::nullopt,
                         AgentWindows* windows = nullptr);
  ~XTestInjector() override;

  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  bool inject(const InputEvent& event) override;

 private:
  struct Connection;

  bool ensure_connection();
  void drop_connection();

  std::mutex mutex_;
  std::optional<std::string> display_name_;
  std::unique_ptr<Connection> connection_;
  XEventTranslator translator_;
  AgentWindows* windows_;
  std::optional<OwnWindowGate> gate_;
};

}  // namespace kelvaro
