#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/install/program_install.h"
#include "support/temp_dir.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// One entry of a tar archive: a file ('0'), folder ('5'), hard link ('1')
// or symbolic link ('2').
struct Entry {
  std::string name;
  std::string data;
  unsigned mode;
  char type;
  std::string link;
};

Entry file(std::string name, std::string data, unsigned mode = 0644) {
  return Entry{std::move(name), std::move(data), mode, '0', {}};
}

Entry link(char type, std::string name, std::string target) {
  return Entry{std::move(name), {}, 0777, type, std::move(target)};
}

void octal(char* field, std::size_t width, unsigned long long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
  std::memcpy(field, digits, width - 1);
}

// A plain (uncompressed) ustar archive of the entries.
std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    char header[512] = {};
    std::strncpy(header, entry.name.c_str(), 99);
    octal(header + 100, 8, entry.mode);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, entry.type == '0' ? entry.data.size() : 0);
    octal(header + 136, 12, 0);
    header[156] = entry.type;
    std::strncpy(header + 157, entry.link.c_str(), 99);
    std::memcpy(header + 257,
                "ustar\0"
                "00",
                8);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, sizeof header);
    if (entry.type == '0') {
      out += entry.data;
      out.append((512 - entry.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& file, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// An installed program at <prefix>/bin/kelvaro with two data files.
class Installed : public ::testing::Test {
 protected:
  Installed() {
    write(exe_, "old program", 0755);
    write(prefix_ / "share/applications/kelvaro.desktop", "old entry");
    write(prefix_ / "share/kelvaro/README", "old readme");
  }

  Status install(const std::vector<Entry>& entries) {
    write(package_, tar(entries));
    return install_program_package(package_, exe_);
  }

  void expect_old_program_intact() {
    EXPECT_EQ(read(exe_), "old program");
    EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), "old entry");
    EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "old readme");
    for (const auto& entry : fs::directory_iterator(prefix_ / "bin")) {
      EXPECT_EQ(entry.path().filename(), "kelvaro") << "left behind: " << entry.path();
    }
  }

  TempDir dir_;
  fs::path prefix_ = dir_.path() / "prefix";
  fs::path exe_ = prefix_ / "bin/kelvaro";
  fs::path package_ = dir_.path() / "package.tar";
};

TEST_F(Installed, ReplacesProgramAndDataFilesAndTheProgramIsExecutableWhateverItsMode) {
  const auto installed = install({file("bin/kelvaro", "new program", 0644),
                                  file("share/applications/kelvaro.desktop", "new entry"),
                                  file("share/kelvaro/README", "new readme")});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(exe_), "new program");
  EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "new readme");
  EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), "new entry");
  EXPECT_EQ(::access(exe_.c_str(), X_OK), 0);
  struct stat info {};
  ASSERT_EQ(::stat(exe_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(prefix_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(Installed, LinksInAPackageAreRefused) {
  const Entry program = file("bin/kelvaro", "new program", 0755);
  // A hard link and symbolic links, to a file of the package and outside it.
  for (const Entry& entry :
       {link('1', "share/kelvaro/README", "bin/kelvaro"),
        link('2', "share/kelvaro/README", "/etc/passwd"), link('2', "bin/kelvaro", "/bin/sh")}) {
    SCOPED_TRACE(std::string(1, entry.type) + " " + entry.name);
    const auto installed =
        install(entry.name == program.name ? std::vector{entry} : std::vector{program, entry});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "update package entry " + entry.name + " is not a plain file or folder");
    expect_old_program_intact();
  }
}

// Runs `body` in a child process without root's right to write anywhere,
// so a folder's write permission counts; the child's exit status.
int without_root(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST_F(Installed, ADataFileThatCannotBeMovedLeavesTheOldProgramWithItsOwnData) {
  // bin/ and share/applications are writable; share/kelvaro is not.
  write(package_, tar({file("bin/kelvaro", "new program", 0755),
                       file("share/applications/kelvaro.desktop", "new entry"),
                       file("share/kelvaro/README", "new readme")}));
  if (::geteuid() == 0) {
    ::chmod(dir_.path().c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path() != prefix_ / "share/kelvaro") {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
  }
  ::chmod((prefix_ / "share/kelvaro").c_str(), 0555);
  const int status = without_root([&] {
    const auto installed = install_program_package(package_, exe_);
    if (installed) return true;
    std::ofstream(prefix_ / "error") << installed.error();
    return false;
  });
  ::chmod((prefix_ / "share/kelvaro").c_str(), 0755);
  ASSERT_EQ(status, 1);
  EXPECT_EQ(read(prefix_ / "error")
                .rfind("cannot install the update: the folder " +
                           (prefix_ / "share/kelvaro").string() + " is not writable",
                       0),
            0u)
      << read(prefix_ / "error");
  expect_old_program_intact();
}

}  // namespace
}  // namespace kelvaro
