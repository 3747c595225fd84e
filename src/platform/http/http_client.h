#pragma once

// HTTPS requests for the updater. Only HTTPS is ever spoken: plain HTTP, in a
// request or in a redirect, is refused; the peer's certificate and host name
// are always verified against the system's certificate authorities.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvaro {

// Takes the body of a 2xx response chunk by chunk instead of the response;
// a failure stops the transfer with that text.
using HttpBodySink = std::function<Status(std::string_view chunk)>;

struct HttpRequest {
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // A larger body fails the request.
  std::uint64_t max_body_bytes = 0;
  // The whole exchange; zero: only the connect and stall time-outs apply.
  std::chrono::seconds total_timeout{0};
  // When set, the body goes here as it arrives and is not kept.
  HttpBodySink sink;
  // When set and raised, the transfer stops within about a second.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  // The body of a 2xx response without a sink; other bodies are not kept.
  std::string body;
};

// Called for every received chunk of a 2xx body, before the chunk is kept,
// with its length and the total announced by a valid Content-Length.
using HttpChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET, following up to five HTTPS redirects. An error is the transfer's
  // failure (connection, TLS, protocol, time-out, size, cancel, sink); an
  // HTTP status of any kind is a response. Its sockets are close-on-exec.
  virtual Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) = 0;
};

// The libcurl client.
//
// A transfer slower than one byte per second for a minute has stalled and
// fails, whatever its overall time limit.
std::shared_ptr<HttpClient> https_client();

// "Not Found" for 404, and so on; the empty text for codes without one.
std::string_view http_reason_phrase(long status);

// The error text of a transfer stopped through `HttpRequest::cancel`.
inline constexpr std::string_view kTransferCancelled =
    "the transfer was stopped: the agent is ending";

}  // namespace kelvaro
