#include "platform/shell/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <filesystem>

#include "app_state/app_state.h"
#include "platform/install/program_install.h"
#include "platform/process/descriptors.h"
#include "platform/process/process_launcher.h"
#include "platform/shell/linux/exec_program.h"
#include "platform/shell/linux/gtk_host.h"
#include "platform/shell/linux/instance_listener.h"
#include "platform/shell/linux/single_instance.h"
#include "platform/shell/linux/xdg_autostart.h"
#include "server/runtime.h"
#include "util/env.h"

namespace kelvaro {

using gtk_shell::GtkHost;

namespace {

// The executable's path as read at start: once an update has renamed a new
// executable over it, /proc/self/exe names the replaced file instead.
std::string program_path() { return current_executable_path().string(); }

}  // namespace

struct GtkShellBuilder::Registrations {
  std::optional<SecondInstanceHandler> second_instance;
  std::function<std::optional<std::filesystem::path>()> lock_file;
  std::function<void(std::optional<long>)> on_handed_over;
  std::optional<std::vector<std::string>> autostart_args;
  std::function<AppState()> make_state;
  WindowEventHandler window_event;
  SetupHook setup;
  PageCommandHandler invoke;
  std::function<void(const AppState&)> on_stop;
};

GtkShellBuilder::GtkShellBuilder() : registrations_(std::make_unique<Registrations>()) {}
GtkShellBuilder::~GtkShellBuilder() = default;

GtkShellBuilder& GtkShellBuilder::single_instance(SecondInstanceHandler handler,
                                                  std::function<std::optional<std::filesystem::path>()> lock_file) {
  registrations_->second_instance = std::move(handler);
  registrations_->lock_file = std::move(lock_file);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::autostart(std::vector<std::string> args) {
  registrations_->autostart_args = std::move(args);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_handed_over(std::function<void(std::optional<long> pid)> hook) {
  registrations_->on_handed_over = std::move(hook);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::manage(std::function<AppState()> make) {
  if (registrations_->make_state) {
    std::fputs("state is already managed: the shell holds one value of each type\n", stderr);
    std::abort();
  }
  registrations_->make_state = std::move(make);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_window_event(WindowEventHandler handler) {
  registrations_->window_event = std::move(handler);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::setup(SetupHook hook) {
  registrations_->setup = std::move(hook);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::invoke_handler(PageCommandHandler handler) {
  registrations_->invoke = std::move(handler);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_stop(std::function<void(const AppState&)> hook) {
  registrations_->on_stop = std::move(hook);
  return *this;
}

namespace {

constexpr guint kDescriptorSweepSeconds = 2;

gboolean on_descriptor_sweep(gpointer) {
  mark_descriptors_close_on_exec();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer host) {
  static_cast<GtkHost*>(host)->exit(0);
  return G_SOURCE_CONTINUE;
}

std::string current_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// The agent's windows and the input it injects need an X display (under
// Wayland, the XWayland that sets DISPLAY). It is opened once and closed
// again before anything touches the data folder, so a start without one
// says which display it tried (GTK would say only "Cannot open display: ")
// and leaves the folder as it was; unlike GTK's start, this draws on no
// random source.
Status x_display_opens(const Environment& environment) {
  const std::string display = environment.get("DISPLAY").value_or("");
  if (display.empty()) {
    const std::string wayland = environment.get("WAYLAND_DISPLAY").value_or("");
    if (!wayland.empty()) {
      return Failure{"no X11 display is set (DISPLAY is not set; WAYLAND_DISPLAY=" + wayland +
                     " is, and Kelvaro needs X11: start it under XWayland, which sets DISPLAY)"};
    }
    return Failure{"no display is set (DISPLAY is not set): start Kelvaro in a graphical session"};
  }
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error == 0) return {};
  const char* why = "no X server there accepted the connection";
  if (error == XCB_CONN_CLOSED_PARSE_ERR) why = "that is not a display name";
  if (error == XCB_CONN_CLOSED_INVALID_SCREEN) why = "the X server has no such screen";
  return Failure{"cannot open the X display \"" + display + "\" named by DISPLAY: " + why};
}

// GTK sees only the program name: the arguments are the program's own (and a
// later launch hands them over unread).
Status open_display(int argc, char** argv) {
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    return Failure{error_text(error, "cannot open display")};
  }
  return {};
}

}  // namespace

Result<int> GtkShellBuilder::run(ShellConfig config, int argc, char** argv) {
  Registrations& reg = *registrations_;
  if (!reg.make_state) {
    std::fputs("no state is managed: the shell needs the application state\n", stderr);
    std::abort();
  }
  std::vector<std::string> original_args(argv, argv + argc);
  const std::string identifier = config.identifier;
  const std::string product_name = config.product_name;

  const auto environment = process_environment();
  if (Status display = x_display_opens(*environment); !display) return Failure{display.error()};

  const auto private_folder = instance_directory(*environment, identifier);
  // Held until `run` returns: the state is built only while it is held.
  std::optional<SingleInstance> instance;
  if (reg.second_instance) {
    std::filesystem::path lock_file;
    if (std::optional<std::filesystem::path> given = reg.lock_file ? reg.lock_file() : std::nullopt) {
      lock_file = std::move(*given);
    } else if (private_folder) {
      lock_file = *private_folder / kInstanceFolderLockName;
    } else {
      return Failure{private_folder.error()};
    }
    Result<SingleInstance> claimed =
        SingleInstance::claim(lock_file, private_folder, HandOver{original_args, current_directory()});
    // A launch that cannot settle with the holder must not run a second
    // agent on the same files.
    if (!claimed) return Failure{claimed.error()};
    if (claimed->role() == SingleInstance::Role::handed_over) {
      if (reg.on_handed_over) reg.on_handed_over(claimed->holder());
      return 0;
    }
    instance.emplace(std::move(*claimed));
  }

  // The state first, then the toolkit: GTK's start draws on the system's
  // random source too, and a failing one must end in the agent's own error.
  const AppState state = reg.make_state();
  if (Status display = open_display(argc, argv); !display) return Failure{display.error()};
  GtkHost host(std::move(config), state, reg.window_event, reg.invoke, original_args);
  if (private_folder) host.set_private_folder(*private_folder);
  // Started from a terminal, Ctrl+C or a polite kill ends the program normally.
  const guint stop_sources[] = {g_unix_signal_add(SIGINT, &on_stop_signal, &host),
                                g_unix_signal_add(SIGTERM, &on_stop_signal, &host)};
  std::optional<InstanceListener> listener;
  guint sweep_source = 0;
  const auto finish = [&] {
    for (const guint source : stop_sources) g_source_remove(source);
    if (sweep_source != 0) g_source_remove(sweep_source);
    listener.reset();
    if (reg.on_stop) reg.on_stop(state);
    host.stop_runtime();
  };

  if (instance) {
    listener.emplace(instance->listen_fd(), [&host, handler = *reg.second_instance](const HandOver& hand_over) {
      handler(host, hand_over.args, hand_over.cwd);
    });
  }

  host.set_autostart(std::make_unique<XdgAutostart>(autostart_entry_path(*environment, identifier), product_name,
                                                    program_path(), reg.autostart_args.value_or(std::vector<std::string>{})));
  host.set_runtime(std::make_unique<Runtime>());
  host.watch_tray_host();
  host.watch_injected_input();
  host.create_windows();
  // Libraries keep descriptors open without close-on-exec: WebKit's script
  // engine its random sources at once, its memory monitor files seconds
  // later. Marked now and then again every few seconds (one system call).
  mark_descriptors_close_on_exec();
  sweep_source = g_timeout_add_seconds(kDescriptorSweepSeconds, &on_descriptor_sweep, nullptr);

  if (reg.setup) {
    if (Status ready = reg.setup(host); !ready) {
      finish();
      return Failure{ready.error()};
    }
  }
  const int status = host.run_loop();
  finish();

  if (host.restart_requested()) {
    // The socket goes now: the new program takes the lock (close-on-exec) and listens again.
    instance.reset();
    const std::string failure = exec_program(program_path(), host.argv());
    std::fprintf(stderr, "restart failed: %s\n", failure.c_str());
  }
  return status;
}

}  // namespace kelvaro
