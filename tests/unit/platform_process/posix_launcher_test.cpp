/*
 * Tests the POSIX process launcher by starting real shell scripts. A command written for the
 * Windows shell helpers is first mapped to a desktop tool with an optional fallback, bare program
 * names are looked up on the PATH of the environment handed in, and the child is then either
 * waited for or detached. A detached child gives back no exit status, so its script writes to a
 * file that the test polls. The last tests look at what a child inherits: session, descriptors,
 * limits and signals.
 */
#include "platform/process/linux/posix_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/descriptors.h"
#include "support/temp_dir.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

constexpr auto kExecutable = fs::perms::owner_all;
// Differs from kExecutable in the execute bit, which decides whether a file counts as a program.
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Gives the launcher a search path through its own environment object, leaving the PATH of the
// test process alone.
PosixProcessLauncher launcher_with_path(const std::string& path) {
  auto env = std::make_shared<MapEnvironment>();
  env->set("PATH", path);
  return PosixProcessLauncher(env);
}

TEST(DesktopEquivalent, MapsTheWindowsShellHelpers) {
  // The first argument names the helper function and the URL follows it, so only the URL is handed
  // on.
  const ProcessCommand open{"rundll32", {"url.dll,FileProtocolHandler", "https://example.com/"}};
  EXPECT_EQ(desktop_equivalent(open), (DesktopCommand{{"xdg-open", {"https://example.com/"}}, std::nullopt}));

  const ProcessCommand lock{"rundll32", {"user32.dll,LockWorkStation"}};
  // The second command is the fallback, for when loginctl is missing or fails.
  EXPECT_EQ(desktop_equivalent(lock),
            (DesktopCommand{{"loginctl", {"lock-session"}}, ProcessCommand{"xdg-screensaver", {"lock"}}}));

  // Anything else is started as it is.
  for (const ProcessCommand& other : {ProcessCommand{"rundll32", {"user32.dll,Other"}},
                                      ProcessCommand{"rundll32", {"url.dll,FileProtocolHandler"}},
                                      ProcessCommand{"/opt/app/chrome.exe", {"https://a/"}}}) {
    // The URL opener without a URL is also left unchanged, as it has nothing to open.
    EXPECT_EQ(desktop_equivalent(other), (DesktopCommand{other, std::nullopt}));
  }
}

TEST(FindOnSearchPath, FindsOnlyExecutableFilesInAbsoluteEntries) {
  TempDir first;
  TempDir second;
  first.file("data", "", kPlain);
  // Folders normally carry execute bits, so a check of permissions alone would take this one for a
  // program. The second directory holds a real executable of the same name.
  fs::create_directory(first.path() / "folder");
  const auto tool = second.file("tool", "#!/bin/sh\n", kExecutable);
  second.file("data", "#!/bin/sh\n", kExecutable);
  second.file("folder", "#!/bin/sh\n", kExecutable);
  const std::string path_value = first.path().string() + ":" + second.path().string();

  EXPECT_EQ(find_on_search_path("tool", path_value), tool.string());
  // A plain file or a folder earlier on the path is passed over.
  EXPECT_EQ(find_on_search_path("data", path_value), (second.path() / "data").string());
  EXPECT_EQ(find_on_search_path("folder", path_value), (second.path() / "folder").string());
  EXPECT_EQ(find_on_search_path("missing", path_value), std::nullopt);
  // An empty name joined to an entry would give the directory itself, so it must count as not
  // found.
  EXPECT_EQ(find_on_search_path("", path_value), std::nullopt);
  EXPECT_EQ(find_on_search_path("sub/tool", second.path().string()), std::nullopt);
}

TEST(FindOnSearchPath, NeverSearchesTheCurrentDirectory) {
  TempDir dir;
  dir.file("tool", "#!/bin/sh\n", kExecutable);
  const fs::path previous = fs::current_path();
  // The tool now sits in the current directory, so a search that looked there would find it.
  fs::current_path(dir.path());
  // An empty PATH entry traditionally means the current directory. Leading, trailing and doubled
  // colons produce such entries, and "." and "./" name it outright; all of them must be skipped.
  for (const char* path_value : {"", ":", ".", "./", ":/nonexistent", "/nonexistent::"}) {
    EXPECT_EQ(find_on_search_path("tool", path_value), std::nullopt) << path_value;
  }
  fs::current_path(previous);
}

