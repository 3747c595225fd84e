#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "native/adapter.h"
#include "native/app_catalog.h"
#include "platform/process/process_launcher.h"
#include "url/url.h"

namespace kelvaro {

// The URL check both adapters run before opening anything: absolute, http or
// https, with a host. Failures are invalid_payload from the adapter "native".
std::variant<Url, AdapterActionError> validate_open_url(std::string_view url);

// Starts the process and forgets it; a start failure becomes native_error with
// the given action and the start error's text.
std::optional<AdapterActionError> spawn_detached(ProcessLauncher& launcher, const ProcessCommand& command,
                                                 std::string_view action);

// Opens the (already serialised) URL in the named installed browser, else in
// the default handler.
AdapterOutcome open_url_windows(const AppCatalog& catalog, ProcessLauncher& launcher,
                                std::optional<std::string_view> browser, std::string_view url);

// Starts an installed application, else an allow-listed one.
AdapterOutcome launch_app_windows(const AppCatalog& catalog, ProcessLauncher& launcher, std::string_view app_id,
                                  std::optional<std::string_view> display_name);

AdapterOutcome lock_workstation(ProcessLauncher& launcher);

// "lock" locks the session; the other known actions are refused.
AdapterOutcome system_action_windows(ProcessLauncher& launcher, std::string_view action);

}  // namespace kelvaro
