// The page test server: the real page-command dispatcher over a real
// application state in a given data folder, behind the recording shell host,
// served over HTTP on 127.0.0.1 so a browser can run the embedded page.
//
//   kelvaro_page_server [--port N] [--ws-port N] [--no-setup] <data folder>
//
// --port: the HTTP port (default: any free one); --ws-port: the agent's
// own WebSocket server, started by setup, on 127.0.0.1 (default 8711);
// --no-setup: the shell's setup does not run (no tray, no server task).
//
//   GET  /index.html, /assets/...  the embedded asset table (the shell's lookup)
//   POST /invoke  {"cmd":..., "args":{...}}   -> {"ok":true,"value":<reply>}
//                 or {"ok":false,"error":"<text>"}; "bytes":true in place of
//                 "args" stands for a raw byte payload; optional "window" and
//                 "origin" (default "main" and the page's own origin)
//   POST /tray    {"item":"settings"}  a tray menu click
//   GET  /events  server-sent events, one per emitted event:
//                 data: {"event":"<name>","payload":<payload JSON>}
//
// Prints "listening <port>" once ready. Discovery uses a recording responder
// and no network interfaces, the adapters are silent mocks, and the agent's
// own server (started by setup or "start_server") listens on 127.0.0.1 only,
// and HTTPS goes to a closed loopback port, so nothing leaves the machine. A
// tray click with --no-setup finds no tray.

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/embedded_assets.h"
#include "config/app_config.h"
#include "platform/mdns/recording_responder.h"
#include "server/asio.h"
#include "shell/shell.h"
#include "shell/testing/recording_host.h"

#include <boost/beast/http.hpp>

namespace kelvaro {
namespace {

namespace http = beast::http;

constexpr std::size_t kBodyLimit = 1 << 20;

// Fans emitted events out to every open /events stream.
class EventHub {
 public:
  struct Stream {
    std::deque<std::string> lines;
    bool closed = false;
  };

  std::shared_ptr<Stream> subscribe() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }

  void unsubscribe(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
  }

  void publish(const RecordingShellHost::Event& event) {
    std::string line = "data: {\"event\":";
    line += nlohmann::json(event.name).dump();
    line += ",\"payload\":";
    line += event.payload;
    line += "}\n\n";
    {
      std::lock_guard lock(mutex_);
      for (const auto& stream : streams_) stream->lines.push_back(line);
    }
    changed_.notify_all();
  }

  // The next line of the stream, or nothing after `wait` (a keep-alive is due).
  std::optional<std::string> next(const std::shared_ptr<Stream>& stream, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !stream->lines.empty(); });
    if (stream->lines.empty()) return std::nullopt;
    std::string line = std::move(stream->lines.front());
    stream->lines.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

struct Server {
  RecordingShellHost& host;
  EventHub& events;
  // Synchronous commands run one at a time, as on the shell's main thread.
  std::mutex main_thread;
};

std::string json_body(bool ok, const std::string& member, const std::string& value_json) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"" + member + "\":" + value_json + "}";
}

// Runs one invocation and waits for its one reply.
std::string invoke(Server& server, const std::string& body) {
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return json_body(false, "error", nlohmann::json("request must be {\"cmd\": <name>, \"args\": {...}}").dump());
  }
  PageInvocation invocation;
  invocation.command = request["cmd"].get<std::string>();
  if (request.value("bytes", false) != true) {
    invocation.args_json = request.contains("args") ? request["args"].dump() : "{}";
  }
  invocation.window_label = request.value("window", std::string(kMainWindowLabel));
  invocation.origin = request.value("origin", std::string(kPageOrigin));
  auto reply = std::make_shared<std::promise<PageReply>>();
  auto answer = reply->get_future();
  invocation.reply = [reply](PageReply value) { reply->set_value(std::move(value)); };
  {
    std::lock_guard lock(server.main_thread);
    handle_page_invocation(server.host, std::move(invocation));
  }
  const PageReply value = answer.get();
  if (value.ok) return json_body(true, "value", value.json);
  return json_body(false, "error", nlohmann::json(value.error).dump());
}

