#pragma once

#include <functional>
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

// Hands an asynchronous command's task to the thread that runs it.
using CommandPoster = void (*)(std::function<void()> task);

struct PageCommand {
  std::string_view name;
  // Runs as a task on the async run time instead of the main thread.
  bool async = false;
  CommandBody body = nullptr;
  // For an asynchronous command that must not run on the run time: where it runs.
  CommandPoster post = nullptr;
};

// The 28 page commands in the order of the page's interface table.
std::span<const PageCommand> page_commands();
// Exact, case-sensitive match; null for any other name.
const PageCommand* find_page_command(std::string_view name);

}  // namespace kelvaro
