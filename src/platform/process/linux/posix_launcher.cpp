#include "platform/process/linux/posix_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace kelvaro {
namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

LaunchError os_error(int code) {
  return LaunchError{std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

LaunchError program_not_found() { return LaunchError{"program not found"}; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool discard_streams) {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    // Handlers and ignored signals of the agent (SIGPIPE above all) must not
    // reach the child.
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (!discard_streams) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr_, flags);
    if (discard_streams) {
      ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // Sockets and files of the agent opened without close-on-exec stay behind.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int spawn(pid_t* pid, const std::string& path, const ProcessCommand& command) const {
    std::vector<std::string> args;
    args.reserve(command.arguments.size() + 1);
    args.push_back(command.program);
    args.insert(args.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ::posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// Blocks until the child ends; its exit status, or 128 + the signal number.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A program holding "/" is taken as given; a bare name is searched on PATH.
std::optional<std::string> resolve_program(const std::string& program, const std::string& path_value) {
  if (program.find('/') != std::string::npos) return program;
  return find_on_search_path(program, path_value);
}

// Resolves the program and starts it as a detached child.
StartOutcome start_child(const ProcessCommand& command, const std::string& path_value, pid_t* pid) {
  const auto path = resolve_program(command.program, path_value);
  if (!path) return program_not_found();
  const SpawnSetup setup(false);
  const int error = setup.spawn(pid, *path, command);
  if (error != 0) return os_error(error);
  return std::nullopt;
}

// Waits for the child on a thread of its own so that it never lingers as a
// zombie; starts the fallback when the child ends with a non-zero status.
void reap_in_background(pid_t pid, std::optional<ProcessCommand> fallback, std::string path_value) {
  try {
    std::thread([pid, fallback = std::move(fallback), path_value = std::move(path_value)] {
      if (wait_for(pid) == 0 || !fallback) return;
      try {
        pid_t fallback_pid = 0;
        if (!start_child(*fallback, path_value, &fallback_pid)) wait_for(fallback_pid);
      } catch (...) {
        // A failure here must not end the agent; the fallback is best effort.
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the agent ends.
  }
}

}  // namespace

DesktopCommand desktop_equivalent(const ProcessCommand& command) {
  if (command.program == "rundll32") {
    const auto& args = command.arguments;
    if (args.size() == 2 && args[0] == "url.dll,FileProtocolHandler") {
      return {ProcessCommand{"xdg-open", {args[1]}}, std::nullopt};
    }
    if (args.size() == 1 && args[0] == "user32.dll,LockWorkStation") {
      return {ProcessCommand{"loginctl", {"lock-session"}}, ProcessCommand{"xdg-screensaver", {"lock"}}};
    }
  }
  return {command, std::nullopt};
}

std::optional<std::string> find_on_search_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

PosixProcessLauncher::PosixProcessLauncher(std::shared_ptr<const Environment> environment)
    : environment_(std::move(environment)) {}

std::string PosixProcessLauncher::search_path() const {
  auto value = environment_->get("PATH");
  return value ? *value : std::string(kDefaultSearchPath);
}

StartOutcome PosixProcessLauncher::start_detached(const ProcessCommand& requested) {
  const DesktopCommand desktop = desktop_equivalent(requested);
  const std::string path_value = search_path();
  pid_t pid = 0;
  StartOutcome outcome = start_child(desktop.command, path_value, &pid);
  std::optional<ProcessCommand> fallback = desktop.fallback;
  if (outcome && fallback) {
    outcome = start_child(*fallback, path_value, &pid);
    fallback.reset();
  }
  if (outcome) return outcome;
  reap_in_background(pid, std::move(fallback), path_value);
  return std::nullopt;
}

RunOutcome PosixProcessLauncher::run_and_wait(const ProcessCommand& command) {
  const std::string path_value = search_path();
  if (command.program == "where" && command.arguments.size() == 1) {
    return find_on_search_path(command.arguments[0], path_value) ? 0 : 1;
  }
  const auto path = resolve_program(command.program, path_value);
  if (!path) return program_not_found();
  const SpawnSetup setup(true);
  pid_t pid = 0;
  const int error = setup.spawn(&pid, *path, command);
  if (error != 0) return os_error(error);
  return wait_for(pid);
}

std::shared_ptr<ProcessLauncher> system_process_launcher() {
  static const auto launcher = std::make_shared<PosixProcessLauncher>();
  return launcher;
}

}  // namespace kelvaro
