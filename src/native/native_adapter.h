#pragma once

#include <memory>

#include "native/adapter.h"
#include "native/app_catalog.h"
#include "platform/input/input_injector.h"
#include "platform/process/process_launcher.h"
#include "util/env.h"

namespace kelvaro {

// The adapter that acts on the desktop: synthesized input through the input
// injector, and processes started through the launcher for URLs, applications
// and the session lock. It keeps nothing that changes, so one instance serves
// several threads at once.
class NativeAdapter final : public InputAdapter {
 public:
  NativeAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<ProcessLauncher> launcher,
                std::shared_ptr<const Environment> environment);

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
  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<ProcessLauncher> launcher_;
  AppCatalog catalog_;
};

}  // namespace kelvaro
