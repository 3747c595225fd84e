// The page's own scheme, what the page may load, and its downloads.
#include "platform/shell/linux/gtk_host.h"

#include "platform/process/process_launcher.h"

namespace kelvaro::gtk_shell {

namespace {

std::filesystem::path download_folder() {
  // An unset or relative folder is passed over for Downloads in the home directory.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] == '/') {
    return dir;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The page's suggested name reduced to one plain file name.
std::string download_file_name(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  // Both kinds of slash count, so "../a\b.txt" becomes "b.txt".
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string clean;
  // Control bytes go first, so a dot behind one is still found at the front by the loop that
  // strips dots. The cast keeps bytes from 0x80 up, and with them UTF-8 names, from comparing as
  // negative. A name such as ".." ends up empty and becomes "download".
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
  return clean.empty() ? "download" : clean;
}

// "name.ext", else "name (1).ext", "name (2).ext", ...: an earlier download is never replaced.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto candidate = folder / name;
  // Only the last extension is split off: "a.tar.gz" is followed by "a.tar (1).gz".
  const auto stem = candidate.stem().string();
  const auto extension = candidate.extension().string();
  for (int n = 1; std::filesystem::exists(candidate, ec) && n < 1000; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

}  // namespace

bool GtkHost::page_may_load(std::string_view uri) const {
  const auto within = [&](std::string_view text) {
    return text.substr(0, page_origin_.size()) == page_origin_ &&
           (text.size() == page_origin_.size() || text[page_origin_.size()] == '/');
  };
  if (within(uri)) return true;
  // Downloads the page builds itself (the diagnostics export).
  constexpr std::string_view blob = "blob:";
  // A blob address carries its creator's origin after the prefix, so the rest is held to the same
  // rule.
  return uri.substr(0, blob.size()) == blob && within(uri.substr(blob.size()));
}

void GtkHost::open_externally(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  // An address without a scheme gives an empty name, which the test below turns away.
  const std::string name = scheme != nullptr ? scheme : "";
  g_free(scheme);
  // Only web and mail addresses go to the desktop's programs.
  if (name != "http" && name != "https" && name != "mailto") return;
  // The address begins with one of the three schemes by now, so xdg-open can't read it as an
  // option.
  system_process_launcher()->start_detached(ProcessCommand{"xdg-open", {uri}});
}

void GtkHost::serve_page_file(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageAsset> asset;
  if (uri != nullptr && path != nullptr && host->page_may_load(uri) && host->config_.assets) {
    asset = host->config_.assets(path);
  }
  // A foreign address, a missing asset source and an unknown path all get the same not-found
  // error.
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, since WebKit may still be reading the stream after asset is gone.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references from here on, so the local ones are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkHost::on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Connected for each download as it starts; the target is chosen later, once a suggested name is
  // known.
  g_signal_connect(download, "decide-destination", callback(&on_download_destination), nullptr);
}

gboolean GtkHost::on_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto folder = download_folder();
  // The mode applies only to folders created here; an existing one keeps its own.
  g_mkdir_with_parents(folder.c_str(), 0700);
  const auto target = free_download_path(folder, download_file_name(suggested));
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  // TRUE tells WebKit that the destination has been dealt with, by setting it or by cancelling.
  return TRUE;
}

}  // namespace kelvaro::gtk_shell
