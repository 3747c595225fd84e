// Start-up cost of the trusted-device file: loads files of 1 000, 10 000 and
// 50 000 records and prints the time per record of each beside that of the
// smallest, so a cost that grows faster than the file shows as a ratio > 1.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pairing/device_store.h"

namespace {

std::string record(std::size_t n) {
  const std::string id = "device-" + std::to_string(n);
  return "\"" + id + "\": {\"deviceId\": \"" + id +
         "\", \"displayName\": \"Phone\", \"platform\": \"android\", \"authTokenHash\": \"" +
         std::string(64, 'a') +
         "\", \"createdAt\": 1700000000000, \"lastSeenAt\": 1700000000000, " +
         "\"revoked\": false}";
}

double load_millis(const std::filesystem::path& path, std::size_t expected) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const auto store = kelvaro::TrustedDeviceStore::load(path);
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (store.list().size() != expected) {
      std::fprintf(stderr, "file of %zu records did not load\n", expected);
      std::exit(1);
    }
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  double base_per_record = 0;
  for (const std::size_t count : {1'000u, 10'000u, 50'000u}) {
    const auto path = dir / "trusted_devices.json";
    {
      std::ofstream out(path);
      out << "{\n";
      for (std::size_t n = 0; n < count; ++n)
        out << "  " << record(n) << (n + 1 < count ? ",\n" : "\n");
      out << "}";
    }
    const double millis = load_millis(path, count);
    const double per_record = millis * 1000 / static_cast<double>(count);
    if (base_per_record == 0) base_per_record = per_record;
    std::printf("%6zu records: %9.1f ms  %6.2f us/record  ratio to 1000: %.2f\n", count, millis,
                per_record, per_record / base_per_record);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
