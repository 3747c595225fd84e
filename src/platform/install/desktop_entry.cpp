/*
 * Rewrites desktop entries line by line so that their program lines name another executable. A
 * value passes through two layers: string escapes are undone first, then the first argument is
 * parsed with the quoting of Exec lines. Writing goes the other way, quoting the argument before
 * escaping the whole value. Lines that do not match are copied unchanged.
 */
#include "platform/install/desktop_entry.h"

#include <optional>

namespace kelvaro {

namespace {

// A string value with its escapes (\s \n \t \r \\) undone; other backslashes
// are kept, as the format leaves them to the key's own rules.
std::string unescape_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(raw[i]);
    }
  }
  return out;
}

struct Argument {
  std::string text;
  std::size_t end = 0;  // where the command line goes on after it
};

// The first argument of an Exec command line (string escapes already undone).
std::optional<Argument> first_exec_argument(std::string_view line) {
  Argument arg;
  std::size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) {
      // The escaped character is taken as it is, so \" does not end the argument.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      arg.text.push_back(line[i]);
    }
    if (i == line.size()) return std::nullopt;  // no closing quote
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) arg.text.push_back(line[i]);
  }
  // "%%" stands for one "%".
  std::string text;
  for (std::size_t at = 0; at < arg.text.size(); ++at) {
    text.push_back(arg.text[at]);
    if (arg.text[at] == '%' && at + 1 < arg.text.size() && arg.text[at + 1] == '%') ++at;
  }
  arg.text = std::move(text);
  // An index into `line`, not into the shortened text, so the caller can append the rest with its
  // leading space intact.
  arg.end = i;
  return arg;
}

// The path must be longer than the entry: "/usr/bin/kelvaro" matches "/bin/kelvaro", but
// "/bin/kelvaro" itself does not.
bool names_the_program(std::string_view path, std::string_view program_entry) {
  return path.size() > program_entry.size() && path.front() == '/' && path.ends_with(program_entry);
}

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument counts as not plain, since without quotes it would vanish from the command
  // line.
  const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789/._-+,:@=") == std::string::npos;
  std::string out;
  if (!plain) out.push_back('"');
  for (const char c : arg) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    // Doubled even without quotes, because a single % starts a field code: "/opt/a b%" becomes
    // "/opt/a b%%" inside quotes.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (!plain) out.push_back('"');
  return out;
}

std::string desktop_entry_value(std::string_view text) {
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

std::string point_desktop_entry_at(std::string_view text, std::string_view program_entry,
                                   const std::string& program) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further line break, find gives npos and the minimum makes the rest of the text the
    // last line.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    std::string_view key = line.substr(0, line.find('='));
    const std::string_view raw = key.size() < line.size() ? line.substr(key.size() + 1) : std::string_view{};
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::optional<std::string> replaced;
    if (key.size() < line.size() && (key == "Exec" || key == "TryExec")) {
      std::string value = unescape_value(raw);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (key == "TryExec") {
        if (names_the_program(value, program_entry)) replaced = "TryExec=" + desktop_entry_value(program);
      } else if (const auto first = first_exec_argument(value); first && names_the_program(first->text, program_entry)) {
        // The rest of the value was unescaped too, so it is escaped again together with the new
        // program. With the program "/opt/k v/bin/kelvaro", Exec=/usr/bin/kelvaro --tray becomes
        // Exec="/opt/k v/bin/kelvaro" --tray.
        replaced = "Exec=" + desktop_entry_value(desktop_exec_argument(program) + value.substr(first->end));
      }
    }
    out += replaced ? *replaced : std::string(line);
    // A last line without a line break stays without one.
    if (end < text.size()) out.push_back('\n');
    at = end + 1;
  }
  return out;
}

}  // namespace kelvaro
