/*
 * Takes an update from manifest to installed program: check reads the release manifest, download
 * writes the package to a file and hashes it on the way, verify checks the signature and its
 * trusted comment, and install hands the result to the platform's installer. create validates the
 * settings and fills in platform defaults first, so the later steps work on complete values. The
 * UpdateRecord from check gives download its URL and gives verify the signature and version to
 * expect. Failures are returned as values, and verify is where the VerifiedPackage that install
 * takes is built.
 */
#include "updates/updater.h"

#include "platform/http/http_client.h"
#include "platform/install/program_install.h"
#include "updates/manifest.h"
#include "util/text.h"

namespace kelvaro {

namespace {

// How the updater shows a network failure: the sentence in backquotes.
Failure<std::string> network_error(std::string text) { return Failure{"`" + text + "`"}; }

// A status without a known phrase is shown as its number alone, so the message has no trailing
// space.
std::string status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

std::string user_agent(const UpdaterPlatform& platform) {
  return "User-Agent: kelvaro-updater/" + platform.current_version;
}

}  // namespace

// verify compares this text byte for byte with the signed comment, so a change of wording or
// spacing here rejects packages published with the old form.
std::string release_trusted_comment(std::string_view version, std::string_view target) {
  return "kelvaro " + std::string(version) + " " + std::string(target);
}

std::string default_update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<Updater> Updater::create(const UpdaterSettings& settings, UpdaterPlatform platform) {
  if (settings.endpoints.empty()) return Failure{std::string("the updater has no endpoint")};
  const std::string& endpoint = settings.endpoints.front();
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  if (endpoint.rfind("https://", 0) != 0) {
    return Failure{"the update endpoint must be an HTTPS address: " + endpoint};
  }
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return Failure{key.error()};
  // Parsed once here because check compares the manifest's version with it; without a readable
  // version there is no order to decide by.
  const auto current = parse_semantic_version(platform.current_version);
  if (!current) return Failure{"the running version is not a semantic version: " + platform.current_version};
  if (!platform.http) platform.http = https_client();
  if (platform.executable.empty()) platform.executable = current_executable_path();
  if (platform.target.empty()) platform.target = default_update_target();
  if (!platform.install) {
    platform.install = [](const PackageFile& package, const std::filesystem::path& executable) {
      return install_program_package(package, executable);
    };
  }
  // Depends on the executable path, so it must stay after the default for that path.
  if (platform.download_folder.empty())
    platform.download_folder = platform.executable.parent_path();
  return Updater(endpoint, *key, std::move(platform), *current);
}

Result<std::optional<UpdateRecord>> Updater::check() const {
  HttpRequest request;
  request.url = endpoint_;
  request.headers = {"Accept: application/json", user_agent(platform_)};
  request.max_body_bytes = kMaxManifestBytes;
  request.total_timeout = kManifestTimeout;
  request.cancel = platform_.cancel;
  auto response = platform_.http->get(request, {});
  if (!response) return network_error("Release manifest request failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return network_error("Release manifest request failed with status: " + status_text(response->status));
  }
  auto manifest = parse_release_manifest(response->body);
  if (!manifest) return Failure{manifest.error()};
  // Build metadata has no part in this comparison, so 1.2.0+b is no update for a running 1.2.0+a,
  // and neither is 1.2.0-rc.1 for 1.2.0. The empty optional is a success that means there is
  // nothing to offer.
  if (!(manifest->version > current_)) return std::optional<UpdateRecord>{};

  const auto package = manifest->platforms.find(platform_.target);
  // Reached only for a newer release, so an up-to-date program gets no error when the manifest
  // lacks its target.
  if (package == manifest->platforms.end()) {
    return Failure{"the release " + manifest->version_text + " has no package for " + platform_.target};
  }
  UpdateRecord update;
  update.version = manifest->version_text;
  update.current_version = platform_.current_version;
  update.notes = manifest->notes;
  update.date = manifest->pub_date;
  update.download_url = package->second.url;
  update.signature = package->second.signature;
  return std::optional<UpdateRecord>(std::move(update));
}

Result<DownloadedPackage> Updater::download(const UpdateRecord& update,
                                            const DownloadChunkCallback& on_chunk) const {
  auto file = PackageFile::create(platform_.download_folder);
  if (!file) return Failure{file.error()};
  HttpRequest request;
  request.url = update.download_url;
  request.headers = {"Accept: application/octet-stream", user_agent(platform_)};
  request.max_body_bytes = kMaxPackageBytes;
  request.total_timeout = kPackageTimeout;
  request.cancel = platform_.cancel;
  MinisignDigest digest;
  // A chunk is hashed only after it is stored, so the digest covers the same bytes as the file. A
  // failed append becomes the sink's result.
  request.sink = [&file, &digest](std::string_view chunk) {
    auto stored = file->append(chunk);
    if (stored) digest.add(chunk);
    return stored;
  };
  auto response = platform_.http->get(request, on_chunk);
  if (!response) return network_error("Download request failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return network_error("Download request failed with status: " + status_text(response->status));
  }
  if (auto stored = file->finish(); !stored) return Failure{stored.error()};
  return DownloadedPackage{std::move(*file), std::move(digest)};
}

Result<VerifiedPackage> Updater::verify(DownloadedPackage package, const UpdateRecord& update) const {
  auto signature = MinisignSignature::parse(update.signature, key_);
  if (!signature) return Failure{signature.error()};
  const auto comment = [&]() -> Result<std::string> {
    if (signature->prehashed()) return signature->verify_digest(package.digest.value());
    // A legacy signature signs the bytes themselves.
    auto bytes = package.file.map();
    if (!bytes) return Failure{bytes.error()};
    // The mapping is local to the lambda and lives until verify_data returns; the comment comes
    // back as its own string.
    return signature->verify_data(bytes->view());
  }();
  if (!comment) return Failure{comment.error()};
  // A valid signature shows who signed the package, not which release it is. With 0.1.3 for
  // linux-x86_64 on offer, this rejects a genuinely signed 0.1.2 package or one for linux-aarch64.
  const std::string expected = release_trusted_comment(update.version, platform_.target);
  if (*comment != expected) {
    return Failure{"update package was published as \"" + log_value(*comment) + "\", not as \"" +
                   expected + "\": it is not the release the manifest offers"};
  }
  return VerifiedPackage(std::move(package.file));
}

Status Updater::install(const UpdateRecord& /*update*/, const VerifiedPackage& package) const {
  return platform_.install(package.file(), platform_.executable);
}

}  // namespace kelvaro