http::response<http::string_body> respond(const http::request<http::string_body>& request,
                                          http::status status, std::string_view type, std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

void stream_events(Server& server, tcp::socket& socket) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: ready\n\n";
  boost::system::error_code error;
  net::write(socket, net::buffer(head), error);
  const auto stream = server.events.subscribe();
  while (!error) {
    // A comment every few seconds finds a reader that has gone away.
    const std::string line = server.events.next(stream, std::chrono::seconds(5)).value_or(": ping\n\n");
    net::write(socket, net::buffer(line), error);
  }
  server.events.unsubscribe(stream);
}

void serve_connection(Server& server, tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, error);
    if (error) return;
    const auto& request = parser.get();
    std::string target(request.target());
    target = target.substr(0, target.find('?'));

    http::response<http::string_body> response;
    if (request.method() == http::verb::post && target == "/invoke") {
      response = respond(request, http::status::ok, "application/json", invoke(server, request.body()));
    } else if (request.method() == http::verb::post && target == "/tray") {
      const auto body = nlohmann::json::parse(request.body(), nullptr, false);
      const bool clicked = body.is_object() && body.contains("item") && body["item"].is_string() &&
                           server.host.click_tray_item(body["item"].get<std::string>());
      response = respond(request, clicked ? http::status::ok : http::status::bad_request,
                         "application/json", json_body(clicked, "tray", clicked ? "true" : "false"));
    } else if (request.method() == http::verb::get && target == "/events") {
      stream_events(server, socket);
      return;
    } else if (request.method() == http::verb::get) {
      if (auto asset = lookup_asset(embedded_asset_table(), target)) {
        response = respond(request, http::status::ok, asset->content_type, std::move(asset->bytes));
      } else {
        response = respond(request, http::status::not_found, "text/plain", "no such page file");
      }
    } else {
      response = respond(request, http::status::method_not_allowed, "text/plain", "not allowed");
    }
    http::write(socket, response, error);
    if (error || !response.keep_alive()) return;
  }
}

int run(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  unsigned short port = 0;
  unsigned short server_port = kServerPort;
  bool run_setup = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::stoi(argv[++i]));
    } else if (arg == "--ws-port" && i + 1 < argc) {
      server_port = static_cast<unsigned short>(std::stoi(argv[++i]));
    } else if (arg == "--no-setup") {
      run_setup = false;
    } else if (!arg.starts_with("--") && !data_dir) {
      data_dir = arg;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (!data_dir) {
    std::cerr << "usage: kelvaro_page_server [--port N] [--ws-port N] [--no-setup] <data folder>\n";
    return 2;
  }

  // The start-up update check (and the page's update commands) reach for the
  // release feed; an HTTPS proxy on a closed loopback port makes them fail at
  // once, before any name of the feed is looked up off the machine.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  RecordingMdnsFactory mdns;
  AppStateOptions options = isolated_state_options(mdns);
  options.data_dir = *data_dir;
  AppState state = AppState::create(options);
  state.server.bind_address = BindAddress{{127, 0, 0, 1}, server_port};

  RecordingShellHost host(std::move(state));
  EventHub events;
  host.on_emit([&events](const RecordingShellHost::Event& event) { events.publish(event); });
  if (run_setup) {
    if (Status done = setup(host); !done) {
      std::cerr << "setup failed: " << done.error() << "\n";
      return 1;
    }
  }

  Server server{host, events, {}};
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread([&server, socket = std::move(socket)]() mutable {
      try {
        serve_connection(server, std::move(socket));
      } catch (const std::exception& error) {
        std::cerr << "connection: " << error.what() << "\n";
      }
    }).detach();
  }
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) { return kelvaro::run(argc, argv); }
