#pragma once

// The text form of desktop entries (the menu entry, the autostart entry):
// the escaping of string values and of Exec command lines, and pointing an
// installed entry at the program it belongs to.

#include <string>
#include <string_view>

namespace kelvaro {

// One argument of an Exec line: quoted when it holds anything but plain
// characters, with the quoting rules of the desktop-entry format.
std::string desktop_exec_argument(std::string_view arg);

// A string value of a desktop entry: backslashes doubled, line breaks escaped.
std::string desktop_entry_value(std::string_view text);

// The entry `text` with every Exec and TryExec whose program is an absolute
// path ending in `program_entry` ("/bin/kelvaro": the program of a package,
// whatever prefix the package was laid out for) naming `program` instead.
// Other lines, and the arguments after the program, are kept as they are.
std::string point_desktop_entry_at(std::string_view text, std::string_view program_entry,
                                   const std::string& program);

}  // namespace kelvaro
