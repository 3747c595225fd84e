/*
 * Checks the two parsers and the verifier that an update relies on: minisign keys and signatures,
 * and the release manifest in JSON. Keys and signatures are passed as the base64 of whole minisign
 * files, so the tests encode the fixtures first and alter their text before encoding to get bad
 * input. A verified signature yields its trusted comment, and a refusal yields an error text,
 * which many of the tests compare exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "unit/updates/test_fixtures.h"
#include "updates/manifest.h"
#include "updates/signature.h"

namespace kelvaro {
namespace {

using namespace update_fixtures;

// If the fixture does not parse, the failure is recorded and a default key returned, so the
// calling test does not read a value from an error result.
MinisignPublicKey test_key() {
  auto key = parse_minisign_public_key(base64(kTestPublicKeyFile));
  EXPECT_TRUE(key) << key.error();
  return key ? *key : MinisignPublicKey{};
}

// Changes the first occurrence only. The text sought must be present: otherwise find() gives npos
// and replace() throws, so a test cannot go on with an unaltered fixture.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Minisign, PublicKeyIsTheBase64OfTheKeyFile) {
  const std::string configured = base64(kTestPublicKeyFile);
  // Base64 turns 3 bytes into 4 characters, so 152 characters stand for a key file of 112 to 114
  // bytes.
  EXPECT_EQ(configured.size(), 152u);
  EXPECT_EQ(minisign_key_id_text(test_key().key_id), "FA9C527798A83EDF");
  // The bad inputs fail at different depths: the encoding itself, a file without its key line, and
  // a key line that is too short.
  for (const std::string& bad : {std::string("not base64!"), base64("one line only\n"),
                                base64("untrusted comment: x\nRWTfPqiY\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfBytesAndOfADigestTakenInPieces) {
  for (const char* signature : {kPrehashedSignature, kLegacySignature}) {
    // The result is the signed trusted comment.
    const auto bytes = verify_minisign(kData, base64(signature), test_key());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "test fixture");
  }
  const std::string data = kData;
  const auto prehashed = MinisignSignature::parse(base64(kPrehashedSignature), test_key());
  ASSERT_TRUE(prehashed && prehashed->prehashed());
  MinisignDigest digest;
  // The digest is fed in two pieces and must equal the digest of the whole data, as when a package
  // arrives in parts.
  digest.add(data.substr(0, 5));
  const auto early = digest.value();  // reading the value does not end the digest
  digest.add(data.substr(5));
  const auto whole = prehashed->verify_digest(digest.value());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, "test fixture");
  // The value taken after five bytes is a valid digest of other data, so it gets the same error as
  // a wrong package.
  EXPECT_EQ(prehashed->verify_digest(early).error(),
            "update signature does not verify: the package is not the signed one");
  // A legacy signature signs the bytes, so no digest can stand in for them.
  const auto legacy = MinisignSignature::parse(base64(kLegacySignature), test_key());
  ASSERT_TRUE(legacy && !legacy->prehashed());
  EXPECT_FALSE(legacy->verify_digest(digest.value()));
}

TEST(Minisign, RefusesEveryMismatch) {
  const auto key = test_key();
  // Other data.
  auto result = verify_minisign("kelvaro test package bytes!\n", base64(kPrehashedSignature), key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "update signature does not verify: the package is not the signed one");
  EXPECT_FALSE(verify_minisign("kelvaro test package bytes!\n", base64(kLegacySignature), key));
  // A trusted comment that was changed after signing.
  result = verify_minisign(kData, base64(replace(kPrehashedSignature, "test fixture", "test fixturE")), key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "update signature's trusted comment does not verify");
  // A signature from another key.
  MinisignPublicKey other = key;
  // Only the id differs, the key itself is the same, so the refusal rests on comparing ids. The id
  // is printed with its last byte first: changing byte 0 from DF to DE alters the end of the text.
  other.key_id[0] ^= 1;
  result = verify_minisign(kData, base64(kPrehashedSignature), other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "update signature was made with key FA9C527798A83EDF, not with the update key FA9C527798A83EDE");
  // Malformed texts.
  for (const std::string& bad : {std::string("%%%"), base64("untrusted comment: x\n"),
                                base64(replace(kPrehashedSignature, "RUTf", "RVTf")),
                                base64(replace(kPrehashedSignature, "\ntrusted comment: ", "\ntrusted: "))}) {
    // Each text is refused before any question of matching data arises, since kData is the data
    // that was signed.
    EXPECT_FALSE(verify_minisign(kData, bad, key)) << bad;
  }
}

TEST(ReleaseManifest, ReadsEveryField) {
  // The unknown key "extra" must not make the manifest invalid. The signature is just a text at
  // this stage and is not verified by the parser.
  const auto manifest = parse_release_manifest(R"({
    "version": "0.1.3", "notes": "Faster pairing.", "pub_date": "2025-03-07T09:05:00.25Z",
    "platforms": {"linux-x86_64": {"url": "https://example.test/k.tar.gz", "signature": "c2ln"}},
    "extra": 1})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version_text, "0.1.3");
  EXPECT_EQ(manifest->notes, "Faster pairing.");
  ASSERT_TRUE(manifest->pub_date);
  // The fraction .25 of a second is scaled to nanoseconds.
  EXPECT_EQ(manifest->pub_date->nanosecond, 250000000u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.test/k.tar.gz");

  // A null and an absent key both count as no value, and an empty list of platforms is accepted.
  const auto bare = parse_release_manifest(R"({"version": "0.2.0", "notes": null, "platforms": {}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(ReleaseManifest, ExplainsWhatIsWrong) {
  // Each manifest has a single thing wrong, so the expected message does not depend on the order
  // in which the fields are checked.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "invalid release manifest: not JSON"},
      {"[]", "invalid release manifest: not a JSON object"},
      {R"({"platforms": {}})", "invalid release manifest: \"version\" must be a text"},
      {R"({"version": "v1", "platforms": {}})", "invalid release manifest: \"version\" is not a semantic version"},
      {R"({"version": "1.0.0", "notes": 5, "platforms": {}})", "invalid release manifest: \"notes\" must be a text"},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "platforms": {}})",
       "invalid release manifest: \"pub_date\" is not an RFC 3339 date-time"},
      {R"({"version": "1.0.0"})", "invalid release manifest: \"platforms\" must be an object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})",
       "invalid release manifest: platform \"linux-x86_64\" needs the texts \"url\" and \"signature\""},
  };
  for (const auto& [text, error] : cases) {
    const auto manifest = parse_release_manifest(text);
    ASSERT_FALSE(manifest) << text;
    // The full text is compared, including the name of the field or platform at fault.
    EXPECT_EQ(manifest.error(), error);
  }
}

}  // namespace
}  // namespace kelvaro
