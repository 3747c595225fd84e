#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

// libsodium's hash state, kept out of this header.
struct crypto_generichash_blake2b_state;

namespace kelvaro {

// A minisign public key: the key id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 text of a minisign public-key file (a comment line
// and the key line), as the updater configuration holds it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// The BLAKE2b-512 digest of data that arrives in pieces: what a prehashed
// signature signs. A download feeds it as the bytes arrive, so the package is
// never read back for its signature.
class MinisignDigest {
 public:
  MinisignDigest();
  MinisignDigest(MinisignDigest&&) noexcept;
  MinisignDigest& operator=(MinisignDigest&&) noexcept;
  ~MinisignDigest();

  void add(std::string_view piece);
  std::array<std::uint8_t, 64> value() const;

 private:
  std::unique_ptr<crypto_generichash_blake2b_state> state_;
};

// A minisign signature file read and checked for form and key id, not yet
// verified against any data.
class MinisignSignature {
 public:
  // From the Base64 text of the signature file, as the release manifest holds it.
  static Result<MinisignSignature> parse(std::string_view signature_file_base64,
                                         const MinisignPublicKey& key);

  // Whether it signs the data's BLAKE2b-512 digest (minisign's default)
  // rather than the data itself (the legacy form).
  bool prehashed() const { return prehashed_; }

  // The signed trusted comment, once the signature verifies over the data
  // with that digest (prehashed) or over `data` itself (either form).
  Result<std::string> verify_digest(const std::array<std::uint8_t, 64>& digest) const;
  Result<std::string> verify_data(std::string_view data) const;

 private:
  MinisignSignature() = default;
  Result<std::string> verified(int data_verified) const;

  MinisignPublicKey key_;
  bool prehashed_ = false;
  std::array<std::uint8_t, 64> signature_{};
  std::string comment_;
  std::array<std::uint8_t, 64> comment_signature_{};
};

// Checks `data` against the Base64 text of a minisign signature file: the
// key id must be the key's, the signature (prehashed with BLAKE2b-512 or
// legacy over the data itself) must verify, and so must the signature over
// the trusted comment. The result is that trusted comment.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file_base64,
                                    const MinisignPublicKey& key);

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kelvaro