TEST(PosixProcessLauncher, RunsAndReportsTheExitStatus) {
  auto launcher = launcher_with_path("/usr/bin:/bin");
  EXPECT_EQ(launcher.run_and_wait({"sh", {"-c", "exit 3"}}), RunOutcome(3));
  EXPECT_EQ(launcher.run_and_wait({"sh", {"-c", "exit 0"}}), RunOutcome(0));
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: SIGTERM
  // is 15, which gives 143.
  EXPECT_EQ(launcher.run_and_wait({"sh", {"-c", "kill -TERM $$"}}), RunOutcome(128 + 15));
}

TEST(PosixProcessLauncher, ReportsStartErrors) {
  TempDir dir;
  const auto plain = dir.file("plain", "#!/bin/sh\n", kPlain);
  auto launcher = launcher_with_path(dir.path().string());

  // A bare name fails in the path search with the launcher's own message, while a path with a
  // slash fails with the system's error text and number.
  const struct {
    ProcessCommand command;
    std::string message;
  } cases[] = {
      {{"no-such-program", {}}, "program not found"},
      {{(dir.path() / "missing").string(), {}}, "No such file or directory (os error 2)"},
      {{plain.string(), {}}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // The detached start must report the same error as the waiting one, so it has to learn whether
    // the program could be started before it returns.
    EXPECT_EQ(launcher.start_detached(c.command), StartOutcome(LaunchError{c.message})) << c.command.program;
    EXPECT_EQ(launcher.run_and_wait(c.command), RunOutcome(LaunchError{c.message})) << c.command.program;
  }
}

TEST(PosixProcessLauncher, WhereSearchesThePath) {
  TempDir dir;
  dir.file("steam.exe", "", kExecutable);
  auto launcher = launcher_with_path(dir.path().string());
  // The PATH holds no program called "where", so this status comes from the launcher's own search:
  // 0 when the file is found, 1 when not.
  EXPECT_EQ(launcher.run_and_wait({"where", {"steam.exe"}}), RunOutcome(0));
  EXPECT_EQ(launcher.run_and_wait({"where", {"chrome.exe"}}), RunOutcome(1));
}

// Waits until the detached children have written `count` lines to the file.
std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t count) {
  std::vector<std::string> lines;
  // Gives up after 3000 waits of 10 ms, about 30 seconds, and returns what it has, so that the
  // caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 3000 && lines.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file is read from the start on every round; without this the earlier lines would be
    // counted twice.
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Fake desktop tools on a private PATH write their name and arguments to a file.
TEST(PosixProcessLauncher, StartsTheDesktopEquivalentsOfTheShellHelpers) {
  const ProcessCommand open{"rundll32", {"url.dll,FileProtocolHandler", "https://a.test/"}};
  const ProcessCommand lock{"rundll32", {"user32.dll,LockWorkStation"}};
  const struct {
    const char* name;
    std::optional<int> loginctl_status;  // none: no loginctl on the path
    ProcessCommand command;
    std::vector<std::string> recorded;
  } cases[] = {
      {"open url", std::nullopt, open, {"xdg-open https://a.test/"}},
      {"lock", 0, lock, {"loginctl lock-session"}},
      {"lock, loginctl fails", 1, lock, {"loginctl lock-session", "xdg-screensaver lock"}},
      {"lock, no loginctl", std::nullopt, lock, {"xdg-screensaver lock"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const auto tool = [&](const std::string& name, int status) {
      dir.file(name, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + out.string() + "'\nexit " +
                         std::to_string(status) + "\n",
               kExecutable);
    };
    tool("xdg-open", 0);
    tool("xdg-screensaver", 0);
    if (c.loginctl_status) tool("loginctl", *c.loginctl_status);
    // Only the fakes are on the path: the real session must never be locked.
    auto launcher = launcher_with_path(dir.path().string());

    // The start counts as successful even when loginctl is missing or fails, because the fallback
    // takes over.
    EXPECT_EQ(launcher.start_detached(c.command), std::nullopt) << c.name;
    EXPECT_EQ(wait_for_lines(out, c.recorded.size()), c.recorded) << c.name;
  }
}

// A program opened for a phone leads a session of its own: it is not ended
// with the agent's terminal, nor reached by signals sent to the agent's group.
TEST(PosixProcessLauncher, DetachedChildrenLeadASessionOfTheirOwn) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  auto launcher = launcher_with_path("/usr/bin:/bin");
  // Fields 1 and 6 of /proc/PID/stat: the process and its session.
  const std::string script = "set -- $(cat /proc/$$/stat); echo \"$1 $6\" > '" + out.string() + "'";
  // Inside $(...) the shell still expands $$ to its own process ID, so cat reads the record of the
  // shell and not of itself.
  EXPECT_EQ(launcher.start_detached({"sh", {"-c", script}}), std::nullopt);
  const auto lines = wait_for_lines(out, 1);
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream fields(lines[0]);
  pid_t pid = 0;
  pid_t session = 0;
  ASSERT_TRUE(fields >> pid >> session) << lines[0];
  // A session takes its ID from the process that created it, so equal numbers mean the child is
  // the leader.
  EXPECT_EQ(session, pid) << "the program runs in session " << session << ", the agent in " << ::getsid(0);
  EXPECT_NE(session, ::getsid(0));
}

TEST(PosixProcessLauncher, ChildrenInheritNoDescriptorOfTheAgent) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless socket would be.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a child has anyway, so the check means
  // something only from 3 up. This also catches a failed open.
  ASSERT_GE(leaked, 3);
  const std::string check = "test -e /proc/self/fd/" + std::to_string(leaked);
  auto launcher = launcher_with_path("/usr/bin:/bin");

  // The script ends with the status of test, which is 1 when the descriptor does not exist in the
  // child.
  EXPECT_EQ(launcher.run_and_wait({"sh", {"-c", check}}), RunOutcome(1));

  const fs::path out = dir.path() / "out";
  // The detached start is checked as well. It returns no exit status, so the script writes the
  // status to a file.
  const std::string script = check + "; echo $? > '" + out.string() + "'";
  EXPECT_EQ(launcher.start_detached({"sh", {"-c", script}}), std::nullopt);
  EXPECT_EQ(wait_for_lines(out, 1), std::vector<std::string>{"1"});
  ::close(leaked);
}

// The agent raises its own limit of open files and ignores SIGPIPE; the
// programs it starts see neither, nor a signal mask of one of its threads.
TEST(PosixProcessLauncher, ChildrenStartWithTheOriginalLimitOfOpenFilesAndDefaultSignals) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A soft limit cannot exceed the hard one, so the value of 1000 used below could not be set.
  if (limit.rlim_max < 1000) GTEST_SKIP() << "hard limit of open files below 1000";
  const rlimit before = limit;
  limit.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Lifts the soft limit to the hard one and remembers the 1000 it replaced, which the children
  // are to get back.
  raise_descriptor_limit();
  EXPECT_EQ(descriptor_limit(), limit.rlim_max);
  EXPECT_EQ(original_descriptor_limit(), 1000U);

  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the launcher
  // has to reset both in the child.
  const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &term, &previous_mask);

  TempDir dir;
  auto launcher = launcher_with_path("/usr/bin:/bin");
  // If SIGPIPE were still ignored or SIGTERM still blocked, the shell would outlive its own kill
  // and exit with 0. The expected 128 + 13 and 128 + 15 show that the default action ended it.
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"test \"$(ulimit -n)\" = 1000", 0},
      {"kill -PIPE $$", 128 + SIGPIPE},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher.run_and_wait({"sh", {"-c", c.script}}), RunOutcome(c.status)) << c.script;
  }
  const fs::path out = dir.path() / "out";
  // Repeats the limit check for a detached child, whose output goes through the file.
  EXPECT_EQ(launcher.start_detached({"sh", {"-c", "ulimit -n > '" + out.string() + "'"}}),
            std::nullopt);
  EXPECT_EQ(wait_for_lines(out, 1), std::vector<std::string>{"1000"});

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::signal(SIGPIPE, previous_pipe);
  // The limit, like the mask and the SIGPIPE handler, belongs to the test process and would
  // otherwise carry over to later tests.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kelvaro
