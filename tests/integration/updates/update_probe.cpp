// Runs one update flow against a real feed, as the agent would, with a given
// public key and install target, and prints what came out:
//
//   update_probe DATA_DIR check|install|startup FEED_URL PUBKEY_B64 EXECUTABLE [--off]
//
// Output lines: "result <json>", "status <json>", "chunks <n,n,...>",
// "peak_kb <n>" (the process's peak resident memory), "transfer_fds <n>
// <fd,fd,...>" (descriptors a package transfer opened, seen from its first
// chunk, and those of them without close-on-exec) and, for startup,
// "log <level> <message>". After a successful install it waits
// the restart delay and runs EXECUTABLE in its place, as the restart does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "updates/flows.h"

using namespace kelvaro;

namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) fds.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
  }
  return fds;
}

// The real client, noting the size of every package chunk it hands on.
class ChunkNotingClient final : public HttpClient {
 public:
  std::vector<std::size_t> chunks;
  // Descriptors the package transfer has open at its first chunk that were
  // not open before it, and those of them an exec would hand on.
  std::size_t transfer_fds = 0;
  std::vector<int> inheritable_fds;
  Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) override {
    if (!on_chunk) return https_client()->get(request, on_chunk);
    const std::set<int> before = open_descriptors();
    return https_client()->get(request,
                               [&](std::size_t length, std::optional<std::uint64_t> total) {
                                 if (chunks.empty()) {
                                   for (const int fd : open_descriptors()) {
                                     if (before.count(fd) != 0) continue;
                                     ++transfer_fds;
                                     if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable_fds.push_back(fd);
                                   }
                                 }
                                 // A long download is noted as its byte count only.
                                 if (chunks.size() < 1000) chunks.push_back(length);
                                 on_chunk(length, total);
                               });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: update_probe DATA_DIR check|install|startup FEED_URL PUBKEY_B64 EXECUTABLE [--off]\n";
    return 2;
  }
  const std::string data_dir = argv[1];
  const std::string mode = argv[2];
  const std::string feed = argv[3];
  const std::string pubkey = argv[4];
  const std::string executable = argv[5];
  const bool off = argc > 6 && std::string(argv[6]) == "--off";

  LogStore logs;
  const SettingsStore settings = SettingsStore::load(std::string(data_dir) + "/desktop_settings.json", logs);
  DesktopSettingsPatch patch;
  patch.auto_update_enabled = !off;
  if (!settings.update(patch)) return 3;
  const UpdateService service(feed, !off);
  const auto http = std::make_shared<ChunkNotingClient>();
  const UpdaterFactory factory = [&]() {
    UpdaterPlatform platform;
    platform.http = http;
    platform.executable = executable;
    return Updater::create({{feed}, pubkey, "passive"}, platform);
  };

  bool restart = false;
  if (mode == "check") {
    std::cout << "result " << check_for_updates(settings, service, logs, factory).write_compact() << "\n";
  } else if (mode == "install") {
    std::cout << "result "
              << install_available_update(settings, service, logs, factory, [&] { restart = true; }).write_compact()
              << "\n";
  } else if (mode == "startup") {
    const auto before = logs.recent().size();
    startup_update_check(factory, service, logs);
    const auto entries = logs.recent();
    for (std::size_t i = before; i < entries.size(); ++i) {
      std::cout << "log " << log_level_name(entries[i].level) << " " << log_category_name(entries[i].category) << " "
                << entries[i].message << "\n";
    }
  } else {
    return 2;
  }
  std::cout << "status " << service.status().write_compact() << "\n";
  std::string sizes;
  for (const auto size : http->chunks) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
  std::cout << "chunks " << sizes << "\n";
  std::string inheritable;
  for (const int fd : http->inheritable_fds) inheritable += (inheritable.empty() ? "" : ",") + std::to_string(fd);
  std::cout << "transfer_fds " << http->transfer_fds << " " << inheritable << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::cout << "peak_kb " << std::stoul(line.substr(6)) << "\n";
  }
  std::cout.flush();
  if (restart) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::cout << "restart " << executable << std::endl;
    ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    return 4;
  }
  return 0;
}
