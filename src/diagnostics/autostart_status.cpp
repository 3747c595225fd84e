/*
 * Writes the autostart state as a two-member JSON object, either into a sink it is handed or as
 * compact text appended to a string.
 */
#include "diagnostics/autostart_status.h"

#include "diagnostics/json_forms.h"

namespace kelvaro {

void AutostartStatus::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("enabled", enabled);
  out.member("errorMessage", error_message);
  out.end_object();
}

void write_autostart_status_compact(std::string& out, std::string_view key,
                                    const AutostartStatus& status) {
  JsonTextWriter writer(JsonTextWriter::Style::compact, 64);
  // The key goes out with no object open, so neither braces nor a comma are written; the caller's
  // text must supply both.
  writer.key(key);
  status.write(writer);
  out += writer.text();
}

}  // namespace kelvaro
