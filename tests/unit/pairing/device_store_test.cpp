/*
 * Checks the trusted-device list at two levels: its JSON text, through the parse and serialize
 * functions, and the store that loads this text, changes it in memory and saves it. Store tests
 * work in a TempDir and read the file back, so disk and memory are compared separately. upsert,
 * revoke and remove write before they return, whereas a last-seen refresh from authenticate is
 * written later; a test has to call flush or let the store end before it looks for one on disk.
 * Times are passed in as arguments, so no test waits for a clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pairing/device_store.h"
#include "test_support.h"

namespace kelvaro {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Kind = DeviceAuthError::Kind;

// A complete record with no spare members. Tests put extra members in front by adding substr(1),
// which drops the opening brace, to a literal that brings its own brace and a trailing comma.
constexpr const char* kRecord =
    R"({"deviceId":"a","displayName":"Phone","platform":"ios","authTokenHash":"00","createdAt":1,"lastSeenAt":2,"revoked":false})";

std::string file_with(const std::string& record) { return std::string(R"({"a":)") + record + "}"; }

TEST(TrustedDeviceFile, ParsesLenientlyButRefusesIncompleteRecords) {
  // readable says whether the text parses at all, not whether it holds a device: an empty object
  // is readable too.
  struct Case {
    std::string text;
    bool readable;
  };
  const std::string without_revoked =
      R"({"deviceId":"a","displayName":"Phone","platform":"ios","authTokenHash":"00","createdAt":1,"lastSeenAt":2})";
  // Trailing whitespace and unknown fields are tolerated, even an unknown field that is repeated
  // or has repeated keys inside. A known field has to appear exactly once and with its exact type,
  // so a missing or doubled revoked, a createdAt of -1 or 1.0 and a quoted "false" each make the
  // whole file unreadable. So do a byte order mark, text after the closing brace and an array at
  // the top.
  const Case cases[] = {
      {"{}", true},
      {file_with(kRecord) + " \t\r\n", true},
      {file_with(R"({"extra":[{"x":1,"x":2}],"extra":0,)" + std::string(kRecord).substr(1)), true},
      {file_with(without_revoked), false},
      {file_with(R"({"revoked":true,)" + std::string(kRecord).substr(1)), false},  // a key twice
      {file_with(
           R"({"deviceId":"a","displayName":"Phone","platform":"ios","authTokenHash":"00","createdAt":-1,"lastSeenAt":2,"revoked":false})"),
       false},
      {file_with(
           R"({"deviceId":"a","displayName":"Phone","platform":"ios","authTokenHash":"00","createdAt":1.0,"lastSeenAt":2,"revoked":false})"),
       false},
      {file_with(
           R"({"deviceId":"a","displayName":"Phone","platform":"ios","authTokenHash":"00","createdAt":1,"lastSeenAt":2,"revoked":"false"})"),
       false},
      {file_with(kRecord) + "x", false},
      {"\xEF\xBB\xBF" + file_with(kRecord), false},
      {"[]", false},
      {R"({"a":1})", false},
      {"{\"a\xff\":1}", false},
      // A malformed record makes the file unreadable even when a later member
      // repeats its id with a good record.
      {R"({"a":{"deviceId":"a"},"a":)" + std::string(kRecord) + "}", false},
      {R"({"a":1,"a":)" + std::string(kRecord) + "}", false},
      {R"({"a":)" + std::string(kRecord) + R"(,"a":)" + std::string(kRecord) + "}", true},
      // A record is an object, never the array of its values.
      {R"({"a":["a","Phone","ios","00",1,2,false]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_trusted_devices(c.text).has_value(), c.readable) << c.text;
  }
}

// The map key comes from the member name "k", while device_id keeps the "z" from inside the
// record; the two need not agree. Of two members with one name the later replaces the earlier as a
// whole, so one entry remains.
TEST(TrustedDeviceFile, MemberNameIsTheKeyAndTheLaterDuplicateWins) {
  const auto later = std::string(kRecord);
  // createdAt is 2^64 - 1, the largest value the field can hold. A parser that went through a
  // double or a signed integer would lose it.
  const auto devices = parse_trusted_devices(
      R"({"k":)" + later + R"(,"k":)" +
      R"({"deviceId":"z","displayName":"Second","platform":"android","authTokenHash":"11","createdAt":18446744073709551615,"lastSeenAt":0,"revoked":true}})");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  const auto& device = devices->at("k");
  EXPECT_EQ(device.device_id, "z");
  EXPECT_EQ(device.display_name, "Second");
  EXPECT_EQ(device.created_at, UINT64_MAX);
  EXPECT_TRUE(device.revoked);
}

TEST(TrustedDeviceFile, PrettyFormAndEmptyStore) {
  TrustedDeviceMap devices;
  // An empty map gives the two characters without a line break between them, unlike the indented
  // form below.
  EXPECT_EQ(*serialize_trusted_devices(devices), "{}");
  // The values follow the field order of TrustedDevice, so 5 is createdAt and 6 is lastSeenAt. The
  // quote in the name has to come out escaped, while the two UTF-8 bytes of the accented letter
  // pass through unchanged.
  devices["id-1"] =
      TrustedDevice{"id-1", "Ana's \"phone\" \xC3\xA9", "ios", std::string(64, 'a'), 5, 6, false};
  EXPECT_EQ(*serialize_trusted_devices(devices),
            "{\n"
            "  \"id-1\": {\n"
            "    \"deviceId\": \"id-1\",\n"
            "    \"displayName\": \"Ana's \\\"phone\\\" \xC3\xA9\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"authTokenHash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"createdAt\": 5,\n"
                "    \"lastSeenAt\": 6,\n"
                "    \"revoked\": false\n"
                "  }\n"
                "}");
}

TEST(TrustedDeviceStore, WritersPersistAndReloadReadsBack) {
  TempDir dir;
  // Neither folder exists yet. Loading and a refused revoke must leave it so; the first successful
  // upsert creates both.
  const auto path = dir.path() / "data" / "sub" / "trusted_devices.json";
  auto store = TrustedDeviceStore::load(path);
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(store.revoke("missing").error(), "trusted device not found");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto stored = store.upsert("id-1", "Phone", "ios", "token-1", 1000);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->auth_token_hash, hash_auth_token("token-1"));
  // Pins the digest to SHA-256 in lowercase hex by its well-known value for "abc". Another
  // algorithm or letter case would no longer match hashes already stored.
  EXPECT_EQ(hash_auth_token("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(store.upsert("id-2", "Tablet", "android", "token-2", 1000));
  ASSERT_TRUE(store.upsert("id-3", "Newest", "android", "token-3", 5000));
  // The mask keeps the nine permission bits, which have to be exactly 0600 because the file holds
  // token hashes.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Equal last-seen times keep map order, so only the set of the tail is fixed.
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].device_id, "id-3");

  // revoke keeps the entry and sets its flag, and repeating it succeeds. remove deletes the entry
  // and also succeeds for an id that was never stored, unlike revoke, which reports an unknown id
  // as an error.
  ASSERT_TRUE(store.revoke("id-2"));
  ASSERT_TRUE(store.revoke("id-2"));
  ASSERT_TRUE(store.remove("id-1"));
  ASSERT_TRUE(store.remove("never-stored"));

  // A second store built from the path alone shows that the changes reached the disk without a
  // flush. The list is sorted by last-seen time, newest first: 5000 comes before 1000.
  const auto reloaded = TrustedDeviceStore::load(path);
  listed = reloaded.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (TrustedDeviceView{"id-3", "Newest", "android", 5000, 5000, false}));
  EXPECT_EQ(listed[1], (TrustedDeviceView{"id-2", "Tablet", "android", 1000, 1000, true}));
  // The view form leaves out authTokenHash, so the digest stays out of whatever is built from it.
  EXPECT_EQ(
      serialize_trusted_device_views({listed[1]}),
      R"([{"deviceId":"id-2","displayName":"Tablet","platform":"android","createdAt":1000,"lastSeenAt":1000,"revoked":true}])");
}

TEST(TrustedDeviceStore, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  TempDir dir;
  const auto path = dir.path() / "trusted_devices.json";
  // Valid JSON, but the record lacks its other fields. The store starts empty instead of failing,
  // and the first save would overwrite the old content if it were not copied or moved to the .bad
  // name first.
  const std::string damaged = R"({"a":{"deviceId":"a"}})";
  write_file(path, damaged);
  auto store = TrustedDeviceStore::load(path);
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(read_file(path), damaged);  // untouched until a save

  ASSERT_TRUE(store.upsert("new", "Phone", "ios", "t", 1));
  auto bad = path;
  bad += ".bad";
  EXPECT_EQ(read_file(bad), damaged);
  ASSERT_TRUE(TrustedDeviceStore::load(path).list().size() == 1);

  ASSERT_TRUE(store.remove("new"));
  EXPECT_EQ(read_file(bad), damaged);  // only the first save sets aside
  EXPECT_EQ(read_file(path), "{}");
}

TEST(TrustedDeviceStore, LoadRemovesTemporaryFilesLeftByAKilledSave) {
  TempDir dir;
  const auto path = dir.path() / "trusted_devices.json";
  write_file(path, file_with(kRecord));
  // The name has the shape of a temporary file for this path: a dot, the file name, another dot
  // and six letters or digits. The torn text must be deleted, not read as a device.
  const auto stale = dir.path() / ".trusted_devices.json.Zx81Qa";
  write_file(stale, R"({"a":{"devi)");
  EXPECT_EQ(TrustedDeviceStore::load(path).list().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(TrustedDeviceStore, AuthenticationOrderAndLastSeenRefresh) {
  TempDir dir;
  const auto path = dir.path() / "trusted_devices.json";
  auto store = TrustedDeviceStore::load(path);
  ASSERT_TRUE(store.upsert("Dev", "Phone", "ios", "good", 100'000));
  ASSERT_TRUE(store.upsert("gone", "Old", "ios", "good", 100'000));
  ASSERT_TRUE(store.revoke("gone"));

  struct Case {
    const char* id;
    const char* token;
    std::optional<Kind> error;
  };
  const Case refusals[] = {
      {"dev", "good", Kind::unknown_device},  // ids are case-sensitive
      {"Dev", "bad", Kind::invalid_token},
      {"gone", "bad", Kind::revoked},  // revoked wins over a wrong token
      {"gone", "good", Kind::revoked},
  };
  // At 200'000 a refresh would be due, as the stored last-seen time is 100'000. The check at
  // 129'999 below still finds 100'000, so a refused attempt does not count as having been seen.
  for (const auto& c : refusals) {
    const auto result = store.authenticate(c.id, c.token, 200'000);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error().kind, *c.error) << c.id << " " << c.token;
  }

  const std::string before = read_file(path);
  // A refresh is due once 30'000 have passed since the stored time. 129'999 is one short, and an
  // earlier time such as 50 must not wrap around in unsigned subtraction to a huge age. Neither
  // call touches the file.
  auto seen = store.authenticate("Dev", "good", 129'999);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen_at, 100'000u);
  seen = store.authenticate("Dev", "good", 50);  // clock set back
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen_at, 100'000u);
  EXPECT_EQ(read_file(path), before);

  // 130'000 - 100'000 is exactly 30'000, so the limit itself already refreshes. The result and
  // memory show it at once; the file needs the flush.
  seen = store.authenticate("Dev", "good", 130'000);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen_at, 130'000u);
  store.flush();
  EXPECT_EQ(parse_trusted_devices(read_file(path))->at("Dev").last_seen_at, 130'000u);
}

TEST(TrustedDeviceStore, RefreshesAreWrittenInTheBackgroundTogether) {
  TempDir dir;
  const auto path = dir.path() / "trusted_devices.json";
  const std::vector<std::string> ids = {"a", "b", "c"};
  {
    // The inner scope ends the store's life before the file is read again below.
    auto store = TrustedDeviceStore::load(path);
    for (const auto& id : ids) ASSERT_TRUE(store.upsert(id, "Phone " + id, "ios", id, 0));
    // A delay no test reaches: only a flush or the end of the store writes.
    store.set_refresh_save_delay_for_test(std::chrono::hours(1));
    // Read after the upserts, which have already written, so any later difference could only come
    // from a refresh.
    const std::string before = read_file(path);
    for (const auto& id : ids) {
      const auto seen = store.authenticate(id, id, 30'000);
      ASSERT_TRUE(seen) << id;
      EXPECT_EQ(seen->last_seen_at, 30'000u);
    }
    // The callers wrote nothing; memory already holds the refreshes.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(store.list()[0].last_seen_at, 30'000u);

    // One flush writes the pending refreshes of all three devices and returns when the file holds
    // them.
    store.flush();
    const auto written = parse_trusted_devices(read_file(path));
    ASSERT_TRUE(written);
    for (const auto& id : ids) EXPECT_EQ(written->at(id).last_seen_at, 30'000u) << id;

    // A refresh still waiting when the last copy of the store goes is written then.
    ASSERT_TRUE(store.authenticate("b", "b", 60'000));
  }
  const auto reloaded = parse_trusted_devices(read_file(path));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->at("b").last_seen_at, 60'000u);
  EXPECT_EQ(reloaded->at("a").last_seen_at, 30'000u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A background write has no caller to report to, so its failure is kept and handed to the next
// refresh that is due. That caller gets Kind::store although its token was right.
TEST(TrustedDeviceStore, AFailedBackgroundWriteFailsTheNextRefresh) {
  TempDir dir;
  const auto folder = dir.path() / "data";
  const auto store = TrustedDeviceStore::load(folder / "trusted_devices.json");
  ASSERT_TRUE(store.upsert("a", "Phone A", "ios", "ta", 0));
  ASSERT_TRUE(store.upsert("b", "Phone B", "ios", "tb", 0));
  // The data folder turns into a file: every write fails from now on.
  std::filesystem::remove_all(folder);
  write_file(folder, "not a folder");

  // The write of this refresh has not been tried yet when the command ends.
  ASSERT_TRUE(store.authenticate("a", "ta", 30'000));
  // Tries the write and fails without reporting it here. Without this call the next authenticate
  // would have no failure to report yet.
  store.flush();
  const auto refused = store.authenticate("b", "tb", 30'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::store);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(store.list()[0].last_seen_at, 30'000u);  // memory keeps the refresh
  // Refreshes that are not due never look at the file.
  EXPECT_TRUE(store.authenticate("a", "ta", 31'000));

  // The refused refresh asked for a write too; once that succeeds, refreshes
  // succeed again.
  std::filesystem::remove(folder);
  // With the blocking file gone, this write creates the folder again and clears the remembered
  // failure. It also saves the 30'000 that the refused call left in memory for "b", as the last
  // check shows.
  store.flush();
  EXPECT_TRUE(store.authenticate("a", "ta", 60'000));
  store.flush();
  const auto written = parse_trusted_devices(read_file(folder / "trusted_devices.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("a").last_seen_at, 60'000u);
  EXPECT_EQ(written->at("b").last_seen_at, 30'000u);
}

TEST(TrustedDeviceStore, FailedSavesReportTheErrorAndKeepMemory) {
  TempDir dir;
  // A regular file in place of the parent folder makes each save fail, even for root, whom
  // permission bits would not stop.
  write_file(dir.path() / "blocker", "file, not folder");
  const auto store = TrustedDeviceStore::load(dir.path() / "blocker" / "trusted_devices.json");
  const auto upserted = store.upsert("id", "Phone", "ios", "tok", 0);
  ASSERT_FALSE(upserted);
  EXPECT_FALSE(upserted.error().empty());
  // A failed save does not undo the change: the device stays in memory and can still be looked up
  // by authenticate.
  EXPECT_EQ(store.list().size(), 1u);

  const auto refreshed = store.authenticate("id", "tok", 30'000);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, Kind::store);
  EXPECT_EQ(store.list()[0].last_seen_at, 30'000u);
}

TEST(TrustedDeviceStore, PoisonedLockFallsBackPerOperation) {
  TempDir dir;
  const auto store = TrustedDeviceStore::load(dir.path() / "trusted_devices.json");
  ASSERT_TRUE(store.upsert("id", "Phone", "ios", "tok", 0));
  // After this the list reads as empty although a device is stored, and the other operations
  // return the lock error instead of throwing.
  store.poison_for_test();
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(store.upsert("x", "n", "ios", "t", 0).error(), "trusted device lock poisoned");
  EXPECT_EQ(store.remove("id").error(), "trusted device lock poisoned");
  EXPECT_EQ(store.revoke("id").error(), "trusted device lock poisoned");
  EXPECT_EQ(store.save().error(), "trusted device lock poisoned");
  EXPECT_EQ(store.authenticate("id", "tok", 0).error(),
            (DeviceAuthError{Kind::store, "trusted device lock poisoned"}));
}

}  // namespace
}  // namespace kelvaro

namespace kelvaro {
namespace {

// Threads change one store at the same time, each with its own ids. A save that wrote an older
// snapshot over a newer one would leave too few or too many devices in the file.
TEST(TrustedDeviceStore, OverlappingSavesEndWithTheWholeNewestMap) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "trusted_devices.json";
  const auto store = TrustedDeviceStore::load(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it; store can be captured by reference because
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 15; ++i) {
        const auto id = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store.upsert(id, "Phone", "ios", id, static_cast<std::uint64_t>(i)));
        if (i % 3 == 0) {
          ASSERT_TRUE(store.remove(id));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto on_disk = parse_trusted_devices(testing_support::read_file(path));
  ASSERT_TRUE(on_disk);
  // Each thread adds 15 ids and removes those with i = 0, 3, 6, 9 and 12, which leaves 10; six
  // threads leave 60.
  EXPECT_EQ(on_disk->size(), 60u);
  EXPECT_EQ(TrustedDeviceStore::load(path).list().size(), store.list().size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace kelvaro
