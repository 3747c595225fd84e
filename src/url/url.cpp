#include "url/url.h"

namespace kelvaro {

bool Url::is_special() const {
    return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
           scheme_ == "ftp" || scheme_ == "file";
}

std::string Url::path() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const { return scheme_ + ":" + path(); }

std::optional<Url> parse_url(std::string_view) { return std::nullopt; }

}  // namespace kelvaro
