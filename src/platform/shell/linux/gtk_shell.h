#pragma once

// The desktop shell on Linux: a GTK 3 main loop with one WebKitGTK window
// per configured window, the page served from our own URI scheme, the page
// channel, an AppIndicator tray, the XDG autostart entry and the
// single-instance socket of the data folder's agent. No GTK or WebKit header
// is included here.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell_host.h"
#include "util/result.h"

namespace kelvaro {

// One file of the page as the asset lookup answers it.
struct PageAsset {
  std::string content_type;
  std::string body;
};
// Answers a request path ("/index.html", "/assets/x.js") with the file to
// serve, or nothing.
using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// The window the shell creates when its loop starts.
struct ShellWindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // path under the page origin
  double width = 800;               // inner size, logical pixels
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool focus = true;
};

// What the shell reads from the application configuration.
struct ShellConfig {
  // Names the single-instance folder, the autostart entry and the web data folder.
  std::string identifier;
  std::string product_name;
  // The page origin is SCHEME://HOST.
  std::string page_scheme;
  std::string page_host = "localhost";
  std::vector<ShellWindowConfig> windows;
  // The window and tray icon as PNG bytes; empty for none.
  std::string icon_png;
  AssetLookup assets;
};

using SecondInstanceHandler =
    std::function<void(ShellHost& app, const std::vector<std::string>& args, const std::string& cwd)>;
using WindowEventHandler = std::function<void(ShellHost& app, ShellWindow& window, WindowEvent& event)>;
using SetupHook = std::function<Status(ShellHost& app)>;
using PageCommandHandler = std::function<void(ShellHost& app, PageInvocation invocation)>;

// Collects what the program registers, then runs the shell. Registration
// only records; nothing is created before `run`.
class GtkShellBuilder {
 public:
  GtkShellBuilder();
  ~GtkShellBuilder();
  GtkShellBuilder(const GtkShellBuilder&) = delete;
  GtkShellBuilder& operator=(const GtkShellBuilder&) = delete;

  // Single instance: one agent runs per holder of the lock file that
  // `lock_file` gives (the data folder's lock; when it gives none, a lock in
  // the private instance folder). `run` calls it once the display is known
  // to open, before anything else touches the data folder. A later launch
  // hands its arguments and working directory to the holder, which calls
  // `handler` on its main loop.
  GtkShellBuilder& single_instance(SecondInstanceHandler handler,
                                   std::function<std::optional<std::filesystem::path>()> lock_file = {});
  // Autostart: the entry starts the program's executable with `args`.
  GtkShellBuilder& autostart(std::vector<std::string> args);
  // Called when `run` has handed over to the running agent, with its process id.
  GtkShellBuilder& on_handed_over(std::function<void(std::optional<long> pid)> hook);
  // The one managed state, built by `make` once this launch is the running
  // agent (a launch that hands over builds none); a second registration is
  // a programming error.
  GtkShellBuilder& manage(std::function<AppState()> make);
  GtkShellBuilder& on_window_event(WindowEventHandler handler);
  GtkShellBuilder& setup(SetupHook hook);
  GtkShellBuilder& invoke_handler(PageCommandHandler handler);
  // Called once with the managed state when the loop has ended (quit,
  // signal, restart), before the run time stops and before a restart starts
  // the program again.
  GtkShellBuilder& on_stop(std::function<void(const AppState&)> hook);

  // Starts the shell: checks that the X display opens (and closes it again),
  // then asks for the lock file and settles the single instance (a launch
  // that finds the lock held hands over and gets status 0 back), builds the
  // managed state, starts GTK on the display, creates the windows, calls the
  // setup hook once, then runs the loop until exit. The result is the exit
  // status, or the shell's error when it could not start (no display, a
  // running agent that does not answer, setup failed). `argv` is kept for a
  // restart.
  Result<int> run(ShellConfig config, int argc, char** argv);

 private:
  struct Registrations;
  std::unique_ptr<Registrations> registrations_;
};

}  // namespace kelvaro
