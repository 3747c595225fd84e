#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell_host.h"
#include "shell/arguments.h"
#include "util/result.h"

namespace kelvaro {

class AppState;

// A command's outcome: the reply value as compact JSON text, or the error text.
using CommandReply = Result<std::string>;

using CommandBody = CommandReply (*)(ShellHost& app, const AppState& state, const CommandArgs& args);

// Where a page command's body runs.
enum class CommandThread {
  main,     // on the caller, the main thread, answering before the call returns
  runtime,  // as a task on the async run time
  update,   // as a task on the update thread (updates/worker.h)
};

struct PageCommand {
  std::string_view name;
  CommandThread thread = CommandThread::main;
  CommandBody body = nullptr;
};

// The 28 page commands in the order of the page's interface table.
std::span<const PageCommand> page_commands();
// Exact, case-sensitive match; null for any other name.
const PageCommand* find_page_command(std::string_view name);

}  // namespace kelvaro
