/*
 * Wires up every service of the agent in one pass, with later services built from earlier ones.
 * Settings are loaded first because the update, adapter and server steps depend on them.
 */
#include "app_state/app_state.h"

namespace kelvaro {

AppState AppState::create(const AppStateOptions& options) {
  LogStore logs(options.clock);

  // value_or evaluates its argument first, so app_data_dir runs on each call even when the options
  // name a folder.
  const auto data_dir = [&] { return options.data_dir.value_or(app_data_dir(*options.env)); };
  SettingsStore settings =
      SettingsStore::load(data_dir() / "desktop_settings.json", logs, *options.env);
  // One snapshot feeds both the update status and the adapters, so they start from the same
  // settings.
  const DesktopSettings snapshot = settings.snapshot();

  UpdateService updates(options.update_feed, snapshot.auto_update_enabled);

  PairingService pairing(data_dir() / "trusted_devices.json",
                         PairingEnvironment{options.clock, options.random, options.env});

  DiscoveryDependencies discovery_deps = options.discovery;
  discovery_deps.environment = options.env;
  DiscoveryService discovery(logs, discovery_deps);

  AdapterManager adapters(logs, options.adapter_factory, options.clock);
  adapters.set_mode(snapshot.adapter_mode);
  adapters.set_remote_input_enabled(snapshot.remote_input_enabled);

  ServerHostEnvironment host;
  host.environment = options.env;
  host.enumerate_interfaces = discovery_deps.enumerate_interfaces;
  host.descriptor_limit = options.descriptor_limit;
  ServerContext server(pairing, discovery, adapters, settings, logs, host);

  // The server context already holds handles to these services; moving the locals comes last for
  // that reason.
  return AppState(std::move(pairing), std::move(server), std::move(settings), std::move(discovery),
                  std::move(adapters), std::move(updates), std::move(logs));
}

}  // namespace kelvaro
