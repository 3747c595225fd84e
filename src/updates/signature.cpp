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
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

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

Status verify_minisign(std::string_view data, std::string_view signature_file_base64,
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
  if (!signature || signature->size() != 74) {
    return Failure{"invalid update signature: the signature line is not a minisign signature"};
  }
  const std::string algorithm(signature->begin(), signature->begin() + 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return Failure{"invalid update signature: unsupported signature algorithm"};
  }
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(signature->begin() + 2, 8, key_id.begin());
  if (key_id != key.key_id) {
    return Failure{"update signature was made with key " + minisign_key_id_text(key_id) +
                   ", not with the update key " + minisign_key_id_text(key.key_id)};
  }
  const std::uint8_t* ed25519 = signature->data() + 10;

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(ed25519, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(ed25519, bytes, data.size(), key.key.data());
  }
  if (verified != 0) return Failure{"update signature does not verify: the package is not the signed one"};

  if (parts[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return Failure{"invalid update signature: the third line is not a trusted comment"};
  }
  const std::string_view comment = parts[2].substr(kTrustedPrefix.size());
  const auto global = base64_decode(parts[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Failure{"invalid update signature: the trusted comment signature is malformed"};
  }
  std::vector<std::uint8_t> signed_comment(ed25519, ed25519 + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Failure{"update signature's trusted comment does not verify"};
  }
  return {};
}

}  // namespace kelvaro
