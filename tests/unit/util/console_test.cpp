#include "util/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

// Points standard output and standard error at one file, as a console that
// shows both streams does, and puts them back afterwards.
class SharedConsoleFile {
 public:
  SharedConsoleFile() : path_(dir_.path() / "console.txt") {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~SharedConsoleFile() {
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
  }
  std::string text() const {
    std::string out;
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
  }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(ConsoleBatch, GathersLinesUntilItClosesAndKeepsTheirOrderAcrossStreams) {
  // Checked once the streams are back: a failure message must not land in
  // the file under test.
  std::string during;
  std::string closed;
  std::string after;
  {
    SharedConsoleFile console;
    write_console(ConsoleStream::out, "before\n");
    {
      const ConsoleBatch batch;
      write_console(ConsoleStream::out, "one\n");
      {
        const ConsoleBatch inner;  // adds to the outer batch
        write_console(ConsoleStream::out, "two\n");
      }
      write_console(ConsoleStream::err, "three\n");
      write_console(ConsoleStream::out, "four\n");
      during = console.text();
    }
    closed = console.text();
    write_console(ConsoleStream::err, "after\n");
    after = console.text();
  }
  // While open, each change of stream sends what was gathered before it;
  // the last run waits for the close.
  EXPECT_EQ(during, "before\none\ntwo\nthree\n");
  EXPECT_EQ(closed, "before\none\ntwo\nthree\nfour\n");
  EXPECT_EQ(after, "before\none\ntwo\nthree\nfour\nafter\n");
}

}  // namespace
}  // namespace kelvaro
