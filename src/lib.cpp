#include "lib.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app_state/app_state.h"
#include "assets/embedded_assets.h"
#include "config/app_config.h"
#include "pairing/data_dir.h"
#include "platform/files/errno_text.h"
#include "platform/files/file_io.h"
#include "platform/process/descriptors.h"
#include "platform/shell/linux/gtk_shell.h"
#include "platform/shell/linux/single_instance.h"
#include "shell/shell.h"
#include "updates/worker.h"

namespace kelvaro {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What the configuration thread hands back.
struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(create_app_context(embedded_asset_table()));
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The application context, built on a thread with an 8 MiB stack; every
// failure here ends the process with status 101.
AppContext create_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &build_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 os_error_text(error).c_str());
    std::exit(101);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", job.failure.c_str());
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The part of the configuration the window shell reads.
ShellConfig shell_config(const AppContext& context) {
  ShellConfig config;
  config.identifier = context.config.identity.identifier;
  config.product_name = context.config.identity.product_name;
  config.page_scheme = std::string(kPageScheme);
  config.page_host = std::string(kPageHost);
  for (const WindowConfig& window : context.config.windows) {
    ShellWindowConfig shell_window;
    shell_window.label = window.label;
    shell_window.title = window.title;
    shell_window.page = window.page;
    shell_window.width = window.width;
    shell_window.height = window.height;
    shell_window.min_width = window.min_width;
    shell_window.min_height = window.min_height;
    shell_window.resizable = window.resizable;
    shell_window.maximizable = window.maximizable;
    shell_window.visible = window.visible;
    shell_window.focus = window.focus;
    config.windows.push_back(std::move(shell_window));
  }
  config.icon_png = std::string(context.default_window_icon_png);
  const EmbeddedAssetTable* table = context.assets.get();
  config.assets = [table](std::string_view path) -> std::optional<PageAsset> {
    auto found = lookup_asset(*table, path);
    if (!found) return std::nullopt;
    return PageAsset{std::string(found->content_type), std::move(found->bytes)};
  };
  return config;
}

// The data folder has one owner: the holder of the lock in it, taken before
// any file there is read or written and held until the process ends (or
// execs a restart). Here the folder is made and its lock tried once and let
// go again: the lock file's path when it can be locked (the single instance
// then takes it and keeps it), else nothing, and the agent runs on, one per
// instance folder (the folder cannot be made ours, or its file system has no
// locks), its stores reporting what fails.
std::optional<std::filesystem::path> lock_file_if_lockable(const std::filesystem::path& lock_file) {
  const auto not_locked = [&](const std::string& reason) {
    std::fprintf(stderr, "[kelvaro][system][warn] The data folder %s could not be locked: %s\n",
                 lock_file.parent_path().c_str(), reason.c_str());
  };
  if (Status folder = ensure_parent_directory(lock_file); !folder) {
    not_locked(folder.error());
    return std::nullopt;
  }
  if (Result<LockFile> tried = LockFile::take(lock_file); !tried) {
    not_locked(tried.error());
    return std::nullopt;
  }
  return lock_file;
}

// What a launch that handed over says on standard output.
void say_handed_over(std::optional<long> pid) {
  if (pid) {
    std::printf("Kelvaro already runs as process %ld; its window was brought forward.\n", *pid);
  } else {
    std::puts("Kelvaro already runs; its window was brought forward.");
  }
}

}  // namespace

int run(int argc, char** argv) {
  // A closed console or a phone that hung up must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t descriptor_limit = raise_descriptor_limit();
  try {
    GtkShellBuilder shell;
    // A later launch on the same data folder hands over to this one and ends.
    const std::filesystem::path data_folder = app_data_dir(*process_environment());
    // Asked for once the display opens: a start without one touches nothing there.
    shell.single_instance(&on_second_instance,
                          [data_folder] { return lock_file_if_lockable(data_folder / kDataFolderLockName); });
    // The autostart entry starts the program with no arguments at all.
    shell.autostart({});
    shell.on_handed_over(&say_handed_over);
    // The updater reads its feed and key from the configuration when asked.
    shell.manage([descriptor_limit, data_folder] {
      AppStateOptions options;
      options.data_dir = data_folder;
      options.descriptor_limit = descriptor_limit;
      return AppState::create(options);
    });
    shell.on_window_event(&on_window_event);
    shell.setup(&setup);
    shell.invoke_handler(&handle_page_invocation);
    // A check or download in progress must not hold the end of the program.
    shell.on_stop([](const AppState& state) { state.update_worker->stop(); });

    const AppContext context = create_context_on_own_thread();
    const Result<int> status = shell.run(shell_config(context), argc, argv);
    if (!status) {
      std::fprintf(stderr, "failed to run Kelvaro desktop app: %s\n", status.error().c_str());
      return 101;
    }
    std::fflush(stdout);
    return *status;
  } catch (const std::exception& error) {
    // A fatal stop of the main thread, like the others above: a failing
    // random source gets here (there is no weaker fallback).
    std::fprintf(stderr, "[kelvaro][system][error] %s\n", error.what());
    return 101;
  } catch (...) {
    std::fputs("[kelvaro][system][error] unknown error\n", stderr);
    return 101;
  }
}

}  // namespace kelvaro
