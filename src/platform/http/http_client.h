#pragma once

// HTTPS requests for the updater. Only HTTPS is ever spoken: plain HTTP, in a
// request or in a redirect, is refused; the peer's certificate and host name
// are always verified against the system's certificate authorities.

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

struct HttpRequest {
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // A larger body fails the request.
  std::uint64_t max_body_bytes = 0;
  // The whole exchange; zero: only the connect and stall time-outs apply.
  std::chrono::seconds total_timeout{0};
};

struct HttpResponse {
  long status = 0;
  // The body of a 2xx response; other responses' bodies are not kept.
  std::string body;
};

// Called for every received chunk of a 2xx body, before the chunk is kept,
// with its length and the total announced by a valid Content-Length.
using HttpChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET, following up to five HTTPS redirects. An error is the transfer's
  // failure (connection, TLS, protocol, time-out, size); an HTTP status of
  // any kind is a response.
  virtual Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) = 0;
};

// The libcurl client.
std::shared_ptr<HttpClient> https_client();

// "Not Found" for 404, and so on; the empty text for codes without one.
std::string_view http_reason_phrase(long status);

}  // namespace kelvaro
