#include "updates/commands.h"

#include <chrono>
#include <memory>

#include "app_state/app_state.h"
#include "platform/shell/shell_host.h"
#include "server/asio.h"
#include "server/runtime.h"

namespace kelvaro {

namespace {

// The public half of the release key (the Base64 text of its minisign
// public-key file); the secret half signs packages and never enters the
// source tree.
constexpr const char* kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjNFMDgyQjE2NTUyODA1MwpSV1JUZ0ZKbHNZTGdZOEhUdWpR"
    "VkQ2ZktxdlUvUmJqeVJST3FXaU9wZ3laZEhudWx4VHN0Y1ZNcQo=";

}  // namespace

UpdaterSettings agent_updater_settings() {
  return {{std::string(update_feed_url())}, kReleasePublicKey, "passive"};
}

UpdaterFactory agent_updater_factory() {
  return [] { return Updater::create(agent_updater_settings()); };
}

std::string check_for_updates(ShellHost& /*app*/, const AppState& state) {
  return check_for_updates(state.settings, state.updates, state.logs, agent_updater_factory()).write_compact();
}

std::string install_available_update(ShellHost& app, const AppState& state) {
  return install_available_update(state.settings, state.updates, state.logs, agent_updater_factory(),
                                  [&app] { restart_after_update(app); })
      .write_compact();
}

void startup_update_check(ShellHost& /*app*/, UpdateService updates, LogStore logs) {
  startup_update_check(agent_updater_factory(), updates, logs);
}

void restart_after_update(ShellHost& app) {
  auto timer = std::make_shared<net::steady_timer>(app.runtime().io_context(), std::chrono::milliseconds(250));
  timer->async_wait([timer, &app](const boost::system::error_code&) {
    app.run_on_main([&app] { app.restart(); });
  });
}

}  // namespace kelvaro
