#include "app_state/app_state.h"

namespace kelvaro {

AppState AppState::create(const AppStateOptions& options) {
  LogStore logs(options.clock);

  const auto data_dir = [&] { return options.data_dir.value_or(app_data_dir(*options.env)); };
  SettingsStore settings =
      SettingsStore::load(data_dir() / "desktop_settings.json", logs, *options.env);
  const DesktopSettings snapshot = settings.snapshot();

  UpdateService updates(options.update_feed, snapshot.auto_update_enabled);

  PairingService pairing(data_dir() / "trusted_devices.json",
                         PairingEnvironment{options.clock, options.random, options.env});

  // Discovery service, adapter manager (mode and remote input from `snapshot`)
  // and the server context are built here, in that order.

  return AppState(std::move(pairing), std::move(settings), std::move(updates), std::move(logs));
}

}  // namespace kelvaro
