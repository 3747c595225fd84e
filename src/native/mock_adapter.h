#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "native/adapter.h"

namespace kelvaro {

// Receives one whole console line, line feed included.
using ConsoleWriter = std::function<void(std::string_view line)>;

// Writes the line to standard output in one piece; a missing console is
// ignored.
void write_to_stdout(std::string_view line);

// The adapter that performs nothing: it checks what the native adapter would
// look up, prints one console line per accepted action and reports what it
// would have done.
class MockAdapter final : public InputAdapter {
 public:
  explicit MockAdapter(std::string platform, ConsoleWriter console = write_to_stdout);

  const std::string& platform() const { return platform_; }

  PermissionStatus permission_status() const override;
  AdapterOutcome mouse_move(double dx, double dy, double sensitivity) const override;
  AdapterOutcome mouse_click(std::string_view button, std::string_view action) const override;
  AdapterOutcome scroll(double dx, double dy) const override;
  AdapterOutcome keyboard_text(std::string_view text) const override;
  AdapterOutcome keyboard_shortcut(const std::vector<std::string>& keys,
                                   std::optional<std::string_view> platform_hint) const override;
  AdapterOutcome media_command(std::string_view command) const override;
  AdapterOutcome browser_action(std::string_view action) const override;
  AdapterOutcome open_url(std::optional<std::string_view> browser, std::string_view url) const override;
  AdapterOutcome launch_app(std::string_view app_id, std::optional<std::string_view> display_name) const override;
  AdapterOutcome system_action(std::string_view action, bool requires_confirmation) const override;

 private:
  // Prints "[kelvaro][adapter:{platform}] {action}: {message}" and succeeds.
  AdapterOutcome mock_action_result(std::string_view action, std::string message) const;
  AdapterOutcome unsupported(std::string_view action, std::string message) const;

  std::string platform_;
  ConsoleWriter console_;
};

}  // namespace kelvaro
