/*
 * Performs HTTPS GET requests with libcurl, using a new easy handle for each call. get() sets the
 * options and runs the transfer on the calling thread, while libcurl calls back for body bytes,
 * progress and new sockets. on_data leaves its findings in a Transfer on get()'s stack, and get()
 * reads them afterwards to choose between an error text and a response.
 */
#include <curl/curl.h>
#include <fcntl.h>

#include <limits>
#include <mutex>

#include "platform/http/http_client.h"
#include "platform/process/descriptors.h"

namespace kelvaro {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte per second for a minute has stalled.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

// The pointers borrow get()'s arguments and its handle, so a Transfer must not outlive that call.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpChunkCallback* on_chunk = nullptr;
  std::optional<std::uint64_t> total;
  bool checked_status = false;
  bool keep = false;
  bool too_large = false;
  // Stays at or below max_body_bytes, so the subtraction in on_data cannot wrap. With a limit of
  // 100 and 90 received, 10 more bytes pass and 11 stop the transfer.
  std::uint64_t received = 0;
  std::string body;
  std::string sink_error;
};

// Returning the full length accepts the chunk. CURL_WRITEFUNC_ERROR ends the transfer, with the
// cause left in too_large or sink_error for get().
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.checked_status) {
    // The status line and headers are complete once the body starts.
    transfer.checked_status = true;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.keep = status >= 200 && status <= 299;
    // libcurl reports -1 for an unknown size, which leaves the total empty.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      transfer.total = static_cast<std::uint64_t>(announced);
    }
  }
  // Claiming the whole chunk lets the transfer end normally, so a 404 comes back as a response and
  // not as a failed transfer.
  if (!transfer.keep) return length;
  // Counted here too: a chunked body has no announced size for libcurl's cap.
  if (length > transfer.request->max_body_bytes - transfer.received) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += length;
  if (*transfer.on_chunk) (*transfer.on_chunk)(length, transfer.total);
  if (transfer.request->sink) {
    if (auto taken = transfer.request->sink(std::string_view(data, length)); !taken) {
      transfer.sink_error = taken.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    transfer.body.append(data, length);
  }
  return length;
}

// Called at least once a second while the transfer runs, also while it
// connects or waits for bytes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Null means that the request cannot be cancelled. A nonzero return makes libcurl stop with
  // CURLE_ABORTED_BY_CALLBACK.
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

// No descriptor of a transfer survives an exec of the program (the restart)
// or reaches a program the agent starts: the connection's socket, and the
// wake-up socket pair libcurl opens for the transfer without close-on-exec
// (it exists by the time the connection's socket is made).
int on_socket(void*, curl_socket_t socket, curlsocktype) {
  // F_SETFD replaces the whole flag set, so the present flags are read first and kept.
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return CURL_SOCKOPT_ERROR;
  mark_descriptors_close_on_exec();
  return CURL_SOCKOPT_OK;
}

class CurlClient final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) override {
    // libcurl's global set-up must be complete before the first handle is used; call_once makes
    // concurrent first callers wait for it.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Failure{std::string("could not start an HTTPS transfer")};
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());

    Transfer transfer;
    transfer.curl = curl;
    transfer.request = &request;
    transfer.on_chunk = &on_chunk;
    // libcurl writes here during the transfer; an empty text afterwards means it had no detail to
    // add.
    char detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Keeps libcurl from using signals for time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
    // curl_off_t is signed, so a larger unsigned limit is clamped to its maximum and does not turn
    // negative.
    const auto limit = request.max_body_bytes > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())
                           ? std::numeric_limits<curl_off_t>::max()
                           : static_cast<curl_off_t>(request.max_body_bytes);
    // Lets libcurl refuse an announced oversized body early. It takes 0 as no cap, so a limit of 0
    // is enforced by on_data alone.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, limit);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    // Progress calls are off by default; without this line on_progress would not run and cancel
    // would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The status has to be read before the handle goes. The header list is freed last because the
    // handle refers to it without a copy.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    // The recorded causes are looked at before the general code, since an oversized chunk and a
    // failing sink both end as the same write error.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return Failure{"response body is larger than " + std::to_string(request.max_body_bytes) + " bytes"};
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return Failure{std::string(kTransferCancelled)};
    if (!transfer.sink_error.empty()) return Failure{std::move(transfer.sink_error)};
    if (code != CURLE_OK) {
      std::string text = curl_easy_strerror(code);
      if (detail[0] != '\0') text += std::string(": ") + detail;
      return Failure{std::move(text)};
    }
    HttpResponse response;
    response.status = status;
    if (status >= 200 && status <= 299 && !request.sink) response.body = std::move(transfer.body);
    return response;
  }
};

}  // namespace

// The client has no data members, so one instance can serve all callers. It is built on first use,
// which the language makes safe between threads.
std::shared_ptr<HttpClient> https_client() {
  static const auto client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace kelvaro
