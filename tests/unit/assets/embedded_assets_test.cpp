/*
 * Compares the embedded asset table with the built page files in KELVARO_PAGE_DIST_DIR, then
 * checks how request paths are resolved. The first test rebuilds keys, contents and script hashes
 * from the directory, so table and build must come from the same run. The second takes script and
 * style names from the table and uses the page document as its reference. The last one uses a
 * small hand-made table to reach failures that the real one should not contain.
 */
#include "assets/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "unit/pairing/test_support.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Returns the quoted form in which a content security policy names a script hash: the SHA-256
// digest in base64 after "sha256-".
std::string script_hash(const std::string& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr);
  // A 32-byte digest becomes 44 base64 characters, and EVP_EncodeBlock also writes a terminating
  // zero, so 64 bytes are enough. Its return value leaves that zero out, and resizing to it trims
  // the rest.
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

TEST(EmbeddedAssets, EveryBuiltFileIsInTheTableByteForByte) {
  const EmbeddedAssetTable table = embedded_asset_table();
  const fs::path dist = KELVARO_PAGE_DIST_DIR;
  std::set<std::string> keys;
  std::set<std::string> hashes;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    // generic_string() gives forward slashes on every platform, so assets/a.js under the directory
    // becomes the key "/assets/a.js".
    const std::string key = "/" + fs::relative(item.path(), dist).generic_string();
    keys.insert(key);
    const EmbeddedAsset* asset = table.find(key);
    // Stops the test here, because the pointer is dereferenced below.
    ASSERT_NE(asset, nullptr) << key;
    const std::string plain = testing_support::read_file(item.path());
    EXPECT_EQ(asset->plain_size, plain.size()) << key;
    EXPECT_EQ(decompress_asset(*asset), plain) << key;
    if (item.path().extension() == ".js") hashes.insert(script_hash(plain));
  }
  // Every file was found above, so equal counts show that the table holds no entry without a file.
  EXPECT_EQ(table.assets.size(), keys.size());
  EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.key < b.key; }));
  // Compared as sets, so neither the order nor a repeated hash matters.
  EXPECT_EQ(std::set<std::string>(table.script_hashes.begin(), table.script_hashes.end()), hashes);
  // 8 characters for the opening quote and "sha256-", 44 for the base64 text and 1 for the closing
  // quote make 53.
  for (const std::string& hash : hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(EmbeddedAssets, LookupOrderAndContentTypes) {
  const EmbeddedAssetTable table = embedded_asset_table();
  const auto document = lookup_asset(table, "/index.html");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->content_type, "text/html");
  EXPECT_NE(document->bytes.find("<html"), std::string::npos);

  std::string script_key;
  std::string style_key;
  // Built names carry a changing tag, so they are read from the table instead of being written out
  // here.
  for (const EmbeddedAsset& asset : table.assets) {
    if (asset.key.ends_with(".js")) script_key = asset.key;
    if (asset.key.ends_with(".css")) style_key = asset.key;
  }
  ASSERT_FALSE(script_key.empty());
  ASSERT_FALSE(style_key.empty());
  EXPECT_NE(document->bytes.find(script_key), std::string::npos);
  EXPECT_NE(document->bytes.find(style_key), std::string::npos);

  // A missing leading slash is supplied, a trailing one is dropped and percent escapes are
  // decoded: %69 is "i", so that row reaches the script itself. The substring skips "/assets/i",
  // so the row relies on the script key starting that way.
  const struct {
    std::string path;
    std::string type;
    bool is_document;
  } cases[] = {
      {"", "text/html", true},
      {"/", "text/html", true},
      {"index.html", "text/html", true},
      {"/index", "text/html", true},                   // + ".html"
      {"/Index.html", "text/html", true},              // keys match exactly: the fallback
      {"/assets/index-XXXXXXXX.js", "text/html", true},  // another tag: the document
      {"/no/such/file.png", "text/html", true},
      {script_key, "text/javascript", false},
      {script_key + "/", "text/javascript", false},
      {"/assets/%69" + script_key.substr(std::string("/assets/i").size()), "text/javascript", false},
      {style_key, "text/css", false},
      {"/kelvaro-icon.png", "image/png", false},
  };
  for (const auto& c : cases) {
    const auto found = lookup_asset(table, c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->content_type, c.type) << c.path;
    // The bytes tell a real hit from the fallback: an unknown .png path still succeeds, but with
    // the document's content.
    EXPECT_EQ(found->bytes == document->bytes, c.is_document) << c.path;
  }
  // Byte 0 of a PNG file is 0x89, so the letters start at index 1.
  EXPECT_EQ(lookup_asset(table, "/kelvaro-icon.png")->bytes.substr(1, 3), "PNG");
}

TEST(EmbeddedAssets, DamagedStreamsAndAMissingDocumentGiveNothing) {
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00};
  // An empty input compresses to the one byte 0x06 (an empty last meta-block).
  const unsigned char empty_stream[] = {0x06};
  // Each row holds key, compressed bytes and recorded plain size. The second and third share a
  // valid stream that unpacks to nothing; only the recorded size of 3 makes the last one fail.
  const EmbeddedAsset assets[] = {
      {"/a.js", garbage, 10},
      {"/b.css", empty_stream, 0},
      {"/c.css", empty_stream, 3},
  };
  const EmbeddedAssetTable table{assets, {}};
  EXPECT_FALSE(decompress_asset(assets[0]));
  EXPECT_EQ(decompress_asset(assets[1]), "");
  EXPECT_FALSE(decompress_asset(assets[2]));  // shorter than recorded
  EXPECT_FALSE(lookup_asset(table, "/a.js"));
  EXPECT_FALSE(lookup_asset(table, "/missing"));  // no document to fall back to
  // An asset with no content is still a hit, with its type taken from its own key.
  EXPECT_EQ(lookup_asset(table, "/b.css")->content_type, "text/css");
}

}  // namespace
}  // namespace kelvaro
