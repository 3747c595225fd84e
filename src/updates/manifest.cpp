/*
 * Turns the text of a release feed into a ReleaseManifest, or into a failure that names the first
 * part found wrong. The version and the platform table are required, while notes and date may be
 * absent. Nothing partly filled is handed out: one bad field rejects the whole document.
 */
#include "updates/manifest.h"

#include <nlohmann/json.hpp>

namespace kelvaro {

namespace {

Failure<std::string> invalid(std::string_view why) {
  return Failure{"invalid release manifest: " + std::string(why)};
}

// Treats a null value like a missing key. That makes "notes": null acceptable, while "version":
// null fails the check for a required text.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before any other use.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return invalid("not JSON");
  if (!document.is_object()) return invalid("not a JSON object");

  ReleaseManifest manifest;
  const auto* version = member(document, "version");
  if (version == nullptr || !version->is_string()) return invalid("\"version\" must be a text");
  manifest.version_text = version->get<std::string>();
  const auto parsed = parse_semantic_version(manifest.version_text);
  if (!parsed) return invalid("\"version\" is not a semantic version");
  manifest.version = *parsed;

  if (const auto* notes = member(document, "notes")) {
    if (!notes->is_string()) return invalid("\"notes\" must be a text");
    manifest.notes = notes->get<std::string>();
  }
  if (const auto* date = member(document, "pub_date")) {
    if (!date->is_string()) return invalid("\"pub_date\" must be a text");
    manifest.pub_date = parse_rfc3339(date->get_ref<const std::string&>());
    if (!manifest.pub_date) {
      return invalid("\"pub_date\" is not an RFC 3339 date-time");
    }
  }

  const auto* platforms = member(document, "platforms");
  if (platforms == nullptr || !platforms->is_object()) return invalid("\"platforms\" must be an object");
  // Entries are checked for every target, not just the running one, so a single incomplete
  // platform fails the manifest. An empty object passes and gives an empty map.
  for (const auto& [target, entry] : platforms->items()) {
    const auto* url = entry.is_object() ? member(entry, "url") : nullptr;
    const auto* signature = entry.is_object() ? member(entry, "signature") : nullptr;
    if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
      return invalid("platform \"" + target + "\" needs the texts \"url\" and \"signature\"");
    }
    manifest.platforms[target] = {url->get<std::string>(), signature->get<std::string>()};
  }
  return manifest;
}

}  // namespace kelvaro
