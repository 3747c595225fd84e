#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "discovery/service.h"
#include "native/adapter_manager.h"
#include "pairing/log_store.h"
#include "pairing/service.h"
#include "pairing/settings_store.h"
#include "platform/net/network_interfaces.h"
#include "server/admission_gate.h"
#include "server/status.h"
#include "util/env.h"
#include "util/guarded.h"

namespace kelvaro {

inline constexpr std::uint16_t kServerPort = 8711;

// Why the server task is not serving, as the status shows it.
struct ServerStartError {
  std::string code;
  std::string message;
  bool port_conflict = false;

  bool operator==(const ServerStartError&) const = default;

  // "port_conflict" for address-in-use, else "server_start_failed".
  static ServerStartError from_bind_error(const std::error_code& error, std::uint16_t port);
  static ServerStartError runtime_failed();
};

// An IPv4 socket address.
struct BindAddress {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t port = kServerPort;

  bool operator==(const BindAddress&) const = default;
  // "0.0.0.0:8711".
  std::string to_string() const;
};

// 0.0.0.0:8711, whatever the stored serverPort says.
BindAddress default_bind_address();

// What the server and its status read from the world besides the services;
// tests replace it.
struct ServerHostEnvironment {
  std::shared_ptr<const Environment> environment = process_environment();
  InterfaceEnumerator enumerate_interfaces = enumerate_network_interfaces;
  // The soft limit of open files the process holds, as raised at start by
  // whoever runs the agent: the bounds on connections whose phone is not
  // known yet are sized from it.
  std::uint64_t descriptor_limit = kCommonDescriptorLimit;
};

// What the server, its connections, the command handler and the page's server
// commands share. Copies share the flags, counter, last error and services;
// only the bind address is copied by value.
struct ServerContext {
  ServerContext(PairingService pairing_service, DiscoveryService discovery_service,
                AdapterManager adapter_manager, SettingsStore settings_store, LogStore log_store,
                ServerHostEnvironment host = {});

  PairingService pairing;
  SettingsStore settings;
  BindAddress bind_address;
  DiscoveryService discovery;
  AdapterManager adapters;
  LogStore logs;
  std::shared_ptr<std::atomic<bool>> starting;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint64_t>> connected_clients;
  std::shared_ptr<Guarded<std::optional<ServerStartError>>> last_error;
  ServerHostEnvironment host;
};

// The name the desktop presents: COMPUTERNAME, else HOSTNAME (each taken
// unchanged when set and valid UTF-8, even empty), else "Kelvaro Desktop".
std::string desktop_host_name(const Environment& environment);

// A fresh status; renews an expired pairing session. Never fails.
ServerStatus build_server_status(const ServerContext& context, const PairingService& pairing);

}  // namespace kelvaro
