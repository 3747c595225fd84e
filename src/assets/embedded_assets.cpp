/*
 * Turns a request path into the plain bytes and content type of a page file held in memory.
 * lookup_asset normalises the path and tries candidate keys in order; find locates a key by binary
 * search, and the first hit is decompressed for that request. Nothing is cached.
 */
#include "assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "util/text.h"

namespace kelvaro {

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const {
  // An unsorted table would make this search miss keys that are present.
  const auto found = std::lower_bound(
      assets.begin(), assets.end(), key,
      [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.key < wanted; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end.
  return found != assets.end() && found->key == key ? &*found : nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string plain(asset.plain_size, '\0');
  std::size_t size = plain.size();
  // One byte of room beyond the recorded size shows a stream that is longer.
  plain.resize(size + 1);
  size = plain.size();
  // On input size is the room in the buffer, on return the number of bytes written.
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
  plain.resize(size);
  return plain;
}

std::string_view asset_content_type(std::string_view key) {
  // Matching is case-sensitive, and a key without a dot falls through to the generic binary type.
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<AssetResponse> lookup_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/about/" becomes "about" and tries "/about", "/about.html", "/about/index.html", then the
  // main document, so an unknown path still gets a page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    if (const EmbeddedAsset* asset = table.find(key)) {
      auto bytes = decompress_asset(*asset);
      // A damaged entry ends the lookup; later candidates are not tried.
      if (!bytes) return std::nullopt;
      return AssetResponse{asset_content_type(asset->key), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace kelvaro
