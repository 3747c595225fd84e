#pragma once

#include <string_view>

namespace kelvaro {

enum class ConsoleStream { out, err };

// Writes one console line whole: the write calls of one line (or of a batch of
// lines) hold a lock that every write to either stream takes, so lines of
// different threads never interleave, however long. Without a console, or
// with a closed one, the line is lost.
// While a ConsoleBatch is open on the calling thread the line is gathered
// instead, and written with the batch.
void write_console(ConsoleStream stream, std::string_view line);

// Gathers the console lines that the calling thread writes while it is open
// (one phone frame's lines, say) and writes them when it closes: whole lines,
// in their order, in one write call per run of lines to the same stream. A
// batch opened inside another adds to the outer one.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

 private:
  bool outer_;
};

}  // namespace kelvaro
