/*
 * Composes the text and path of an autostart file and lets XdgAutostart write, remove or look for
 * it. The file's presence is the whole state: its contents are not read back. An empty path,
 * meaning that no configuration folder was found, makes enable fail, while disable succeeds and
 * is_enabled says false.
 */
#include "platform/shell/linux/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/errno_text.h"
#include "platform/files/file_io.h"
#include "platform/install/desktop_entry.h"

namespace kelvaro {

std::string autostart_desktop_entry(const std::string& name, const std::string& program,
                                    const std::vector<std::string>& args) {
  std::string exec = desktop_exec_argument(program);
  // Each word goes through the argument step alone, before the joining spaces are added; the
  // finished line then goes through the value step once.
  for (const auto& arg : args) exec += " " + desktop_exec_argument(arg);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + desktop_entry_value(name) + "\n"
         "Exec=" + desktop_entry_value(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_entry_path(const Environment& env, const std::string& identifier) {
  std::filesystem::path config;
  const auto xdg = env.get("XDG_CONFIG_HOME");
  const auto home = env.get("HOME");
  // A relative value is passed over: "conf" with HOME "/home/u" gives "/home/u/.config".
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
  if (file_.empty()) return Failure{errno_text(ENOENT)};
  if (Status made = ensure_parent_directory(file_); !made) return made;
  return replace_file(file_, autostart_desktop_entry(name_, program_, args_));
}

Status XdgAutostart::disable() {
  if (file_.empty()) return {};
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return Failure{errno_text(errno)};
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  if (file_.empty()) return false;
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) return true;
  // With either error the entry cannot exist; others, such as EACCES, leave the question open and
  // are returned as failures.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Failure{errno_text(errno)};
}

}  // namespace kelvaro
