// The page-to-native channel: the permission check, the agent's dispatcher
// and the one reply every invocation gets.

#include <exception>
#include <memory>

#include "app_state/app_state.h"
#include "config/app_config.h"
#include "config/permissions.h"
#include "json/compact_writer.h"
#include "server/asio.h"
#include "server/runtime.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace kelvaro {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

PageReply error_reply(std::string text) { return PageReply{false, {}, std::move(text)}; }

// Reads the arguments and runs the body. A service that finds its lock
// poisoned throws; the page gets that text instead of a call that never ends.
PageReply run_command(const PageCommand& command, ShellHost& app, const PageInvocation& invocation) {
  try {
    const CommandArgs args(command.name, invocation.args_json);
    CommandReply reply = command.body(app, app.state(), args);
    if (!reply) return error_reply(reply.error());
    return PageReply{true, std::move(*reply), {}};
  } catch (const std::exception& error) {
    return error_reply(error.what());
  }
}

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string text(before);
  text.append(name).append(after);
  return text;
}

// The shell's own commands that the permission set grants and this shell
// answers; any other granted name is one it does not provide.
std::optional<std::string> builtin_reply(std::string_view command) {
  const AppIdentity& identity = app_identity();
  std::string out;
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") return "null";
  if (command == "plugin:app|name") json::append_compact_string(out, identity.product_name);
  if (command == "plugin:app|version") json::append_compact_string(out, identity.version);
  if (command == "plugin:app|identifier") json::append_compact_string(out, identity.identifier);
  if (command == "plugin:window|title") json::append_compact_string(out, main_window_config().title);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool invoke_handler(ShellHost& app, PageInvocation& invocation) {
  const PageCommand* command = find_page_command(invocation.command);
  if (command == nullptr) return false;
  if (command->thread == CommandThread::main) {
    invocation.reply(run_command(*command, app, invocation));
    return true;
  }
  // The task owns the invocation and replies once the body has finished.
  auto task = std::make_shared<PageInvocation>(std::move(invocation));
  auto run = [&app, command, task] { task->reply(run_command(*command, app, *task)); };
  if (command->thread == CommandThread::update) {
    app.state().update_worker->post(std::move(run));
  } else {
    net::post(app.runtime().io_context(), std::move(run));
  }
  return true;
}

void handle_page_invocation(ShellHost& app, PageInvocation invocation) {
  const bool local = invocation.origin == kPageOrigin;
  const std::string& name = invocation.command;
  if (name.starts_with(kPluginPrefix)) {
    if (!app_permissions().allows(name, invocation.window_label, local)) {
      invocation.reply(error_reply(with_name("Command ", name, " not allowed by ACL")));
      return;
    }
    if (auto reply = builtin_reply(name)) {
      invocation.reply(PageReply{true, std::move(*reply), {}});
    } else {
      invocation.reply(error_reply(with_name("Command ", name, " not found")));
    }
    return;
  }
  // The agent's commands answer only the page's own origin in the window "main".
  if (!local || invocation.window_label != kMainWindowLabel) {
    invocation.reply(error_reply(with_name("Command ", name, " not allowed by ACL")));
    return;
  }
  if (!invoke_handler(app, invocation)) {
    invocation.reply(error_reply(with_name("Command ", name, " not found")));
  }
}

}  // namespace kelvaro
