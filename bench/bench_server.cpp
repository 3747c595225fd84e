// Round trip of an authenticated "pointer_move" through the agent's server
// against a bare WebSocket echo server (the floor), both on loopback, in one
// run: one frame in flight and 64 pipelined, with 1 and with 50 phones.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "echo_server.h"
#include "load_client.h"
#include "native/mock_adapter.h"
#include "platform/mdns/recording_responder.h"
#include "server/asio.h"
#include "server/context.h"
#include "server/handler.h"
#include "server/server_task.h"

using namespace kelvaro;
using namespace std::chrono_literals;

namespace {

std::uint16_t free_loopback_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

constexpr int kRounds = 3;

// The run with the median of medians.
bench::LoadResult middle_run(std::vector<bench::LoadResult> runs) {
  std::sort(runs.begin(), runs.end(), [](const bench::LoadResult& a, const bench::LoadResult& b) {
    return a.median_us < b.median_us;
  });
  return runs[runs.size() / 2];
}

struct Row {
  const char* name;
  unsigned connections;
  unsigned in_flight;
};

}  // namespace

int main() {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("kelvaro-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);

  Runtime echo_runtime;
  const std::uint16_t echo_port = bench::start_echo_server(echo_runtime);

  // The agent's own services with a silent mock adapter, so the figures show
  // the server and handler rather than console output or a display.
  LogStore logs;
  SettingsStore settings = SettingsStore::load(data / "desktop_settings.json", logs);
  DesktopSettingsPatch no_discovery;
  no_discovery.discovery_enabled = false;
  settings.update(no_discovery);
  PairingService pairing(data / "trusted_devices.json");
  RecordingMdnsFactory mdns;
  DiscoveryDependencies discovery_deps;
  discovery_deps.create_responder = mdns.factory();
  DiscoveryService discovery(logs, discovery_deps);
  AdapterManager adapters(logs, AdapterMode::mock, true, [](AdapterMode) {
    return AdapterSelection{"mock",
                            std::make_shared<MockAdapter>("windows", [](std::string_view) {}), true,
                            std::nullopt};
  });
  ServerContext context(pairing, discovery, adapters, settings, logs);
  const std::uint16_t agent_port = free_loopback_port();
  context.bind_address = BindAddress{{127, 0, 0, 1}, agent_port};

  Runtime agent_runtime;
  spawn_websocket_server(agent_runtime, context);
  for (int i = 0; i < 500 && !context.running->load(); ++i) std::this_thread::sleep_for(10ms);
  if (!context.running->load()) {
    std::fprintf(stderr, "agent server did not start\n");
    return 1;
  }

  auto paired = pairing.pair_device("bench phone", "android", pairing.current_session().token);
  if (!paired) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.error().text().c_str());
    return 1;
  }
  const std::string device_id = paired->device.device_id;
  const std::string token = paired->auth_token;
  auto frame = [&](const char* type, nlohmann::json payload) {
    return nlohmann::json{{"v", 1},
                          {"id", "b"},
                          {"type", type},
                          {"deviceId", device_id},
                          {"authToken", token},
                          {"payload", std::move(payload)}}
        .dump();
  };
  const std::string pointer_move = frame("pointer_move", {{"dx", 1}, {"dy", 1}});

  {
    // The handler alone, without any socket: what the agent adds per frame.
    constexpr int kCalls = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      handle_client_message(pointer_move, context, pairing, adapters, logs).serialize();
    }
    const double per_call =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kCalls;
    std::printf(
        "handler alone (parse, authenticate, mock action, reply): %.2f us per pointer_move\n",
        per_call);
  }

  const Row rows[] = {{"1 phone, 1 in flight", 1, 1},
                      {"1 phone, 64 pipelined", 1, 64},
                      {"50 phones, 1 in flight", 50, 1},
                      {"50 phones, 64 pipelined", 50, 64}};
  std::printf("%-26s %12s %12s %12s %12s %12s %12s %8s %8s\n", "case", "echo p50us", "echo p99us",
              "agent p50us", "agent p99us", "echo msg/s", "agent msg/s", "p50 x", "tput x");
  bool goals_met = true;
  for (const Row& row : rows) {
    bench::LoadPlan plan;
    plan.connections = row.connections;
    plan.in_flight = row.in_flight;
    plan.round_trips = row.connections == 1 ? 10000 : 640;
    plan.time_budget = std::chrono::milliseconds(3000);
    plan.frame = pointer_move;

    // Alternate the two servers a few times and keep the middle run of each,
    // so drift in the machine's load does not favour either side.
    std::vector<bench::LoadResult> echo_runs;
    std::vector<bench::LoadResult> agent_runs;
    for (int round = 0; round < kRounds; ++round) {
      plan.port = echo_port;
      plan.warmup.clear();
      plan.warmup_replies = 0;
      echo_runs.push_back(bench::run_load(plan));
      plan.port = agent_port;
      // A ping first: its reply makes the connection ready and the one focus
      // event follows; both are drained before measuring.
      plan.warmup = {frame("ping", nullptr)};
      plan.warmup_replies = 2;
      agent_runs.push_back(bench::run_load(plan));
    }
    const bench::LoadResult echo = middle_run(echo_runs);
    const bench::LoadResult agent = middle_run(agent_runs);

    const double latency_ratio = echo.median_us > 0 ? agent.median_us / echo.median_us : 0;
    const double throughput_ratio =
        echo.throughput() > 0 ? agent.throughput() / echo.throughput() : 0;
    std::printf("%-26s %12.1f %12.1f %12.1f %12.1f %12.0f %12.0f %8.2f %8.2f\n", row.name,
                echo.median_us, echo.p99_us, agent.median_us, agent.p99_us, echo.throughput(),
                agent.throughput(), latency_ratio, throughput_ratio);
    if (latency_ratio > 1.3 || throughput_ratio < 0.8) goals_met = false;
  }
  std::printf("goals (median <= 1.3x echo, throughput >= 0.8x echo): %s\n",
              goals_met ? "met" : "NOT met");

  agent_runtime.stop();
  echo_runtime.stop();
  std::filesystem::remove_all(data);
  return 0;
}
