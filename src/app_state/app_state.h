#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "discovery/service.h"
#include "native/adapter_manager.h"
#include "pairing/log_store.h"
#include "pairing/service.h"
#include "pairing/settings_store.h"
#include "server/context.h"
#include "updates/service.h"
#include "updates/worker.h"
#include "util/clock.h"
#include "util/env.h"
#include "platform/random/system_random.h"

namespace kelvaro {

// What building the state reads from the world; tests replace it.
struct AppStateOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  std::shared_ptr<RandomSource> random = system_random();
  std::shared_ptr<const Environment> env = process_environment();
  // The folder of both files; `app_data_dir` of `env` when not given.
  std::optional<std::filesystem::path> data_dir;
  std::string update_feed{update_feed_url()};
  // How the adapter manager makes its adapters; tests give doubles.
  AdapterFactory adapter_factory = create_adapter;
  // The mDNS responder and network interfaces of discovery; tests give doubles.
  DiscoveryDependencies discovery;
  // The process's soft limit of open files, once raised: the agent gives its
  // own (raise_descriptor_limit's result).
  std::uint64_t descriptor_limit = kCommonDescriptorLimit;
};

// The handles of every service. Copies share every service's state; the
// state itself has no lock and never changes after construction.
class AppState {
 public:
  // Builds the services in start-up order: logs, settings (read, normalised,
  // written back), update status, pairing (first session, then the trusted
  // devices), discovery, adapter manager (mode and remote input from the
  // settings), server context. Starts nothing: no socket, no advertisement, no update check.
  // Throws only when the system's random source fails.
  static AppState create(const AppStateOptions& options = {});

  AppState clone() const { return *this; }

  PairingService pairing;
  ServerContext server;
  SettingsStore settings;
  DiscoveryService discovery;
  AdapterManager adapters;
  UpdateService updates;
  LogStore logs;
  // The thread update work runs on; whoever runs the agent stops it as the
  // program ends.
  std::shared_ptr<UpdateWorker> update_worker;

 private:
  AppState(PairingService pairing_service, ServerContext server_context, SettingsStore settings_store,
           DiscoveryService discovery_service, AdapterManager adapter_manager, UpdateService update_service,
           LogStore log_store)
      : pairing(std::move(pairing_service)),
        server(std::move(server_context)),
        settings(std::move(settings_store)),
        discovery(std::move(discovery_service)),
        adapters(std::move(adapter_manager)),
        updates(std::move(update_service)),
        logs(std::move(log_store)),
        update_worker(std::make_shared<UpdateWorker>()) {}
};

}  // namespace kelvaro
