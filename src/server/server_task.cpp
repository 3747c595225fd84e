/*
 * Runs the WebSocket listener as one coroutine on the control context. A start claims the starting
 * flag, binds, trades starting for running and then accepts until the accept loop ends, giving
 * each socket a detached coroutine on the socket's own executor. A failed bind and an ended loop
 * both clear the running flag, record the last error and stop discovery. An outer coroutine turns
 * exceptions into a log line and releases the flags if this task had claimed them.
 */
#include "server/server_task.h"

#include <exception>

#include "discovery/lan_address.h"
#include "server/asio.h"
#include "server/connection.h"
#include "server/heap_trim.h"
#include "server/ws_listener.h"

namespace kelvaro {

namespace {

// The number is kept as it is; a category other than Boost's system one is taken as generic.
std::error_code to_std(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return {ec.value(), std::system_category()};
  return {ec.value(), std::generic_category()};
}

// Passing nullopt clears the error an earlier start left behind. The first dereference opens the
// locked cell, the second reaches the optional inside it.
void store_last_error(const ServerContext& context, std::optional<ServerStartError> error) {
  // A poisoned cell is skipped silently; the status then shows no error.
  if (auto cell = context.last_error->write()) **cell = std::move(error);
}

bool discovery_enabled_setting(const ServerContext& context) {
  return context.settings.snapshot().discovery_enabled;
}

// What every connection is served with, the admission gate among it, which
// is sized from the descriptors the agent may hold (raised at start) and says
// so in the log: a flood meets those bounds.
ConnectionOptions connection_options(const ServerContext& context) {
  ConnectionOptions options;
  options.logs = context.logs;
  options.connected_clients = context.connected_clients;
  // One gate serves the whole run: the accept loop is given it directly, and connections get the
  // same one through their options.
  options.admissions =
      AdmissionGate::create(context.logs, AdmissionGate::limits_for(context.host.descriptor_limit));
  const AdmissionGate::Limits limits = options.admissions->limits();
  context.logs.info(LogCategory::websocket,
                    "Connections whose phone is not known yet: past " +
                        std::to_string(limits.capacity) + " waiting, the oldest gives way (" +
                        duration_text(options.give_way_timeout) + " to close its side); at most " +
                        std::to_string(limits.ceiling) + " sockets held for them.");
  return options;
}

// The task body. Returns the failure text it recorded, if any.
net::awaitable<std::optional<std::string>> run_websocket_server(ServerContext context,
                                                                Runtime& runtime, bool& claimed) {
  const LogStore& logs = context.logs;
  if (context.running->load()) {
    logs.info(LogCategory::websocket, "WebSocket server already running.");
    co_return std::nullopt;
  }
  bool expected = false;
  // Two tasks can both have been spawned before either ran. The exchange lets one of them turn
  // false into true; the other finds true and leaves without having changed anything.
  if (!context.starting->compare_exchange_strong(expected, true)) {
    logs.info(LogCategory::websocket, "WebSocket server is already starting.");
    co_return std::nullopt;
  }
  // From here on the starting flag belongs to this task. server_task reads this after an
  // exception, so that a task which claimed nothing does not clear the flags of a server that is
  // still up.
  claimed = true;

  auto executor = co_await net::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const BindAddress& bind = context.bind_address;
  const tcp::endpoint endpoint(net::ip::address_v4(bind.ipv4), bind.port);
  if (const boost::system::error_code ec = bind_listener(acceptor, endpoint)) {
    context.starting->store(false);
    context.running->store(false);
    ServerStartError error = ServerStartError::from_bind_error(to_std(ec), kServerPort);
    store_last_error(context, error);
    context.discovery.stop_with_enabled(discovery_enabled_setting(context));
    logs.error(LogCategory::websocket, error.message + " (" + ec.message() + ")");
    co_return error.message;
  }

  store_last_error(context, std::nullopt);
  // Running is set before starting is cleared, so there is no moment with both false in which
  // another start would pass the checks.
  context.running->store(true);
  context.starting->store(false);
  logs.info(LogCategory::websocket, "WebSocket server listening on " + bind.to_string() +
                                        " (LAN port " + std::to_string(kServerPort) + ").");
  if (std::optional<std::string> warning =
          select_lan_address(context.host.enumerate_interfaces).warning) {
    logs.warn(LogCategory::websocket, *warning);
  }
  if (discovery_enabled_setting(context)) {
    context.discovery.start();
  } else {
    context.discovery.stop_with_enabled(false);
  }

  ConnectionOptions options = connection_options(context);
  options.heap_trim = HeapTrim::create(executor);
  // This coroutine stays suspended here while connections are accepted, which keeps the locals
  // that the two callbacks capture by reference alive. It goes on only once the loop has given up,
  // with the error that ended it.
  const boost::system::error_code failure = co_await accept_connections(
      acceptor, context.logs, options.admissions,
      [&](tcp::socket socket, AdmissionGate::Place pass) {
        // Taken before the socket is moved from: the arguments of co_spawn have no fixed order of
        // evaluation, so asking the socket for its executor among them could come too late.
        auto home = socket.get_executor();
        net::co_spawn(home,
                      serve_client_connection(std::move(socket), std::move(pass),
                                              command_connection_hooks(context), options),
                      net::detached);
      },
      // Each connection is accepted onto a worker thread that serves it
      // alone from then on: every frame is read, handled and answered there.
      [&runtime]() -> net::io_context& { return runtime.connection_context(); });

  context.running->store(false);
  context.discovery.stop_with_enabled(discovery_enabled_setting(context));
  ServerStartError error = ServerStartError::runtime_failed();
  store_last_error(context, error);
  logs.error(LogCategory::websocket, error.message + " (" + failure.message() + ")");
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return error.message;
}

// The context is taken by value because the task outlives the call that spawned it. The runtime is
// held by reference and has to outlive the task.
net::awaitable<void> server_task(ServerContext context, Runtime& runtime) {
  LogStore logs = context.logs;
  bool claimed = false;
  std::optional<std::string> failure;
  bool threw = false;
  try {
    failure = co_await run_websocket_server(context, runtime, claimed);
  } catch (const std::exception& e) {
    failure = e.what();
    threw = true;
  } catch (...) {
    failure = "unknown failure";
    threw = true;
  }
  // Empty when another server was already running or starting: nothing has stopped, so nothing is
  // logged.
  if (!failure) co_return;
  // The listener died with the task: never leave the flags claiming a server
  // that is gone, or no later start could run.
  if (threw && claimed) {
    context.running->store(false);
    context.starting->store(false);
  }
  try {
    logs.error(LogCategory::websocket, "WebSocket server stopped: " + *failure);
  } catch (...) {
  }
}

}  // namespace

void spawn_websocket_server(Runtime& runtime, const ServerContext& context) {
  // Spares a needless task. The flags can change before the task runs, so run_websocket_server
  // checks them again.
  if (context.running->load() || context.starting->load()) return;
  net::co_spawn(runtime.io_context(), server_task(context, runtime), net::detached);
}

ServerStatus start_server(Runtime& runtime, const ServerContext& context) {
  spawn_websocket_server(runtime, context);
  return build_server_status(context, context.pairing);
}

ServerStatus start_mock_server(Runtime& runtime, const ServerContext& context) {
  return start_server(runtime, context);
}

}  // namespace kelvaro
