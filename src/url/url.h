#pragma once

// Our own URL parser after the WHATWG URL Standard: no Debian package offers
// one for C++. Complete for the special schemes; other schemes are parsed far
// enough to accept or refuse them and to serialise them. Parsing is always
// absolute (no base URL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

class Url {
 public:
  // Lower-case scheme without the ':' ("https").
  const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;

  // Percent-encoded credentials; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Serialised host ("example.com", "192.0.2.1", "[::1]", or "" for an
  // empty host such as in "file:///x"); none when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  bool has_host() const { return host_.has_value(); }

  // Explicit port; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }

  // Serialised path ("/a/b", "/" for an empty special path, or the opaque
  // path of URLs such as "mailto:x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Without the leading '?' / '#'; none when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The full serialisation ("https://example.com/").
  std::string href() const;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses the text as an absolute URL. None on any parse failure; validation
// errors that the standard does not treat as failures are ignored.
std::optional<Url> parse_url(std::string_view input);

}  // namespace kelvaro
