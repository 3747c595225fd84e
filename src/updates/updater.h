#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install/package_file.h"
#include "updates/release_date.h"
#include "updates/signature.h"
#include "updates/version.h"
#include "util/program_version.h"
#include "util/result.h"

namespace kelvaro {

class HttpClient;

// The updater entry of the application configuration.
struct UpdaterSettings {
  // The release manifest's HTTPS address (the first one is used).
  std::vector<std::string> endpoints;
  // Base64 text of the minisign public-key file that signs every package.
  std::string pubkey;
  // The installer mode on Windows; not used by the Linux installer.
  std::string install_mode = "passive";
};

// What the updater works on; the defaults are the running agent's.
struct UpdaterPlatform {
  std::shared_ptr<HttpClient> http;               // null: the libcurl client
  std::filesystem::path executable;               // empty: the running program
  std::string target;                             // empty: this build's, e.g. "linux-x86_64"
  std::string current_version{program_version()};
  // Where a package is downloaded to; empty: the executable's folder.
  std::filesystem::path download_folder;
  // Replaces the program with the verified package.
  std::function<Status(const PackageFile& package, const std::filesystem::path& executable)> install;
  // When raised, transfers stop with an error.
  const std::atomic<bool>* cancel = nullptr;
};

// The manifest's key for this build's packages: "linux-x86_64", "linux-aarch64", ...
std::string default_update_target();

// A newer release found by a check.
struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string download_url;
  std::string signature;
};

// A downloaded package and the digest of its bytes, taken as they arrived.
struct DownloadedPackage {
  PackageFile file;
  MinisignDigest digest;
};

// A downloaded package whose signature has been checked, and which was
// published as the release the manifest names; only these are installed.
class VerifiedPackage {
 public:
  const PackageFile& file() const { return file_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(PackageFile file) : file_(std::move(file)) {}
  PackageFile file_;
};

// The signed trusted comment a package of `version` for `target` is
// published with, e.g. "kelvaro 0.1.3 linux-x86_64".
std::string release_trusted_comment(std::string_view version, std::string_view target);

using DownloadChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Checks the release feed, downloads, verifies and installs packages. Network
// failures read as their text in backquotes, e.g.
// "`Download request failed with status: 404 Not Found`".
class Updater {
 public:
  // Fails when the settings name no HTTPS endpoint or the key is unreadable.
  static Result<Updater> create(const UpdaterSettings& settings, UpdaterPlatform platform = {});

  // A newer release than the running one, or nullopt; an equal or older
  // release is never offered.
  Result<std::optional<UpdateRecord>> check() const;
  // The package, written to a file and hashed as it arrives.
  Result<DownloadedPackage> download(const UpdateRecord& update,
                               const DownloadChunkCallback& on_chunk) const;
  // The signature must verify with the release key, and its trusted comment
  // must name the update's version and this build's target.
  // A prehashed signature is checked against the digest taken during the
  // download, a legacy one against the file's bytes.
  Result<VerifiedPackage> verify(DownloadedPackage package, const UpdateRecord& update) const;
  Status install(const UpdateRecord& update, const VerifiedPackage& package) const;

  static constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
  static constexpr std::uint64_t kMaxPackageBytes = 512u << 20;
  // Overall time limits; a stalled transfer fails sooner (HttpClient).
  static constexpr std::chrono::seconds kManifestTimeout{60};
  static constexpr std::chrono::seconds kPackageTimeout{30 * 60};

 private:
  Updater(std::string endpoint, MinisignPublicKey key, UpdaterPlatform platform, SemanticVersion current)
      : endpoint_(std::move(endpoint)), key_(key), platform_(std::move(platform)), current_(std::move(current)) {}

  std::string endpoint_;
  MinisignPublicKey key_;
  UpdaterPlatform platform_;
  SemanticVersion current_;
};

}  // namespace kelvaro
