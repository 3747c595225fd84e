#include "platform/shell/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pairing/file_io.h"

namespace kelvaro {

namespace {

// One argument of an Exec line: quoted when it holds anything but plain
// characters, with the quoting rules of the desktop-entry format.
std::string exec_argument(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789/._-+,:@=") == std::string::npos;
  std::string out;
  if (!plain) out.push_back('"');
  for (const char c : arg) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (!plain) out.push_back('"');
  return out;
}

// A string value of a desktop entry: backslashes doubled, line breaks escaped.
std::string entry_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string autostart_desktop_entry(const std::string& name, const std::string& program,
                                    const std::vector<std::string>& args) {
  std::string exec = exec_argument(program);
  for (const auto& arg : args) exec += " " + exec_argument(arg);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + entry_value(name) + "\n"
         "Exec=" + entry_value(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_entry_path(const Environment& env, const std::string& identifier) {
  std::filesystem::path config;
  const auto xdg = env.get("XDG_CONFIG_HOME");
  const auto home = env.get("HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    config = *xdg;
  } else if (home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return {};
  }
  return config / "autostart" / (identifier + ".desktop");
}

XdgAutostart::XdgAutostart(std::filesystem::path file, std::string name, std::string program,
                           std::vector<std::string> args)
    : file_(std::move(file)), name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

Status XdgAutostart::enable() {
  if (file_.empty()) return Failure{std::string(std::strerror(ENOENT))};
  if (Status made = ensure_parent_directory(file_); !made) return made;
  return replace_file(file_, autostart_desktop_entry(name_, program_, args_));
}

Status XdgAutostart::disable() {
  if (file_.empty()) return {};
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return Failure{std::string(std::strerror(errno))};
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  if (file_.empty()) return false;
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Failure{std::string(std::strerror(errno))};
}

}  // namespace kelvaro
