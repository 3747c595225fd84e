#pragma once

// The page's files, compiled into the program as Brotli streams, and the
// lookup the shell's page server answers requests with.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvaro {

// One file: its absolute path under the page's origin and its bytes as one
// complete Brotli stream.
struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> brotli;
  std::size_t plain_size = 0;
};

struct EmbeddedAssetTable {
  // Sorted by key (byte order); keys match exactly.
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<Base64>'" of each script, for a content-security policy (none is set).
  std::span<const std::string_view> script_hashes;

  const EmbeddedAsset* find(std::string_view key) const;
};

// The table generated at build time from the page's built files.
EmbeddedAssetTable embedded_asset_table();

// The plain bytes of an entry; nothing when the stream is damaged or its
// size differs from the recorded one.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type by the key's extension: text/html, text/javascript,
// text/css, image/png, ...
std::string_view asset_content_type(std::string_view key);

struct AssetResponse {
  std::string_view content_type;
  std::string bytes;
};

// A request path: a trailing "/" dropped, percent-decoded, the leading "/"
// dropped, empty meaning "index.html"; then the path, the path + ".html", the
// path + "/index.html", and finally "index.html". Nothing when even the
// document is missing or cannot be decompressed.
std::optional<AssetResponse> lookup_asset(const EmbeddedAssetTable& table, std::string_view request_path);

}  // namespace kelvaro
