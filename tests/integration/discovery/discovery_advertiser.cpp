// Drives the discovery service step by step for the namespace test: each step
// waits for a file named after it in the control folder, runs, prints the
// status and writes "<step>.done".
//   advertise: pairing open, then start
//   update:    pairing closed (the TXT record changes in place)
//   stop:      stop (the service is withdrawn)
//   again:     start once more (a new responder; the name may now collide)
#include <chrono>
#include <cstdio>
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

void report(const fs::path& control, const std::string& step, const kelvaro::DiscoveryStatus& status) {
  const auto text = status.serialize();
  const std::string json = std::holds_alternative<std::string>(text) ? std::get<std::string>(text) : "{}";
  std::cout << step << " " << json << std::endl;
  std::ofstream(control / (step + ".done")) << json;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: discovery_advertiser CONTROL_DIR\n";
    return 2;
  }
  const fs::path control = argv[1];
  kelvaro::LogStore logs;
  kelvaro::DiscoveryService discovery(logs);

  wait_for(control / "advertise");
  discovery.set_pairing_state(true, 1700000000000ULL);
  report(control, "advertise", discovery.start());

  wait_for(control / "update");
  report(control, "update", discovery.set_pairing_state(false, 1700000000000ULL));

  wait_for(control / "stop");
  report(control, "stop", discovery.stop());

  wait_for(control / "again");
  report(control, "again", discovery.start());

  wait_for(control / "exit");
  return 0;
}
