// Load client for the agent benchmark. It shares no code with the agent: plain
// sockets and its own minimal WebSocket framing (RFC 6455, client side), so the
// figures it takes are the agent's and not those of the agent's own library
// code. Every run also reports the client's own CPU time, which shows whether
// the client or the server bounds a figure.
//
//   ws_client rtt   --port=P --frame=FILE [--warmup=FILE --warmup-replies=N]
//                   [--in-flight=K] [--count=N] [--seconds=S]
//   ws_client fleet --port=P --frames=FILE [--warmup=FILE --warmup-replies=N]
//                   [--phones=N] [--rate=HZ] [--seconds=S]
//   ws_client churn --port=P [--warmup=FILE --warmup-replies=N] [--cycles=N]
//
// --frame holds frames one per line, sent in turn; --frames one frame per line,
// one line per phone (reused round robin); --warmup one frame. The result is one JSON line on standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ws_client: %s\n", what.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) fail(path + " holds no frame");
  return lines;
}

// A client text frame: FIN, opcode 1, masked with a random key.
std::string masked_frame(const std::string& text, std::uint8_t opcode = 0x1) {
  static std::mt19937 random{std::random_device{}()};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = text.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  char key[4];
  for (char& k : key) k = static_cast<char>(random() & 0xff);
  frame.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
  return frame;
}

