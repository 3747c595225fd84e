#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvaro::testing_support {

// A fresh folder under the temporary directory, private to the user (as the
// stores require), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Tests may lock the folder to provoke failed saves.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Creates an empty file and its folders; `relative` uses "/".
  std::filesystem::path touch(const std::string& relative) const {
    const auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target).flush();
    return target;
  }

  // Writes `text` to a file directly inside the folder, with `perms`.
  std::filesystem::path file(const std::string& name, const std::string& text,
                             std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write) const {
    const auto target = path_ / name;
    std::ofstream(target) << text;
    std::filesystem::permissions(target, perms);
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvaro::testing_support
