/*
 * Starts detached processes for URLs, applications and the session lock, and turns each start
 * result into an adapter outcome. Every start goes through spawn_detached, which reports only
 * whether the process could be started, so a success message says nothing about what the process
 * did afterwards. open_url_windows does not check its URL; callers run validate_open_url first and
 * pass on the serialised form.
 */
#include "native/process_actions.h"

#include <array>

#include "util/text.h"

namespace kelvaro {
namespace {

constexpr std::string_view kNative = "native";

AdapterActionError invalid_url(std::string message) {
  return AdapterActionError(std::string(kNative), "open_url", AdapterErrorCode::invalid_payload, std::move(message));
}

AdapterActionResult started(std::string action, std::string message) {
  return AdapterActionResult(std::string(kNative), std::move(action), std::move(message), false);
}

}  // namespace

std::variant<Url, AdapterActionError> validate_open_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return invalid_url("URL must be absolute.");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return invalid_url("Only http and https URLs are allowed.");
  }
  if (!parsed->has_host()) return invalid_url("URL host is required.");
  return std::move(*parsed);
}

std::optional<AdapterActionError> spawn_detached(ProcessLauncher& launcher, const ProcessCommand& command,
                                                 std::string_view action) {
  StartOutcome outcome = launcher.start_detached(command);
  // An empty outcome means the process started; a filled one holds the start error.
  if (!outcome) return std::nullopt;
  return AdapterActionError(std::string(kNative), std::string(action), AdapterErrorCode::native_error,
                            std::move(outcome->message));
}

AdapterOutcome open_url_windows(const AppCatalog& catalog, ProcessLauncher& launcher,
                                std::optional<std::string_view> browser, std::string_view url) {
  bool opened = false;
  if (browser) {
    // The trimmed, lower-cased name serves only this comparison, so " Chrome " matches; the
    // catalog gets the text as received.
    const std::string name = ascii_lower(trim(*browser));
    if (name == "edge" || name == "chrome" || name == "firefox") {
      if (auto executable = catalog.resolve_installed_app(*browser)) {
        // A browser that fails to start is reported; the default handler is not tried.
        if (auto error = spawn_detached(launcher, {std::move(*executable), {std::string(url)}}, "open_url")) {
          return std::move(*error);
        }
        opened = true;
      }
    }
  }
  // Reached without a browser name, with a name other than these three, or with a browser the
  // catalog cannot resolve. The URL is an argument of its own, after the one naming the handler.
  if (!opened) {
    const ProcessCommand handler{"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
    if (auto error = spawn_detached(launcher, handler, "open_url")) return std::move(*error);
  }
  const std::string named = browser ? std::string(*browser) : std::string("default browser");
  return started("open_url", "Opened URL with " + named + ".");
}

AdapterOutcome launch_app_windows(const AppCatalog& catalog, ProcessLauncher& launcher, std::string_view app_id,
                                  std::optional<std::string_view> display_name) {
  // The catalog is asked first; the allowlist below is consulted only when it finds nothing.
  if (auto executable = catalog.resolve_installed_app(app_id)) {
    if (auto error = spawn_detached(launcher, {std::move(*executable), {}}, "launch_app")) return std::move(*error);
    return started("launch_app", "Launched " + std::string(display_name.value_or("selected app")) + ".");
  }

  const auto allowed = find_allowed_app("windows", app_id);
  if (!allowed) {
    return AdapterActionError(std::string(kNative), "launch_app", AdapterErrorCode::unsupported_action,
                              "App is not in the Kelvaro allowlist: " + std::string(app_id));
  }
  if (allowed->launch_targets.empty()) {
    return AdapterActionError(std::string(kNative), "launch_app", AdapterErrorCode::not_found,
                              "No launch target configured for " + allowed->display_name);
  }
  // The catalog is asked again with the entry's own id, and the first launch target is the
  // fallback. value_or evaluates front() even when the lookup succeeds, so the empty check above
  // must come first.
  std::string program = catalog.resolve_installed_app(allowed->id).value_or(allowed->launch_targets.front());
  if (auto error = spawn_detached(launcher, {std::move(program), {}}, "launch_app")) return std::move(*error);
  const std::string named = display_name ? std::string(*display_name) : allowed->display_name;
  return started("launch_app", "Launched " + named + ".");
}

AdapterOutcome lock_workstation(ProcessLauncher& launcher) {
  if (auto error = spawn_detached(launcher, {"rundll32", {"user32.dll,LockWorkStation"}}, "system_action")) {
    return std::move(*error);
  }
  return started("system_action", "Locked the Windows session.");
}

AdapterOutcome system_action_windows(ProcessLauncher& launcher, std::string_view action) {
  if (action == "lock") return lock_workstation(launcher);
  // These names get their own message but the same error code as an unknown action; neither starts
  // a process.
  static constexpr std::array<std::string_view, 4> kRefused = {"sleep", "restart", "shutdown", "monitor_off"};
  for (const auto refused : kRefused) {
    if (action == refused) {
      return AdapterActionError(std::string(kNative), "system_action", AdapterErrorCode::unsupported_action,
                                "Not implemented for safety in this milestone.");
    }
  }
  return AdapterActionError(std::string(kNative), "system_action", AdapterErrorCode::unsupported_action,
                            "Unsupported Windows system action: " + std::string(action));
}

}  // namespace kelvaro
