#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "native/adapter.h"
#include "platform/input/input_injector.h"

namespace kelvaro {

// Parses the key names (trimmed, ASCII lower-cased) into modifiers and one
// main key, then sends the modifiers down in order, the main key down and up,
// and the modifiers up in reverse order, one event per send. Nothing is sent
// when a name is unknown or no main key is given.
AdapterOutcome send_key_chord(InputInjector& injector, const std::vector<std::string>& keys);

// The chord of a media command from the "windows" table.
AdapterOutcome native_media_command(InputInjector& injector, std::string_view command);

// The chord of a browser action from the "windows" table.
AdapterOutcome native_browser_action(InputInjector& injector, std::string_view action);

}  // namespace kelvaro
