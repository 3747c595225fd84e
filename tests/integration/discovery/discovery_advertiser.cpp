// Drives the discovery service step by step for the namespace test. Each
// argument after the control folder is one action; before action N runs, the
// program waits for the file "N" in the control folder, and afterwards it
// prints the status and writes it to "N.done" (whole: the script reads it as
// soon as it appears). Actions:
//   advertise:     open pairing, then start
//   close-pairing: pairing closed (the TXT record changes in place)
//   stop:          stop (the service is withdrawn, the responder shut down)
//   start:         start (a new responder)
//   status:        nothing; the current status
// After the last action it waits for the file "exit".
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <variant>

#include "discovery/service.h"

namespace {

namespace fs = std::filesystem;

void wait_for(const fs::path& file) {
  while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void report(const fs::path& done, const kelvaro::DiscoveryStatus& status) {
  const auto text = status.serialize();
  const std::string json = std::holds_alternative<std::string>(text) ? std::get<std::string>(text) : "{}";
  std::cout << done.filename().string() << " " << json << std::endl;
  // Written under another name and renamed into place: the script polls for
  // "N.done" and reads it at once, so it must never see the file half written.
  fs::path partial = done;
  partial += ".partial";
  std::ofstream(partial) << json;
  fs::rename(partial, done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: discovery_advertiser CONTROL_DIR ACTION...\n";
    return 2;
  }
  const fs::path control = argv[1];
  kelvaro::LogStore logs;
  kelvaro::DiscoveryService discovery(logs);
  constexpr std::uint64_t expires_at = 1700000000000ULL;

  for (int i = 2; i < argc; ++i) {
    const std::string action = argv[i];
    const std::string step = std::to_string(i - 1);
    wait_for(control / step);
    kelvaro::DiscoveryStatus status;
    if (action == "advertise") {
      discovery.set_pairing_state(true, expires_at);
      status = discovery.start();
    } else if (action == "close-pairing") {
      status = discovery.set_pairing_state(false, expires_at);
    } else if (action == "stop") {
      status = discovery.stop();
    } else if (action == "start") {
      status = discovery.start();
    } else if (action == "status") {
      status = discovery.status();
    } else {
      std::cerr << "unknown action " << action << "\n";
      return 2;
    }
    report(control / (step + ".done"), status);
  }
  wait_for(control / "exit");
  return 0;
}