std::string close_frame() {
  const std::string code{static_cast<char>(0x03), static_cast<char>(0xe8)};  // 1000
  return masked_frame(code, 0x8);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Server frames as they arrive on one connection.
struct Reader {
  std::vector<char> buffer = std::vector<char>(1 << 16);
  std::size_t head = 0;
  std::size_t tail = 0;

  struct Frame {
    std::uint8_t opcode;
    std::string_view payload;
  };

  // The next complete frame in the buffer, if any.
  bool next(Frame& frame) {
    const std::size_t avail = tail - head;
    if (avail < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + head);
    std::size_t header = 2;
    std::uint64_t len = p[1] & 0x7f;
    if (len == 126) {
      if (avail < 4) return false;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
    }
    if (avail < header + len) {
      if (header + len > buffer.size()) buffer.resize(header + len);
      return false;
    }
    frame.opcode = p[0] & 0x0f;
    frame.payload = std::string_view(buffer.data() + head + header, len);
    head += header + len;
    return true;
  }

  // Reads what the socket holds: 1 when bytes came, 0 at the end of the
  // stream, -1 when a non-blocking socket has nothing (or failed; see errno).
  int read_some(int fd) {
    if (head == tail) head = tail = 0;
    if (buffer.size() - tail < 4096) {
      std::memmove(buffer.data(), buffer.data() + head, tail - head);
      tail -= head;
      head = 0;
      if (buffer.size() - tail < 4096) buffer.resize(buffer.size() * 2);
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data() + tail, buffer.size() - tail, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      tail += static_cast<std::size_t>(n);
      return 1;
    }
  }

  // Blocking read: false at the end of the stream or on an error.
  bool fill(int fd) { return read_some(fd) > 0; }
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail(std::string("connect: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Connects and completes the opening handshake; what follows the response
// stays in the reader.
int open_websocket(std::uint16_t port, Reader& reader) {
  const int fd = connect_loopback(port);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  write_all(fd, request.data(), request.size());
  for (;;) {
    const std::string_view seen(reader.buffer.data() + reader.head, reader.tail - reader.head);
    if (const auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
      if (seen.substr(0, 12) != "HTTP/1.1 101") fail("handshake refused: " + std::string(seen));
      reader.head += end + 4;
      return fd;
    }
    if (!reader.fill(fd)) fail("connection closed during the handshake");
  }
}

// Sends the warm-up frame and reads the given number of frames (the agent's
// reply and its one focus event); returns the first reply's text.
std::string warm_up(int fd, Reader& reader, const std::string& warmup, int replies) {
  std::string first;
  if (!warmup.empty()) {
    const std::string frame = masked_frame(warmup);
    write_all(fd, frame.data(), frame.size());
  }
  for (int got = 0; got < replies;) {
    Reader::Frame frame{};
    if (reader.next(frame)) {
      if (got == 0) first = std::string(frame.payload);
      ++got;
      continue;
    }
    if (!reader.fill(fd)) fail("connection closed during the warm-up");
  }
  return first;
}

void close_websocket(int fd, Reader& reader) {
  const std::string frame = close_frame();
  write_all(fd, frame.data(), frame.size());
  // Wait for the server's close frame or the end of the stream.
  for (;;) {
    Reader::Frame got{};
    if (reader.next(got)) {
      if (got.opcode == 0x8) break;
      continue;
    }
    if (!reader.fill(fd)) break;
  }
  ::close(fd);
}

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Options {
  std::map<std::string, std::string> values;

  std::string text(const std::string& key, const std::string& fallback = "") const {
    const auto found = values.find(key);
    return found == values.end() ? fallback : found->second;
  }
  double number(const std::string& key, double fallback) const {
    const auto found = values.find(key);
    return found == values.end() ? fallback : std::stod(found->second);
  }
};

// One connection, a window of frames in flight: each reply lets the next frame
// go, and the frames freed by one read go out in one write. The frames of the
// file (one per line) are sent in turn.
int run_rtt(const Options& options) {
  const auto port = static_cast<std::uint16_t>(options.number("port", 0));
  std::vector<std::string> frames;
  for (const std::string& text : read_lines(options.text("frame"))) frames.push_back(masked_frame(text));
  const std::string warmup =
      options.text("warmup").empty() ? std::string() : read_file(options.text("warmup"));
  const auto warmup_replies = static_cast<int>(options.number("warmup-replies", 0));
  const auto in_flight = static_cast<std::size_t>(options.number("in-flight", 1));
  const auto count = static_cast<std::uint64_t>(options.number("count", 20000));
  const double seconds = options.number("seconds", 3);

  Reader reader;
  const int fd = open_websocket(port, reader);
  const std::string first = warm_up(fd, reader, warmup, warmup_replies);

  std::string burst;
  std::size_t next_frame = 0;
  std::vector<double> samples;
  samples.reserve(count);
  std::deque<std::int64_t> sent;
  std::string first_reply;

  const double cpu_start = thread_cpu_seconds();
  const std::int64_t start = now_ns();
  const std::int64_t stop_sending = start + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t issued = 0;
  auto send_frames = [&](std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, count - issued));
    if (n == 0) return;
    const std::int64_t t = now_ns();
    if (t >= stop_sending) return;
    burst.clear();
    for (std::size_t i = 0; i < n; ++i) {
      burst += frames[next_frame];
      next_frame = (next_frame + 1) % frames.size();
    }
    write_all(fd, burst.data(), burst.size());
    for (std::size_t i = 0; i < n; ++i) sent.push_back(t);
    issued += n;
  };
  send_frames(in_flight);
  std::uint64_t replies = 0;
  while (!sent.empty()) {
    if (!reader.fill(fd)) fail("connection closed during the run");
    const std::int64_t t = now_ns();
    std::size_t freed = 0;
    Reader::Frame got{};
    while (reader.next(got)) {
      if (sent.empty()) fail("a frame arrived that answers nothing");
      samples.push_back(static_cast<double>(t - sent.front()) / 1e3);
      sent.pop_front();
      ++freed;
      if (replies++ == 0) first_reply = std::string(got.payload);
    }
    send_frames(freed);
  }
  const std::int64_t end = now_ns();
  const double cpu = thread_cpu_seconds() - cpu_start;
  close_websocket(fd, reader);

  const double wall = static_cast<double>(end - start) / 1e9;
  std::sort(samples.begin(), samples.end());
  std::printf(
      "{\"replies\":%llu,\"seconds\":%.4f,\"throughput\":%.1f,\"p50_us\":%.2f,\"p99_us\":%.2f,"
      "\"client_cpu_us_per_msg\":%.3f,\"client_cpu_share\":%.3f,\"warmup_reply\":%s,"
      "\"reply\":%s}\n",
      static_cast<unsigned long long>(replies), wall, static_cast<double>(replies) / wall,
      percentile(samples, 0.5), percentile(samples, 0.99),
      replies != 0 ? cpu * 1e6 / static_cast<double>(replies) : 0.0, cpu / wall,
      json_text(first).c_str(), json_text(first_reply).c_str());
  return 0;
}

// Many phones on one thread, each sending at a fixed rate with its own random
// phase; every frame is timed from its write to its reply.
int run_fleet(const Options& options) {
  const auto port = static_cast<std::uint16_t>(options.number("port", 0));
  const std::vector<std::string> texts = read_lines(options.text("frames"));
  const std::string warmup =
      options.text("warmup").empty() ? std::string() : read_file(options.text("warmup"));
  const std::vector<std::string> warmups =
      options.text("warmups").empty() ? std::vector<std::string>{} : read_lines(options.text("warmups"));
  const auto warmup_replies = static_cast<int>(options.number("warmup-replies", 0));
  const auto phones = static_cast<std::size_t>(options.number("phones", 200));
  const double rate = options.number("rate", 60);
  const double seconds = options.number("seconds", 60);
  const double drain_limit = options.number("drain-seconds", 60);
  const auto period = static_cast<std::int64_t>(1e9 / rate);

  struct Phone {
    int fd = -1;
    Reader reader;
    std::string frame;
    std::string pending;  // bytes the socket did not take yet
    std::deque<std::int64_t> sent;
    bool want_out = false;
  };
  std::vector<Phone> fleet(phones);
  const int epoll = ::epoll_create1(0);
  for (std::size_t i = 0; i < phones; ++i) {
    Phone& phone = fleet[i];
    phone.fd = open_websocket(port, phone.reader);
    const std::string& own_warmup = warmups.empty() ? warmup : warmups[i % warmups.size()];
    warm_up(phone.fd, phone.reader, own_warmup, warmup_replies);
    phone.frame = masked_frame(texts[i % texts.size()]);
    ::fcntl(phone.fd, F_SETFL, ::fcntl(phone.fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, phone.fd, &event);
  }
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, 0);
  {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = phones;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &event);
  }

  std::mt19937_64 random{12345};
  using Due = std::pair<std::int64_t, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
  const std::int64_t start = now_ns() + 10'000'000;
  for (std::size_t i = 0; i < phones; ++i)
    schedule.push({start + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(period)), i});
  const std::int64_t stop_sending = start + static_cast<std::int64_t>(seconds * 1e9);

  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(static_cast<double>(phones) * rate * seconds) + 16);
  std::uint64_t sent_total = 0;
  std::uint64_t replies = 0;
  std::size_t max_in_flight = 0;
  std::int64_t last_reply_at = 0;
  std::uint64_t late_sends = 0;

  auto flush = [&](std::size_t i) {
    Phone& phone = fleet[i];
    while (!phone.pending.empty()) {
      const ssize_t n = ::send(phone.fd, phone.pending.data(), phone.pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
      phone.pending.erase(0, static_cast<std::size_t>(n));
    }
    const bool want_out = !phone.pending.empty();
    if (want_out != phone.want_out) {
      epoll_event event{};
      event.events = EPOLLIN | (want_out ? EPOLLOUT : 0U);
      event.data.u64 = i;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, phone.fd, &event);
      phone.want_out = want_out;
    }
  };

  const double cpu_start = thread_cpu_seconds();
  std::vector<epoll_event> events(phones + 1);
  std::int64_t drain_deadline = 0;
  for (;;) {
    std::int64_t now = now_ns();
    while (!schedule.empty() && schedule.top().first <= now) {
      const auto [due, i] = schedule.top();
      schedule.pop();
      if (now - due > period) ++late_sends;
      Phone& phone = fleet[i];
      phone.pending += phone.frame;
      phone.sent.push_back(now);
      ++sent_total;
      max_in_flight = std::max(max_in_flight, phone.sent.size());
      flush(i);
      if (due + period < stop_sending) schedule.push({due + period, i});
    }
    if (schedule.empty()) {
      if (drain_deadline == 0) drain_deadline = now + static_cast<std::int64_t>(drain_limit * 1e9);
      if (replies == sent_total || now >= drain_deadline) break;
    }
    itimerspec when{};
    const std::int64_t wake = schedule.empty() ? drain_deadline : schedule.top().first;
    // CLOCK_MONOTONIC and the steady clock share their origin on Linux.
    when.it_value.tv_sec = wake / 1'000'000'000;
    when.it_value.tv_nsec = wake % 1'000'000'000;
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) fail(std::string("epoll_wait: ") + std::strerror(errno));
    now = now_ns();
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
      if (i == phones) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t r = ::read(timer, &expirations, sizeof expirations);
        continue;
      }
      Phone& phone = fleet[i];
      if (events[static_cast<std::size_t>(e)].events & EPOLLOUT) flush(i);
      if (!(events[static_cast<std::size_t>(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      int got_bytes = 0;
      while ((got_bytes = phone.reader.read_some(phone.fd)) > 0) {
      }
      if (got_bytes == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        fail("a phone's connection ended during the run");
      Reader::Frame got{};
      while (phone.reader.next(got)) {
        if (phone.sent.empty()) fail("a frame arrived that answers nothing");
        samples.push_back(static_cast<double>(now - phone.sent.front()) / 1e3);
        phone.sent.pop_front();
        ++replies;
        last_reply_at = now;
      }
    }
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall = static_cast<double>(now_ns() - start) / 1e9;
  for (Phone& phone : fleet) {
    ::fcntl(phone.fd, F_SETFL, ::fcntl(phone.fd, F_GETFL) & ~O_NONBLOCK);
    close_websocket(phone.fd, phone.reader);
  }
  std::sort(samples.begin(), samples.end());
  std::printf(
      "{\"sent\":%llu,\"replies\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
      "\"max_in_flight_per_phone\":%zu,\"drain_ms\":%.1f,\"late_sends\":%llu,"
      "\"client_cpu_share\":%.3f}\n",
      static_cast<unsigned long long>(sent_total), static_cast<unsigned long long>(replies),
      percentile(samples, 0.5), percentile(samples, 0.99), samples.empty() ? 0.0 : samples.back(),
      max_in_flight,
      last_reply_at > stop_sending ? static_cast<double>(last_reply_at - stop_sending) / 1e6 : 0.0,
      static_cast<unsigned long long>(late_sends), cpu / wall);
  return 0;
}

// Opens and closes connections one after another, each with the warm-up
// exchange, as phones coming and going do.
int run_churn(const Options& options) {
  const auto port = static_cast<std::uint16_t>(options.number("port", 0));
  const std::string warmup =
      options.text("warmup").empty() ? std::string() : read_file(options.text("warmup"));
  const auto warmup_replies = static_cast<int>(options.number("warmup-replies", 0));
  const auto cycles = static_cast<int>(options.number("cycles", 1000));
  const std::int64_t start = now_ns();
  for (int i = 0; i < cycles; ++i) {
    Reader reader;
    const int fd = open_websocket(port, reader);
    warm_up(fd, reader, warmup, warmup_replies);
    close_websocket(fd, reader);
  }
  std::printf("{\"cycles\":%d,\"seconds\":%.3f}\n", cycles,
              static_cast<double>(now_ns() - start) / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: ws_client rtt|fleet|churn --key=value ...");
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) fail("bad argument " + arg);
    options.values[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  const std::string mode = argv[1];
  try {
    if (mode == "rtt") return run_rtt(options);
    if (mode == "fleet") return run_fleet(options);
    if (mode == "churn") return run_churn(options);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  fail("unknown mode " + mode);
}
