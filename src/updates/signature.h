#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelvaro {

// A minisign public key: the key id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from the Base64 text of a minisign public-key file (a comment line
// and the key line), as the updater configuration holds it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// Checks `data` against the Base64 text of a minisign signature file: the
// key id must be the key's, the signature (prehashed with BLAKE2b-512 or
// legacy over the data itself) must verify, and so must the signature over
// the trusted comment. The result is that trusted comment.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file_base64,
                                    const MinisignPublicKey& key);

// The same for the content of a file, read in pieces (a prehashed signature
// needs no more memory than a piece; a legacy one maps the file). Stops with
// an error once `cancel` is raised.
Result<std::string> verify_minisign_file(const std::filesystem::path& file,
                                         std::string_view signature_file_base64,
                                         const MinisignPublicKey& key,
                                         const std::atomic<bool>* cancel = nullptr);

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kelvaro
