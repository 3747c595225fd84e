#include "updates/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {

// A signature file read and checked for form, not yet verified.
struct ParsedSignature {
  bool prehashed = false;
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string comment;
  std::array<std::uint8_t, crypto_sign_BYTES> comment_signature{};
};

Result<ParsedSignature> parse_signature(std::string_view signature_file_base64,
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
  if (parts[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return Failure{"invalid update signature: the third line is not a trusted comment"};
  }
  const auto global = base64_decode(parts[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Failure{"invalid update signature: the trusted comment signature is malformed"};
  }
  ParsedSignature parsed;
  parsed.prehashed = algorithm == "ED";
  std::copy_n(signature->begin() + 10, crypto_sign_BYTES, parsed.signature.begin());
  parsed.comment = std::string(parts[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, parsed.comment_signature.begin());
  return parsed;
}

Status verified_data(int verified) {
  if (verified != 0)
    return Failure{"update signature does not verify: the package is not the signed one"};
  return {};
}

// The global signature covers the data's signature and the trusted comment.
Result<std::string> verified_comment(const ParsedSignature& parsed, const MinisignPublicKey& key) {
  std::vector<std::uint8_t> signed_comment(parsed.signature.begin(), parsed.signature.end());
  signed_comment.insert(signed_comment.end(), parsed.comment.begin(), parsed.comment.end());
  if (crypto_sign_verify_detached(parsed.comment_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Failure{"update signature's trusted comment does not verify"};
  }
  return parsed.comment;
}

int verify_bytes(const ParsedSignature& parsed, const unsigned char* bytes, std::size_t size,
                 const MinisignPublicKey& key) {
  if (!parsed.prehashed)
    return crypto_sign_verify_detached(parsed.signature.data(), bytes, size, key.key.data());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes, size, nullptr, 0);
  return crypto_sign_verify_detached(parsed.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
}

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Failure<std::string> unreadable(const std::filesystem::path& file) {
  return Failure{"cannot read the downloaded update " + file.string() + ": " +
                 std::strerror(errno)};
}

}  // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file_base64,
                                    const MinisignPublicKey& key) {
  auto parsed = parse_signature(signature_file_base64, key);
  if (!parsed) return Failure{parsed.error()};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (auto ok = verified_data(verify_bytes(*parsed, bytes, data.size(), key)); !ok)
    return Failure{ok.error()};
  return verified_comment(*parsed, key);
}

Result<std::string> verify_minisign_file(const std::filesystem::path& file,
                                         std::string_view signature_file_base64,
                                         const MinisignPublicKey& key,
                                         const std::atomic<bool>* cancel) {
  auto parsed = parse_signature(signature_file_base64, key);
  if (!parsed) return Failure{parsed.error()};
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return unreadable(file);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return unreadable(file);
  const auto size = static_cast<std::size_t>(info.st_size);
  int verified = -1;
  if (!parsed->prehashed) {
    // Legacy signatures sign the data itself: map it rather than read it in.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (mapped == MAP_FAILED) return unreadable(file);
    verified = verify_bytes(*parsed, static_cast<const unsigned char*>(mapped), size, key);
    if (mapped != nullptr) ::munmap(mapped, size);
  } else {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> piece(1 << 20);
    for (;;) {
      if (cancel != nullptr && cancel->load())
        return Failure{std::string("the signature check was stopped")};
      const ssize_t n = ::read(in.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unreadable(file);
      if (n == 0) break;
      crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(parsed->signature.data(), digest.data(), digest.size(),
                                           key.key.data());
  }
  if (auto ok = verified_data(verified); !ok) return Failure{ok.error()};
  return verified_comment(*parsed, key);
}

}  // namespace kelvaro
