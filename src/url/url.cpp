/*
 * Parses absolute URLs with the URL Standard's state machine and writes them back in normalised
 * form. parse_url trims and repairs the text, then UrlParser::run walks it byte by byte,
 * collecting the current part in a buffer and storing it in the Url when a delimiter ends it.
 * Hosts go through parse_host, which turns them into a bracketed IPv6 address, a dotted IPv4
 * address, an ASCII domain or an opaque host. Parts are stored already percent-encoded, so path
 * and href only join them. A failure at any stage gives nullopt, not a partial URL.
 */
#include "url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <utility>

#include "util/text.h"

namespace kelvaro {

namespace {

// Lies outside 0 to 255, the range in which input bytes are handed to the states, so no byte can
// be mistaken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return hex_digit_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// special_scheme is built on this list, so a scheme added here also becomes special: it then needs
// a host, and a backslash counts as a slash in it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// The percent-encode sets, each a superset of the one before it. Bytes of
// non-ASCII code points are always encoded, as are C0 controls and DEL.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already present in the input, such as "%41", passes
// through unchanged instead of becoming "%2541".
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// Works on bytes, so a two-byte UTF-8 character becomes two escapes: C3 A9 is written as "%C3%A9".
// The hex digits are upper-case.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// Empty parts are kept and there is at least one part, which is why callers may use back()
// unchecked. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Escaped dots count as dots because the path is never percent-decoded: "%2E" has to act like "."
// here or it would survive as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Accepts both "C:" and "C|"; the path state rewrites the second form to the first, the only one
// that shorten_path protects.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

bool forbidden_host_byte(char c) {
  // The length is given explicitly because the text starts with a NUL byte, at which a plain C
  // string would end.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  // The domain was percent-decoded before this test, so a '%' found now is a literal one and makes
  // the host invalid.
  return forbidden_host_byte(c) || b <= 0x1F || b == '%' || b == 0x7F;
}

// Parses one IPv4 part: decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values beyond 32 bits saturate; they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x10" is 16 and "010" is 8. A bare "0x" leaves no digits and counts as 0, while a bare "0" is
  // too short for either prefix and stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_digit_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Below 2^40 one more digit gives less than 2^44, so 64 bits cannot overflow. Above it the
    // value stops growing, but the loop goes on, so that an invalid later character still fails
    // the part.
    if (value < (std::uint64_t{1} << 40)) {
      value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    }
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t ipv4 = numbers.back();
  // The last number fills all the bytes that the earlier ones leave. In "127.1" there are two
  // numbers, so the last may go up to 2^24 - 1, and the result is 127 << 24 plus 1, which is
  // 127.0.0.1.
  if (ipv4 >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Fills the eight pieces from the left and notes in compress where the pieces after "::" begin;
// once the length is known, those pieces are moved to the right end. The brackets are already
// removed by parse_host.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The increment reserves one zero piece for "::", so it stands for at least one piece.
    // compress is then the index of the first piece after it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 address takes two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A zero followed by another digit is a leading zero, which is not allowed here, so
            // "01" fails while "0" is fine.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: for "192.168" it is first 192, then 192 * 256 + 168,
        // which is 0xC0A8. That is why piece advances after the second and fourth number only.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that does not follow.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "1::2" the pieces are 1, 0, 2 with compress at 2 and piece at 3. That makes one swap, of
    // index 7 with index 2, and leaves 1, six zeros and 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 means a single zero piece is never compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    std::uint16_t piece = address[static_cast<std::size_t>(i)];
    if (ignore_zero && piece == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After the first piece the preceding one has already written its colon, so one more
      // completes "::". At the start both are needed: 1,0,0,0,0,0,0,2 gives "[1::2]" and all zeros
      // give "[::]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      hex.insert(hex.begin(), kHex[piece & 0xF]);
      piece = static_cast<std::uint16_t>(piece >> 4);
    } while (piece != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The URL Standard's domain to ASCII: UTS 46 ToASCII with CheckHyphens,
// UseSTD3ASCIIRules, Transitional_Processing and VerifyDnsLength off and
// CheckBidi and CheckJoiners on. ICU has no switch for the hyphen and length
// checks, so their errors are ignored.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  static constexpr std::uint32_t kIgnoredErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Opened once on first use and shared by later calls. If opening fails, the null pointer stays
  // and each later call returns nullopt.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  const auto length = static_cast<int32_t>(domain.size());
  // Each input byte yields at most a few output bytes; retry once with the size ICU asks for.
  std::string output(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, output.data(),
                                                   static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      output.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    // ICU reports problems with the name itself in info.errors while status still shows success,
    // so both have to be tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    output.resize(static_cast<std::size_t>(written));
    return output;
  }
  return std::nullopt;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool a_label = false;
  for (auto label : split(domain, '.')) a_label = a_label || ascii_lower(label).rfind("xn--", 0) == 0;
  // An ASCII domain without A-labels only needs lower-casing.
  std::optional<std::string> result = ascii && !a_label ? ascii_lower(domain) : uts46_to_ascii(domain);
  if (!result || result->empty()) return std::nullopt;
  // Checked on the result, not the input, because mapping can turn other characters into forbidden
  // ASCII ones.
  for (char c : *result) {
    if (forbidden_domain_byte(c)) return std::nullopt;
  }
  return result;
}

// Host parser; returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Hosts of non-special schemes are neither percent-decoded nor lower-cased, and an empty one is
  // accepted. "1.2.3" stays text here, while in an http URL it becomes 1.2.0.3.
  if (is_opaque) {
    for (char c : input) {
      if (forbidden_host_byte(c)) return std::nullopt;
    }
    return encode(input, EncodeSet::c0_control);
  }
  auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// Holds the state of one parse. run moves the finished Url out, so an object serves for a single
// call.
class UrlParser {
 public:
  explicit UrlParser(std::string input) : input_(std::move(input)) {}

  std::optional<Url> run();

 private:
  // The cast to unsigned char keeps bytes from 0x80 up positive; as negative char values, one of
  // them would equal kEof.
  int at(long i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // The bytes after the current one, for states that need to look ahead. Empty on the last byte
  // and at the end.
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // Parses the buffered host into the URL and empties the buffer.
  bool take_host(std::string& buffer, bool is_opaque) {
    auto host = parse_host(buffer, is_opaque);
    if (!host) return false;
    url_.host_ = std::move(*host);
    buffer.clear();
    return true;
  }
  // At '?' or '#': starts an empty query or fragment and moves to it.
  bool start_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query_ = std::string();
      state = State::query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::string input_;
  long pointer_ = 0;
  Url url_;
};

// Each turn gives one byte to the current state, and the end is passed as kEof so that open parts
// get stored. A state that finds a byte belonging to the next state steps pointer_ back by one,
// and the loop's increment then delivers the same byte again. The buffer is shared by the states,
// so each one empties it before handing over, except where a drive letter is passed on to the
// path.
std::optional<Url> UrlParser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const long length = static_cast<long>(input_.size());

  for (pointer_ = 0;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          return std::nullopt;  // no scheme, and there is never a base
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          // "file" is a special scheme too, so it has to be tested before special().
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state = State::path_or_authority;
            // Skips the slash just seen, so that path_or_authority looks at the byte after it: a
            // second slash starts an authority, anything else the first path segment.
            ++pointer_;
          } else {
            url_.opaque_path_ = std::string();
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password; later ones are encoded. "u:p:q@"
            // gives the username "u" and the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer_ -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Colons between brackets belong to an IPv6 address; only one outside them starts a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty() || !take_host(buffer, !special())) return std::nullopt;
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer.empty()) return std::nullopt;
          if (!take_host(buffer, !special())) return std::nullopt;
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit also bounds the arithmetic: the value never exceeds
              // 655359, however many digits follow.
              if (port > 65535) return std::nullopt;
            }
            // A scheme without a default compares as unequal to any number, so its port is kept.
            // For https, 443 is dropped and both spellings give the same href.
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer_;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
      case State::file_slash:
        // "file:" then up to two slashes before the host; fewer slashes
        // leave an empty host and go straight to the path.
        if (state == State::file) url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = state == State::file ? State::file_slash : State::file_host;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        // File URLs have no port or credentials, so a colon just goes into the buffer here, which
        // also lets a drive letter be recognised.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_drive_letter(buffer)) {
            // "file://C:/x": the drive letter stays in the buffer
            // and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::path_start;
          } else {
            if (!take_host(buffer, false)) return std::nullopt;
            if (url_.host_ == "localhost") url_.host_->clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!start_query_or_fragment(c, state) && c != kEof) {
          state = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the end still names a folder, so an empty segment is added for the
          // final slash: "/a/.." becomes "/" and "/a/b/." becomes "/a/b/". When a slash follows,
          // the next segment supplies it.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive letter, and "C|" is stored as
            // "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          start_query_or_fragment(c, state);
        } else {
          // Encoded while buffering, which leaves '%' and '.' alone, so the dot tests above still
          // match.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (!start_query_or_fragment(c, state) && c != kEof) {
          append_encoded(*url_.opaque_path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        // The query is collected raw and encoded in one go at its end. The scheme decides about
        // the apostrophe: "a'b" becomes "a%27b" for https and stays as it is for a non-special
        // scheme. A further '?' is ordinary text.
        if (c == '#' || c == kEof) {
          *url_.query_ += encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        // Nothing but the end closes a fragment, so another '#' in it is kept.
        if (c != kEof)
          append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // Tested after the switch, so that the end itself is processed. A state that stepped back at
    // the end leaves pointer_ below length, and the following state then receives kEof in its
    // turn.
    if (pointer_ >= length) break;
  }
  return std::move(url_);
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Each segment brings its own leading slash, so a trailing slash is stored as a last empty
// segment: "a" and "" give "/a/". No segments give an empty path.
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+x:/.//a" from reading back as a URL with a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Line breaks are gone before the first state runs, so a URL wrapped in the middle of its scheme
  // or host still parses. There is no base URL, so a relative reference such as "/a" gives
  // nullopt.
  return UrlParser(to_valid_utf8(cleaned)).run();
}

}  // namespace kelvaro
