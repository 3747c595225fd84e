#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updates/release_date.h"
#include "updates/version.h"
#include "util/result.h"

namespace kelvaro {

// One package of a release: where to download it and its minisign signature
// (the Base64 text of the signature file).
struct ReleasePackage {
  std::string url;
  std::string signature;
};

// The release feed's document:
//   {"version": "0.1.3", "notes": "...", "pub_date": "2025-03-07T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "notes" and "pub_date" may be left out or null; other keys are ignored.
struct ReleaseManifest {
  std::string version_text;
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  std::map<std::string, ReleasePackage> platforms;
};

Result<ReleaseManifest> parse_release_manifest(std::string_view text);

}  // namespace kelvaro
