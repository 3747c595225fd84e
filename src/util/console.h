#pragma once

#include <string_view>

namespace kelvaro {

enum class ConsoleStream { out, err };

// Writes one console line in as few write calls as the system allows (one for
// any line a pipe or terminal takes whole), so lines of different threads never
// interleave. Without a console, or with a closed one, the line is lost.
void write_console(ConsoleStream stream, std::string_view line);

}  // namespace kelvaro
