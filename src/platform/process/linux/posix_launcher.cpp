#include "platform/process/linux/posix_launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files/errno_text.h"
#include "platform/process/descriptors.h"

extern char** environ;

namespace kelvaro {
namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

LaunchError os_error(int code) { return LaunchError{os_error_text(code)}; }

LaunchError program_not_found() { return LaunchError{"program not found"}; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's side of a start, between fork and exec: only async-signal-safe
// calls. An exec that fails reports its error number through `report`.
[[noreturn]] void become_program(int report, bool discard_streams, const char* path,
                                 char* const argv[]) {
  // Handlers and ignored signals of the agent (SIGPIPE above all) must not
  // reach the program; the mask blocked for the fork is lifted last.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (discard_streams) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      error = errno;
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
  } else {
    ::setsid();
  }
  if (error == 0) {
    // Sockets and files of the agent opened without close-on-exec stay
    // behind; the agent raised its own limit of open files for its phones, and
    // programs it starts get the limit it was started with, as they would from
    // the desktop.
    prepare_for_exec();
    ::execve(path, argv, environ);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts `path` as a child: the program's own session (a detached start) or
// its standard streams on /dev/null (a start that is waited for), default
// signal handling, no descriptor of the agent above the standard streams, and
// the limit of open files the agent started with. Returns 0 with the child's
// id, or the error number of the fork or the exec.
int spawn(pid_t* pid, bool discard_streams, const std::string& path, const ProcessCommand& command) {
  std::vector<std::string> args;
  args.reserve(command.arguments.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // No handler of the agent may run in the child before its handlers are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) become_program(report[1], discard_streams, path.c_str(), argv.data());
  const int fork_error = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (fork_error != 0) {
    ::close(report[0]);
    return fork_error;
  }
  // The report end closes with the exec: nothing read means the program runs.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return exec_error;
  }
  *pid = child;
  return 0;
}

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
  const int error = spawn(pid, false, *path, command);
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
  pid_t pid = 0;
  const int error = spawn(&pid, true, *path, command);
  if (error != 0) return os_error(error);
  return wait_for(pid);
}

std::shared_ptr<ProcessLauncher> system_process_launcher() {
  static const auto launcher = std::make_shared<PosixProcessLauncher>();
  return launcher;
}

}  // namespace kelvaro
