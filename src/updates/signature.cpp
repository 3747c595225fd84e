/*
 * Checks minisign signatures on update packages with libsodium. The public key is parsed first,
 * then MinisignSignature::parse reads the signature file against that key, which settles format
 * and key id but proves nothing about the package. The proof comes from verify_digest, for a
 * package hashed piece by piece with MinisignDigest, or from verify_data, for one held in memory.
 * Both end in verified, which also checks the signature over the trusted comment and returns that
 * comment.
 */
#include "updates/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace kelvaro {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already started, so only negative values are
  // failures. The static keeps the first outcome for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Decodes padded standard Base64. Surrounding white space is trimmed first, because the decoder is
// given no characters to ignore.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  // Room for every full group of four characters plus one spare group: 100 characters give 78
  // bytes, enough for the 74 of a signature line.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoder can succeed after stopping at a foreign character, so `end` must also reach the
  // end of the text; otherwise trailing junk would pass.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The returned views point into `text`, which must outlive them. A final line break adds no empty
// line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    result.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// The file text behind the outer Base64 layer, split into lines.
std::optional<std::string> decode_file(std::string_view file_base64) {
  const auto bytes = base64_decode(file_base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian number.
  std::string text;
  // Two hex digits and the closing zero. Walking the id backwards turns the bytes 01 02 ... 08
  // into "0807060504030201".
  char digits[3];
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  const auto file = decode_file(file_base64);
  if (!file) return Failure{"invalid update public key: not Base64 text"};
  const auto parts = lines(*file);
  if (parts.size() < 2) return Failure{"invalid update public key: expected a comment line and a key line"};
  const auto key_line = base64_decode(parts[1]);
  // 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte Ed25519 key, which is
  // where the offsets 2 and 10 below come from.
  if (!key_line || key_line->size() != 42) {
    return Failure{"invalid update public key: the key line is not a minisign key"};
  }
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') {
    return Failure{"invalid update public key: unsupported signature algorithm"};
  }
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, 32, key.key.begin());
  return key;
}

MinisignDigest::MinisignDigest() : state_(std::make_unique<crypto_generichash_state>()) {
  // No key and the largest output, 64 bytes: the BLAKE2b-512 digest that minisign signs in its
  // prehashed form. The length here must match the array filled in value().
  crypto_generichash_init(state_.get(), nullptr, 0, crypto_generichash_BYTES_MAX);
}
// Moving hands over the state pointer, so a moved-from digest must not be used for add or value
// until another one is assigned to it.
MinisignDigest::MinisignDigest(MinisignDigest&&) noexcept = default;
MinisignDigest& MinisignDigest::operator=(MinisignDigest&&) noexcept = default;
MinisignDigest::~MinisignDigest() = default;

void MinisignDigest::add(std::string_view piece) {
  crypto_generichash_update(state_.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
}

std::array<std::uint8_t, 64> MinisignDigest::value() const {
  // Finishing consumes the state: finish a copy, so more can still be added.
  crypto_generichash_state copy = *state_;
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&copy, digest.data(), digest.size());
  return digest;
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view signature_file_base64,
                                                   const MinisignPublicKey& key) {
  if (!sodium_ready()) return Failure{"signature check unavailable: libsodium failed to start"};
  const auto file = decode_file(signature_file_base64);
  if (!file) return Failure{"invalid update signature: not Base64 text"};
  const auto parts = lines(*file);
  if (parts.size() < 4) {
    return Failure{"invalid update signature: expected four lines (comment, signature, trusted comment, "
                   "global signature)"};
  }
  const auto signature = base64_decode(parts[1]);
  // 74 bytes are the 2-byte algorithm mark, the 8-byte key id and the 64-byte signature.
  if (!signature || signature->size() != 74) {
    return Failure{"invalid update signature: the signature line is not a minisign signature"};
  }
  const std::string algorithm(signature->begin(), signature->begin() + 2);
  // The case matters: "Ed" signs the package bytes themselves, "ED" signs their 64-byte digest.
  if (algorithm != "Ed" && algorithm != "ED") {
    return Failure{"invalid update signature: unsupported signature algorithm"};
  }
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(signature->begin() + 2, 8, key_id.begin());
  // Compared before any signature is checked, so a package signed with another key gets a message
  // naming both ids instead of a plain mismatch.
  if (key_id != key.key_id) {
    return Failure{"update signature was made with key " + minisign_key_id_text(key_id) +
                   ", not with the update key " + minisign_key_id_text(key.key_id)};
  }
  if (parts[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return Failure{"invalid update signature: the third line is not a trusted comment"};
  }
  const auto global = base64_decode(parts[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Failure{"invalid update signature: the trusted comment signature is malformed"};
  }
  MinisignSignature parsed;
  parsed.key_ = key;
  parsed.prehashed_ = algorithm == "ED";
  std::copy_n(signature->begin() + 10, crypto_sign_BYTES, parsed.signature_.begin());
  // Kept without its prefix, since the global signature covers only the text after it.
  parsed.comment_ = std::string(parts[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, parsed.comment_signature_.begin());
  return parsed;
}

// Works only for "ED" signatures. With an "Ed" one the digest is of no use, and the whole package
// has to go through verify_data.
Result<std::string> MinisignSignature::verify_digest(const std::array<std::uint8_t, 64>& digest) const {
  if (!prehashed_) {
    return Failure{std::string("update signature does not verify: it signs the package itself, not its digest")};
  }
  return verified(crypto_sign_verify_detached(signature_.data(), digest.data(), digest.size(),
                                              key_.key.data()));
}

Result<std::string> MinisignSignature::verify_data(std::string_view data) const {
  // Hashes first for "ED" and passes the raw bytes for "Ed", so callers need not know which kind
  // they hold.
  if (prehashed_) {
    MinisignDigest digest;
    digest.add(data);
    return verify_digest(digest.value());
  }
  return verified(crypto_sign_verify_detached(
      signature_.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
      key_.key.data()));
}

// The global signature covers the data's signature and the trusted comment.
Result<std::string> MinisignSignature::verified(int data_verified) const {
  if (data_verified != 0)
    return Failure{std::string("update signature does not verify: the package is not the signed one")};
  // The signed bytes are the 64-byte signature followed directly by the comment, so a 10-character
  // comment gives 74 bytes. This ties the comment to this signature: one copied from another
  // signature file fails.
  std::vector<std::uint8_t> signed_comment(signature_.begin(), signature_.end());
  signed_comment.insert(signed_comment.end(), comment_.begin(), comment_.end());
  if (crypto_sign_verify_detached(comment_signature_.data(), signed_comment.data(),
                                  signed_comment.size(), key_.key.data()) != 0) {
    return Failure{std::string("update signature's trusted comment does not verify")};
  }
  return comment_;
}

// Parses and verifies in one call for data already in memory; on success the result is the trusted
// comment's text.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file_base64,
                                    const MinisignPublicKey& key) {
  auto signature = MinisignSignature::parse(signature_file_base64, key);
  if (!signature) return Failure{signature.error()};
  return signature->verify_data(data);
}

}  // namespace kelvaro
