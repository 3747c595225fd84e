/*
 * Runs the check, install and start-up flows with a scripted HTTP client, signed fixture data and
 * an install step that only records the bytes it is given. A test adjusts the answers, the key or
 * the install error, then runs a flow; the updater is created inside the flow, so it sees the
 * adjusted values. The outcome is read from the JSON record, the service's status, the log, and
 * the counts of requests, restarts and updaters created.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http_client.h"
#include "support/temp_dir.h"
#include "unit/build_version.h"
#include "unit/updates/test_fixtures.h"
#include "updates/flows.h"

namespace kelvaro {
namespace {

using namespace update_fixtures;

using testing_support::TempDir;

// Has to be HTTPS, or Updater::create refuses the endpoint.
constexpr const char* kFeed = "https://feed.test/Kelvaro/downloads/latest.json";
// Used both in the manifest and as the key of the package's answer, so the two cannot drift apart.
constexpr const char* kPackageUrl = "https://feed.test/kelvaro-0.1.3.tar.gz";
// The release the updater runs as here, whatever the build's version: the
// signed fixtures are of the next one, 0.1.3. A result the updater does not
// make (up to date, a failure, updates off) names the build's own version.
constexpr const char* kRunning = "0.1.2";

// Answers from a table: a status and the body in the given chunks, or a
// transfer error; records the requests.
class ScriptedHttp final : public HttpClient {
 public:
  // A non-empty error wins over the status and chunks: the request then fails without any
  // response.
  struct Answer {
    long status = 200;
    std::vector<std::string> chunks;
    std::string error;
  };
  std::map<std::string, Answer> answers;
  std::vector<HttpRequest> requests;

  // The request is recorded before anything can fail, so failed requests count too. The lookup
  // needs the exact URL, and an unlisted one fails like an unknown host. With a sink the chunks go
  // there and the body stays empty; without one they are joined in the body.
  Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) override {
    requests.push_back(request);
    const auto it = answers.find(request.url);
    if (it == answers.end()) return Failure{std::string("Could not resolve host name")};
    if (!it->second.error.empty()) return Failure{it->second.error};
    HttpResponse response{it->second.status, {}};
    // Integer division keeps the hundreds: 200 gives 2 and delivers its chunks, while 404 gives 4
    // and 503 gives 5, which return the status with an empty body.
    if (response.status / 100 == 2) {
      for (const auto& chunk : it->second.chunks) {
        if (on_chunk) on_chunk(chunk.size(), std::nullopt);
        if (!request.sink) {
          response.body += chunk;
        } else if (auto taken = request.sink(chunk); !taken) {
          // The first chunk the sink refuses ends the transfer, and the sink's own error becomes
          // the request's error.
          return Failure{taken.error()};
        }
      }
    }
    return response;
  }
};

// A manifest with one package, for the target that factory() sets. The text of extra is pasted in
// directly after the version, so it must start with a comma, as in ,"notes":"Notes." and nothing
// is escaped. The default signature belongs to the 0.1.3 package; a test that offers another
// signature passes its own.
std::string manifest(const std::string& version, const std::string& extra = "",
                     const std::string& signature = base64(kRelease013Signature)) {
  return R"({"version":")" + version + "\"" + extra + R"(,"platforms":{"linux-x86_64":{"url":")" + kPackageUrl +
         R"(","signature":")" + signature + R"("}}})";
}

class UpdateFlows : public ::testing::Test {
 protected:
  UpdateFlows() {
    std::filesystem::create_directory(dir_.path() / "downloads");
    http_->answers[kFeed] = {200, {manifest("0.1.3", R"(,"notes":"Notes.","pub_date":"2025-03-07T09:05:00Z")")}, {}};
    // The signed data arrives as 10 + 10 + 7 bytes.
    http_->answers[kPackageUrl] = {200, {"kelvaro te", "st package", " bytes\n"}, {}};
  }

  // The lambda reads http_ and pubkey_ when it is called, not when factory() is, so a change made
  // in between counts. It holds a pointer to the fixture and must not outlive it. Counting the
  // calls lets a test show that no updater was created at all.
  UpdaterFactory factory() {
    return [this]() {
      ++created_;
      UpdaterPlatform platform;
      platform.http = http_;
      platform.target = "linux-x86_64";
      platform.current_version = kRunning;
      platform.executable = "/opt/kelvaro/bin/kelvaro";
      platform.download_folder = dir_.path() / "downloads";
      // Records the bytes before looking at install_error_, so a failing install leaves an entry
      // in installed_ as well. An entry there means the install step was reached, not that it
      // succeeded.
      platform.install = [this](const PackageFile& package, const std::filesystem::path&) -> Status {
        auto bytes = package.map();
        if (!bytes) return Failure{bytes.error()};
        installed_.push_back(std::string(bytes->view()));
        if (!install_error_.empty()) return Failure{install_error_};
        return {};
      };
      return Updater::create({{kFeed}, pubkey_, "passive"}, platform);
    };
  }

  void set_auto_update(bool on) {
    DesktopSettingsPatch patch;
    patch.auto_update_enabled = on;
    ASSERT_TRUE(settings_.update(patch));
  }

  UpdateCheckResult check() { return check_for_updates(settings_, service_, logs_, factory()); }
  // The restart is only counted, so a test can tell whether the flow asked for it.
  UpdateInstallResult install() {
    return install_available_update(settings_, service_, logs_, factory(), [this] { ++restarts_; });
  }

  TempDir dir_;
  LogStore logs_;
  // Members are initialized in the order of their declaration, so this must stay below dir_ and
  // logs_, which it uses. The file does not exist yet, and the store then starts with updates on:
  // the tests that check for a release rely on that without calling set_auto_update.
  SettingsStore settings_ = SettingsStore::load(dir_.path() / "desktop_settings.json", logs_);
  UpdateService service_{kFeed, true};
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::string pubkey_ = base64(kReleaseKeyFile);
  std::string install_error_;
  std::vector<std::string> installed_;
  int created_ = 0;
  int restarts_ = 0;
};

TEST_F(UpdateFlows, CheckReportsANewerReleaseWithNotesAndDate) {
  // The manifest's 2025-03-07T09:05:00Z comes out in another form: the hour loses its leading
  // zero, the seconds gain a fraction and Z becomes a full offset.
  EXPECT_EQ(check().write_compact(),
            R"({"ok":true,"updateAvailable":true,"currentVersion":"0.1.2","availableVersion":"0.1.3",)"
            R"("notes":"Notes.","date":"2025-03-07 9:05:00.0 +00:00:00","message":"update available"})");
  const auto status = service_.status();
  EXPECT_EQ(status.status, "update_available");
  EXPECT_EQ(status.available_version, "0.1.3");
  EXPECT_TRUE(status.last_checked_at);
  EXPECT_EQ(logs_.recent().back().message, "Desktop update check requested.");
  // The feed is asked for JSON by the updater, within the manifest limit.
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_EQ(http_->requests[0].headers,
            (std::vector<std::string>{"Accept: application/json", "User-Agent: kelvaro-updater/0.1.2"}));
  EXPECT_EQ(http_->requests[0].max_body_bytes, Updater::kMaxManifestBytes);
}

TEST_F(UpdateFlows, CheckWithoutNotesOrDateAndWithEqualOrOlderReleases) {
  http_->answers[kFeed].chunks = {manifest("0.1.3")};
  EXPECT_EQ(check().write_compact(),
            R"({"ok":true,"updateAvailable":true,"currentVersion":"0.1.2","availableVersion":"0.1.3",)"
            R"("notes":null,"date":null,"message":"update available"})");
  // None of these is newer than the running 0.1.2. Build metadata does not count in the ordering,
  // so 0.1.2+rebuild is equal to it, and a pre-release comes before its release, so 0.1.2-rc.1 is
  // older.
  for (const char* version : {"0.1.2", "0.1.1", "0.1.2+rebuild", "0.1.2-rc.1", "0.0.9"}) {
    http_->answers[kFeed].chunks = {manifest(version)};
    EXPECT_EQ(
        check().write_compact(),
        build_version::with_version(
            R"({"ok":true,"updateAvailable":false,"currentVersion":"{version}","availableVersion":null,)"
            R"("notes":null,"date":null,"message":"up to date"})"))
        << version;
    EXPECT_EQ(service_.status().status, "up_to_date");
    EXPECT_FALSE(service_.status().update_available);
  }
}

TEST_F(UpdateFlows, FailuresLandInTheRecordAndTheStatus) {
  // Each case pairs a change to the fixture with the exact error that the record and the status
  // must then carry.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[this] { pubkey_ = "garbage"; }, "invalid update public key: not Base64 text"},
      {[this] { http_->answers[kFeed] = {0, {}, "Couldn't connect to server"}; },
       "`Release manifest request failed: Couldn't connect to server`"},
      {[this] { http_->answers[kFeed] = {503, {}, {}}; },
       "`Release manifest request failed with status: 503 Service Unavailable`"},
      {[this] { http_->answers[kFeed] = {200, {"<html>"}, {}}; }, "invalid release manifest: not JSON"},
      {[this] {
         // A newer version without a package for this target is an error, not "up to date".
         http_->answers[kFeed] = {200, {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"x"}}})"}, {}};
       },
       "the release 0.2.0 has no package for linux-x86_64"},
  };
  for (const auto& [arrange, error] : cases) {
    // Every case starts again from a good key and feed, so a change made by an earlier case cannot
    // cause a later error.
    pubkey_ = base64(kReleaseKeyFile);
    http_->answers[kFeed] = {200, {manifest("0.1.3")}, {}};
    arrange();
    const auto result = check();
    EXPECT_EQ(
        result.write_compact(),
        build_version::with_version(
            R"({"ok":false,"updateAvailable":false,"currentVersion":"{version}","availableVersion":null,)"
            R"("notes":null,"date":null,"message":")") +
            error + "\"}");
    EXPECT_EQ(service_.status().status, "error");
    EXPECT_EQ(service_.status().error_message, error);
    // The install creates its own updater and asks the feed again, so it meets the same failure.
    // No release has been accepted by then, which is why its version is null.
    const auto install_result = install();
    EXPECT_EQ(install_result.write_compact(), R"({"ok":false,"installed":false,"version":null,"message":")" + error + "\"}");
  }
  EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdateFlows, SwitchedOffTouchesOnlyTheEnabledFlag) {
  // Gives the status a finding to lose: a flow that reset it would show up in the comparison
  // below.
  service_.record_check_result(5, "0.1.3");
  set_auto_update(false);
  const auto before = service_.status();
  EXPECT_EQ(
      check().write_compact(),
      build_version::with_version(
          R"({"ok":true,"updateAvailable":false,"currentVersion":"{version}","availableVersion":null,)"
          R"("notes":null,"date":null,"message":"automatic updates disabled"})"));
  // While updates are off a check still answers ok, but an install does not, as it could not do
  // what was asked.
  EXPECT_EQ(install().write_compact(),
            R"({"ok":false,"installed":false,"version":null,"message":"automatic updates disabled"})");
  auto after = service_.status();
  EXPECT_FALSE(after.enabled);
  // With the flag copied back, one comparison covers the whole status and leaves enabled as the
  // only field allowed to differ.
  after.enabled = before.enabled;
  EXPECT_EQ(after, before);
  // The setting is looked at before the factory is called, so there is neither an updater nor a
  // request.
  EXPECT_EQ(created_, 0);
  EXPECT_TRUE(http_->requests.empty());
}

TEST_F(UpdateFlows, InstallCountsChunksVerifiesInstallsAndRestarts) {
  const auto result = install();
  // The 27 bytes are the sum of the three chunks, 10 + 10 + 7. The literal needs its j delimiter
  // because the message contains a closing parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(result.write_compact(),
            R"j({"ok":true,"installed":true,"version":"0.1.3","message":"update installed (27 bytes downloaded)"})j");
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0], kData);
  EXPECT_EQ(restarts_, 1);
  const auto status = service_.status();
  // A finished install leaves the status at the release it found; it does not turn to up_to_date.
  EXPECT_EQ(status.status, "update_available");
  EXPECT_EQ(status.available_version, "0.1.3");
  // The manifest comes first and the package second, and the indexes below depend on that order.
  ASSERT_EQ(http_->requests.size(), 2u);
  EXPECT_EQ(http_->requests[1].headers,
            (std::vector<std::string>{"Accept: application/octet-stream", "User-Agent: kelvaro-updater/0.1.2"}));
  EXPECT_EQ(http_->requests[1].max_body_bytes, Updater::kMaxPackageBytes);
  // Both have an overall time limit besides the client's stall limit.
  EXPECT_EQ(http_->requests[0].total_timeout, Updater::kManifestTimeout);
  EXPECT_EQ(http_->requests[1].total_timeout, Updater::kPackageTimeout);
  EXPECT_GT(Updater::kPackageTimeout, std::chrono::seconds(0));
  EXPECT_EQ(logs_.recent().back().message, "Desktop update install requested.");
}

TEST_F(UpdateFlows, InstallFailuresKeepTheVersionAndTheEarlierFinding) {
  service_.record_check_result(1, "0.1.3");
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[this] {
         http_->answers[kPackageUrl] = {404, {}, {}};
       },
       "`Download request failed with status: 404 Not Found`"},
      {[this] {
         http_->answers[kPackageUrl] = {0, {}, "Transferred a partial file"};
       },
       "`Download request failed: Transferred a partial file`"},
      {[this] { http_->answers[kPackageUrl].chunks = {"kelvaro test package bytez\n"}; },
       "update signature does not verify: the package is not the signed one"},
      // An older signed package offered under the new version, and the
      // package of another platform: both verify, neither is this release.
      {[this] {
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(kRelease011Signature))};
       },
       R"(update package was published as "kelvaro 0.1.1 linux-x86_64", not as "kelvaro 0.1.3 linux-x86_64": )"
       "it is not the release the manifest offers"},
      {[this] {
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(kReleaseArmSignature))};
       },
       R"(update package was published as "kelvaro 0.1.3 linux-aarch64", not as "kelvaro 0.1.3 linux-x86_64": )"
       "it is not the release the manifest offers"},
      // A comment rewritten to name the offered release no longer verifies.
      {[this] {
         std::string forged = kRelease011Signature;
         // Both versions have five characters, so the rest of the text keeps its place. If the
         // fixture did not contain 0.1.1, replace would throw instead of leaving it unchanged.
         forged.replace(forged.find("0.1.1"), 5, "0.1.3");
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(forged))};
       },
       "update signature's trusted comment does not verify"},
      // Signatures of both forms by another key's holder whose comment names
      // no release: the bytes verify (the legacy form from the downloaded
      // file itself), the comment does not pass.
      {[this] {
         // The key has to change along with the signature: under the release key the signature
         // would fail earlier and the comparison of the comment would not be reached.
         pubkey_ = base64(kTestPublicKeyFile);
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(kLegacySignature))};
       },
       R"(update package was published as "test fixture", not as "kelvaro 0.1.3 linux-x86_64": )"
       "it is not the release the manifest offers"},
      {[this] {
         pubkey_ = base64(kTestPublicKeyFile);
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(kPrehashedSignature))};
       },
       R"(update package was published as "test fixture", not as "kelvaro 0.1.3 linux-x86_64": )"
       "it is not the release the manifest offers"},
      {[this] {
         pubkey_ = base64(kTestPublicKeyFile);
         http_->answers[kFeed].chunks = {manifest("0.1.3", "", base64(kLegacySignature))};
         // Here both the bytes and the comment are wrong, and the error about the bytes is the one
         // reported: the signature is checked before the name of the release.
         http_->answers[kPackageUrl].chunks = {"kelvaro test package bytez\n"};
       },
       "update signature does not verify: the package is not the signed one"},
      {[this] {
         // Download and signature are good in this case, so the failure comes from the install
         // step itself.
         install_error_ = "cannot install the update: the folder /opt/kelvaro/bin is not writable";
       },
       "cannot install the update: the folder /opt/kelvaro/bin is not writable"},
  };
  for (const auto& [arrange, error] : cases) {
    http_->answers[kFeed].chunks = {manifest("0.1.3")};
    // The package's answer is replaced whole because cases change its status and error too; of the
    // feed's answer they change only the chunks.
    http_->answers[kPackageUrl] = {200, {kData}, {}};
    pubkey_ = base64(kReleaseKeyFile);
    install_error_.clear();
    installed_.clear();
    arrange();
    // Some errors contain double quotes, so dump() is used to escape them and to add the outer
    // quotes. The version is named here, unlike after a manifest failure, because the manifest was
    // accepted before the install failed.
    EXPECT_EQ(install().write_compact(),
              R"({"ok":false,"installed":false,"version":"0.1.3","message":)" +
                  nlohmann::json(error).dump() + "}");
    // Nothing of the download is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads"));
    const auto status = service_.status();
    EXPECT_EQ(status.status, "error");
    EXPECT_EQ(status.error_message, error);
    // The error is added to the status without erasing the release found earlier.
    EXPECT_TRUE(status.update_available);
    EXPECT_EQ(status.available_version, "0.1.3");
  }
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateFlows, InstallWhenUpToDateRecordsIt) {
  http_->answers[kFeed].chunks = {manifest("0.1.2")};
  EXPECT_EQ(install().write_compact(), R"({"ok":true,"installed":false,"version":null,"message":"up to date"})");
  EXPECT_EQ(service_.status().status, "up_to_date");
  // The single request is the manifest's: with an equal version the package is not asked for.
  EXPECT_EQ(http_->requests.size(), 1u);
}

TEST_F(UpdateFlows, StartupCheckLogsItsLine) {
  set_auto_update(false);  // the start-up check is only started with updates on, and passes true
  startup_update_check(factory(), service_, logs_);
  EXPECT_EQ(logs_.recent().back().message, "Startup update check completed: update available");
  EXPECT_EQ(logs_.recent().back().level, LogLevel::info);
  EXPECT_TRUE(service_.status().enabled);

  // The same service is used again, so this failure has to replace the update_available left by
  // the first run.
  http_->answers[kFeed] = {404, {}, {}};
  startup_update_check(factory(), service_, logs_);
  EXPECT_EQ(logs_.recent().back().message,
            "Startup update check failed: `Release manifest request failed with status: 404 Not Found`");
  // A failed start-up check is logged as a warning, where a completed one is logged as info.
  EXPECT_EQ(logs_.recent().back().level, LogLevel::warn);
  EXPECT_EQ(logs_.recent().back().category, LogCategory::system);
  EXPECT_EQ(service_.status().status, "error");
}

TEST(UpdaterCreation, RefusesPlainHttpEndpoints) {
  // The key is a well-formed one, so the plain HTTP address is what gets refused.
  const auto updater = Updater::create({{"http://feed.test/Kelvaro/downloads/latest.json"}, base64(kTestPublicKeyFile)});
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error(), "the update endpoint must be an HTTPS address: http://feed.test/Kelvaro/downloads/latest.json");
  // An empty list of endpoints is refused at creation too, not at the first check.
  EXPECT_FALSE(Updater::create({{}, base64(kTestPublicKeyFile)}));
}

}  // namespace
}  // namespace kelvaro
