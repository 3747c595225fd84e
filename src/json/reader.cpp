/*
 * Pulls typed or free JSON values out of a text in one forward pass and words each fault as it
 * meets it. The reads share index_, the next unread byte: they peek past white space, choose by
 * the byte found and hand over to the parsers for identifiers, numbers and strings. read_value,
 * read_map and read_record handle a container by calling enter, looping over its content, then
 * calling leave and end_seq or end_map, because the loop leaves the closing bracket unread. A
 * fault throws Failure with a line and column worked out from index_.
 */
#include "json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <stdlib.h>

#include "util/text.h"

namespace kelvaro::json {

Failure::Failure(std::string message, std::optional<Position> at) : message_(std::move(message)) {
  text_ = message_;
  if (at) {
    text_ += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
  }
}

// --- Error descriptions ------------------------------------------------------

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          std::array<char, 12> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(byte));
          out += buf.data();
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double value) {
  std::string digits;
  // Below 1e16 the text gets `.0` when it has no decimal point, so a whole number still reads as
  // floating point. Larger values, infinities and NaN go through std::to_chars, which writes 1e16
  // as `1e+16`.
  if (std::isfinite(value) && std::fabs(value) < 1e16) {
    digits = format_number(value);
    // Negative zero compares equal to 0, so signbit is needed to find it; the description ends up
    // with `-0.0`.
    if (value == 0 && std::signbit(value)) digits = "-0";
    if (digits.find('.') == std::string::npos) digits += ".0";
  } else {
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    digits.assign(buf.data(), res.ptr);
  }
  return "floating point `" + digits + "`";
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return describe_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Binary and discarded values end up here.
    default:
      return "byte array";
  }
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string struct_with_elements(std::string_view record, std::size_t count) {
  return "struct " + std::string(record) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::optional<std::size_t> first_missing(std::span<const Field> fields,
                                         std::span<const bool> seen) {
  // The order of `fields` decides which one is named when several are missing. `seen` is indexed
  // without a check, so it needs an entry for each field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::required && !seen[i]) return i;
  }
  return std::nullopt;
}

// --- Text reader -------------------------------------------------------------

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

// The end of the text counts as no digit, so the digit loops in parse_number stop there without a
// check of their own.
bool is_digit(std::optional<unsigned char> byte) { return byte && *byte >= '0' && *byte <= '9'; }

// The first byte carries the length and the top bits, each later byte six more bits. U+20AC takes
// the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. Surrogates are not
// filtered here, so parse_escape must do it before the call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. The tighter
  // limits on the second byte refuse overlong forms after 0xE0 and 0xF0, surrogates after 0xED and
  // code points above U+10FFFF after 0xF4. ED A0 80, which would be U+D800, gives 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this check also keeps the loop
  // below inside the text.
  if (pos + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (byte < min || byte > max) return 0;
  }
  return len;
}

}  // namespace

// Leaves white space in view, as needed inside a token, where a blank ends a number or belongs to
// a string.
std::optional<unsigned char> Reader::peek_raw() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// Moves index_ past the white space for good, so a later fail reports the place after it.
std::optional<unsigned char> Reader::peek() {
  while (index_ < text_.size()) {
    const char ch = text_[index_];
    if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') return static_cast<unsigned char>(ch);
    ++index_;
  }
  return std::nullopt;
}

Position Reader::position_of(std::size_t index) const {
  Position at;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++at.line;
      line_start = k + 1;
    }
  }
  at.column = index - line_start;
  return at;
}

Position Reader::position() const { return position_of(index_); }

void Reader::fail(std::string message) const { throw Failure(std::move(message), position()); }

void Reader::fail_at_peek(std::string message) const {
  // The offending byte counts in the column although it is still unread, so a bad first byte is at
  // column 1. At the end of the text there is no such byte, and the limit keeps the column at 0
  // for an empty text.
  throw Failure(std::move(message), position_of(std::min(text_.size(), index_ + 1)));
}

// The caller has eaten the first letter. Each byte is eaten before it is compared, so the wrong
// one counts in the column: `nulx` fails at column 4.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const auto next = peek_raw();
    if (!next) fail(std::string(kEofValue));
    eat();
    if (*next != static_cast<unsigned char>(expected)) fail("expected ident");
  }
}

Reader::Number Reader::parse_number(bool positive, bool skipping) {
  // The minus of a negative number is already eaten, so start steps back one byte and the slice
  // given to strtod_l includes the sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  const auto first = peek_raw();
  if (!first) {
    if (skipping) fail(std::string(kInvalidNumber));
    fail(std::string(kEofValue));
  }
  eat();
  std::uint64_t significand = 0;
  bool overflow = false;
  if (*first == '0') {
    // A leading zero can be followed by a fraction or an exponent but not by a digit, so `01`
    // fails at column 2.
    if (is_digit(peek_raw())) fail_at_peek(std::string(kInvalidNumber));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    while (is_digit(peek_raw())) {
      const std::uint64_t digit = *peek_raw() - '0';
      // Tested before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit 5
      // gives exactly the 64-bit maximum and passes, while a 6 lowers the limit to
      // 1844674407370955160 and sets overflow. From then on digits are only consumed, and the
      // number is converted from its text as floating point.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    fail(std::string(kInvalidNumber));
  }
  bool floating = overflow;
  if (peek_raw() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek_raw())) {
      eat();
      digits = true;
    }
    if (!digits) {
      // A dot needs at least one digit after it. When the text ends there, a read reports the end
      // of the text and a skip reports an invalid number.
      if (!peek_raw() && !skipping) fail_at_peek(std::string(kEofValue));
      fail_at_peek(std::string(kInvalidNumber));
    }
    floating = true;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    eat();
    if (peek_raw() == '+' || peek_raw() == '-') eat();
    const auto next = peek_raw();
    if (!next && !skipping) fail(std::string(kEofValue));
    // The byte after `e` or its sign is eaten before it is judged, so it counts in the column:
    // `1ex` fails at column 3.
    if (next) eat();
    if (!is_digit(next)) fail(std::string(kInvalidNumber));
    while (is_digit(peek_raw())) eat();
    floating = true;
  }
  Number number;
  // The syntax is settled by now, so a skipped number is not converted. The zero returned means
  // nothing, and `1e999` passes here although a read would find it out of range.
  if (skipping) return number;
  if (!floating) {
    if (positive) {
      number.u = significand;
      return number;
    }
    // A number without fraction or exponent is an integer, -0 included (it is
    // 0); only integers below the signed range become floating point.
    if (significand == 0) return number;
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (significand <= kMinMagnitude) {
      number.kind = NumberKind::signed_int;
      // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and then negated; the
      // minimum is returned directly.
      number.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(significand);
      return number;
    }
    number.kind = NumberKind::floating;
    number.f = -static_cast<double>(significand);
    return number;
  }
  // strtod_l needs a terminated string, which a slice of the text is not.
  const std::string digits(text_.substr(start, index_ - start));
  number.kind = NumberKind::floating;
  // The C locale, whatever locale the program runs in.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  number.f = strtod_l(digits.c_str(), nullptr, c_locale);
  // A value too large for a double, such as 1e999, comes back infinite and is refused; one too
  // small is let through.
  if (std::isinf(number.f)) fail("number out of range");
  return number;
}

std::uint16_t Reader::decode_hex_escape() {
  // index_ is at most the text's length, so the subtraction cannot wrap. With fewer than four
  // bytes left, index_ moves to the end so that the fault is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    fail(std::string(kEofString));
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_digit_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (digit < 0) valid = false;
    value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
  }
  // The four bytes are consumed even when one is no hex digit, so the fault falls after the whole
  // group. For `00e9` value goes 0, 0, 14, 233.
  index_ += 4;
  if (!valid) fail("invalid escape");
  return value;
}

// Expects the backslash to be eaten already and appends the decoded character to `out`.
void Reader::parse_escape(std::string& out, bool skipping) {
  const auto next = peek_raw();
  if (!next) fail(std::string(kEofString));
  eat();
  switch (*next) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail("invalid escape");
  }
  const std::uint16_t unit = decode_hex_escape();
  // A skipped value is only checked for syntax, not for whole code points.
  if (skipping) return;
  // A code point above U+FFFF is written as a high unit from D800 to DBFF followed directly by a
  // low one from DC00 to DFFF. A low unit that comes first has no partner and is refused, and a
  // unit outside both ranges is complete by itself.
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return;
  }
  for (char expected : {'\\', 'u'}) {
    const auto byte = peek_raw();
    if (!byte) fail(std::string(kEofString));
    eat();
    if (*byte != static_cast<unsigned char>(expected)) fail("unexpected end of hex escape");
  }
  const std::uint16_t low = decode_hex_escape();
  if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
  // Each unit supplies ten bits on top of 0x10000. For D83D DE00, 0x3D shifted left by ten is
  // 0xF400, the low unit adds 0x200, and the result is U+1F600.
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00u));
}

// Alternates between copying a run of plain bytes and handling the byte that stopped it. When
// skipping, the text is still built and its UTF-8 still checked, but hex escapes add nothing to
// it, so the result must be ignored.
std::string Reader::parse_string(bool skipping) {
  std::string out;
  for (;;) {
    // Plain ASCII runs, the bulk of every phone frame, are copied in one piece.
    std::size_t run_end = index_;
    while (run_end < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run_end]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run_end;
    }
    out.append(text_.substr(index_, run_end - index_));
    index_ = run_end;
    const auto byte = peek_raw();
    if (!byte) fail(std::string(kEofString));
    if (*byte == '"') {
      eat();
      return out;
    }
    if (*byte == '\\') {
      eat();
      parse_escape(out, skipping);
    } else if (*byte < 0x20) {
      // JSON does not allow raw control bytes in a string. Eating the byte first counts it in the
      // column.
      eat();
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (*byte < 0x80) {
      out += static_cast<char>(*byte);
      eat();
    } else {
      // Together with the surrogate checks in parse_escape, this makes every string that is read
      // rather than skipped well-formed UTF-8.
      const std::size_t len = utf8_sequence(text_, index_);
      if (len == 0) {
        eat();
        fail("invalid unicode code point");
      }
      out.append(text_.substr(index_, len));
      index_ += len;
    }
  }
}

void Reader::parse_colon() {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofObject));
  if (*next != ':') fail_at_peek("expected `:`");
  eat();
}

// `first` tells that no comma is due yet. The closing bracket stays unread for end_seq. After a
// comma another element must follow, so `[1,]` fails at column 4.
bool Reader::next_element(bool first) {
  auto element = peek();
  if (!element) fail_at_peek(std::string(kEofList));
  if (*element == ']') return false;
  if (!first) {
    if (*element != ',') fail_at_peek("expected `,` or `]`");
    eat();
    element = peek();
    if (!element) fail_at_peek(std::string(kEofValue));
    if (*element == ']') fail_at_peek("trailing comma");
  }
  return true;
}

// Keeps the same comma rule as next_element and leaves `}` for end_map. Escapes in the key are
// decoded, so callers compare its real text.
std::optional<std::string> Reader::next_key(bool first) {
  auto key_start = peek();
  if (!key_start) fail_at_peek(std::string(kEofObject));
  if (*key_start == '}') return std::nullopt;
  if (!first) {
    if (*key_start != ',') fail_at_peek("expected `,` or `}`");
    eat();
    key_start = peek();
    if (!key_start) fail_at_peek(std::string(kEofValue));
    if (*key_start == '}') fail_at_peek("trailing comma");
  }
  if (*key_start != '"') fail_at_peek("key must be a string");
  eat();
  return parse_string(false);
}

void Reader::enter() {
  // The counter starts at 128, so 127 nested containers pass and the next one brings it to 0. Each
  // enter needs a matching leave once the content is read, or later siblings would count as
  // deeper.
  if (--remaining_depth_ == 0) fail_at_peek("recursion limit exceeded");
  eat();
}

void Reader::end_seq() {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofList));
  if (*next == ']') {
    eat();
    return;
  }
  // A record read from an array can stop while elements remain. With one field, `[1,2]` arrives
  // here at the comma and fails with `trailing characters` at column 4, while `[1,]` is reported
  // as a trailing comma.
  if (*next == ',') {
    eat();
    if (peek() == ']') fail_at_peek("trailing comma");
  }
  fail_at_peek("trailing characters");
}

// next_key returns nullopt only on seeing `}`, so its callers find the brace here and this
// consumes it.
void Reader::end_map() {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofObject));
  if (*next == '}') {
    eat();
    return;
  }
  if (*next == ',') fail_at_peek("trailing comma");
  fail_at_peek("trailing characters");
}

void Reader::end() {
  if (peek()) fail_at_peek("trailing characters");
}

// Keeps the wording of describe, so a number is described alike whether it comes from text or from
// a parsed value.
std::string Reader::describe_number(const Number& number) {
  switch (number.kind) {
    case NumberKind::unsigned_int:
      return "integer `" + std::to_string(number.u) + "`";
    case NumberKind::signed_int:
      return "integer `" + std::to_string(number.i) + "`";
    case NumberKind::floating:
      break;
  }
  return describe_float(number.f);
}

// Non-negative integers, -0 included, are stored as unsigned and negative ones as signed, which
// the library keeps apart as two value types.
nlohmann::json Reader::number_value(const Number& number) const {
  switch (number.kind) {
    case NumberKind::unsigned_int:
      return nlohmann::json(number.u);
    case NumberKind::signed_int:
      return nlohmann::json(number.i);
    case NumberKind::floating:
      break;
  }
  return nlohmann::json(number.f);
}

// A scalar is consumed so that it can be quoted, and the fault falls after it: a lone `5` fails at
// column 1. A container is only named, and the column stops before its bracket. A malformed scalar
// reports its own syntax fault instead, because its parser throws first.
void Reader::fail_invalid_type(std::string_view expected) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  std::string found;
  switch (*next) {
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
      eat();
      found = describe_number(parse_number(false, false));
      break;
    case '"':
      eat();
      found = describe_string(parse_string(false));
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*next >= '0' && *next <= '9') {
        found = describe_number(parse_number(true, false));
        break;
      }
      fail_at_peek(std::string(kExpectedValue));
  }
  fail(invalid_type(found, expected));
}

bool Reader::read_bool(std::string_view expected) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  if (*next == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*next == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

std::string Reader::read_string(std::string_view expected) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  if (*next != '"') fail_invalid_type(expected);
  eat();
  return parse_string(false);
}

std::optional<std::string> Reader::read_optional_string(std::string_view expected) {
  // Any other start, the end of the text included, goes on to read_string, which reports it.
  if (peek() == 'n') {
    eat();
    parse_ident("ull");
    return std::nullopt;
  }
  return read_string(expected);
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  Number number;
  if (*next == '-') {
    eat();
    number = parse_number(false, false);
  } else if (*next >= '0' && *next <= '9') {
    number = parse_number(true, false);
  } else {
    fail_invalid_type(expected);
  }
  switch (number.kind) {
    case NumberKind::unsigned_int:
      // With max 255, 256 falls through and is reported as an invalid value, just like -1. Numbers
      // such as `1.0`, `1e2` or an integer beyond 64 bits are floating here and fail as an invalid
      // type.
      if (number.u <= max) return number.u;
      [[fallthrough]];
    case NumberKind::signed_int:
      fail(invalid_value(describe_number(number), expected));
    case NumberKind::floating:
      break;
  }
  fail(invalid_type(describe_number(number), expected));
}

// Calls itself once per nesting level. The limit in enter bounds that recursion, so deep input
// ends in a Failure instead of using up the stack.
nlohmann::json Reader::read_value() {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  switch (*next) {
    case 'n':
      eat();
      parse_ident("ull");
      return nullptr;
    case 't':
      eat();
      parse_ident("rue");
      return true;
    case 'f':
      eat();
      parse_ident("alse");
      return false;
    case '-':
      eat();
      return number_value(parse_number(false, false));
    case '"':
      eat();
      return parse_string(false);
    case '[': {
      enter();
      nlohmann::json array = nlohmann::json::array();
      for (bool first = true; next_element(first); first = false) array.push_back(read_value());
      leave();
      end_seq();
      return array;
    }
    case '{': {
      enter();
      nlohmann::json object = nlohmann::json::object();
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) break;
        parse_colon();
        // A repeated key keeps its last value.
        object[std::move(*key)] = read_value();
      }
      leave();
      end_map();
      return object;
    }
    default:
      if (*next >= '0' && *next <= '9') return number_value(parse_number(true, false));
      fail_at_peek(std::string(kExpectedValue));
  }
}

void Reader::skip_value() {
  // Iterative, with no depth limit: an ignored value may nest arbitrarily deep.
  std::string enclosing;
  // Each round reads one scalar or opens one container, with the open brackets kept in
  // `enclosing`. For `[1,{"a":2}]` it holds `[`, then `[{` after the comma; after the 2, `}` and
  // `]` empty it and the skip ends.
  for (;;) {
    const auto next = peek();
    if (!next) fail_at_peek(std::string(kEofValue));
    bool opened = false;
    switch (*next) {
      case 'n':
        eat();
        parse_ident("ull");
        break;
      case 't':
        eat();
        parse_ident("rue");
        break;
      case 'f':
        eat();
        parse_ident("alse");
        break;
      case '-':
        eat();
        parse_number(false, true);
        break;
      case '"':
        eat();
        parse_string(true);
        break;
      case '[':
      case '{':
        enclosing += static_cast<char>(*next);
        eat();
        opened = true;
        break;
      default:
        if (*next >= '0' && *next <= '9') {
          parse_number(true, true);
          break;
        }
        fail_at_peek(std::string(kExpectedValue));
    }
    if (enclosing.empty()) return;
    // Right after an opening bracket no comma is due, and the first value or key may follow at
    // once. After a scalar or a closed container, only a comma or the matching bracket is
    // accepted.
    bool accept_comma = !opened;
    // Close finished containers; stop at the point where the next value starts.
    for (;;) {
      const char frame = enclosing.back();
      const auto after = peek();
      if (!after) fail_at_peek(std::string(frame == '[' ? kEofList : kEofObject));
      // A closing bracket after this comma is refused later: by the value switch in an array, by
      // the key check in an object.
      if (accept_comma && *after == ',') {
        eat();
        break;
      }
      if ((frame == '[' && *after == ']') || (frame == '{' && *after == '}')) {
        eat();
        enclosing.pop_back();
        if (enclosing.empty()) return;
        accept_comma = true;
        continue;
      }
      if (accept_comma) fail_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and colon must be read before the next round can take the value.
    if (enclosing.back() == '{') {
      const auto quote = peek();
      if (!quote) fail_at_peek(std::string(kEofObject));
      if (*quote != '"') fail_at_peek("key must be a string");
      eat();
      parse_string(true);
      parse_colon();
    }
  }
}

std::size_t Reader::read_unit_variant(std::span<const std::string_view> names) {
  // Shared by both forms. The result is a position in `names`, so reordering that list changes
  // what the caller gets.
  const auto read_name = [&]() -> std::size_t {
    const std::string name = read_string("variant identifier");
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    fail(unknown_variant(name, names));
  };
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  if (*next == '"') return read_name();
  if (*next != '{') fail_at_peek(std::string(kExpectedValue));
  enter();
  const std::size_t index = read_name();
  parse_colon();
  // A variant without data carries null.
  if (peek() != 'n') fail_invalid_type("unit");
  eat();
  parse_ident("ull");
  leave();
  const auto close = peek();
  if (!close) fail(std::string(kEofObject));
  // Only one member is allowed. fail leaves the wrong byte out of the column, so in `{"a":null,`
  // the comma is reported at column 9.
  if (*close != '}') fail(std::string(kExpectedValue));
  eat();
  return index;
}

// read_member must consume exactly one value, because next_key then expects a comma or `}`.
void Reader::read_map(const std::function<void(std::string)>& read_member, std::string_view expected) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  if (*next != '{') fail_invalid_type(expected);
  enter();
  for (bool first = true;; first = false) {
    auto key = next_key(first);
    if (!key) break;
    parse_colon();
    read_member(std::move(*key));
  }
  leave();
  end_map();
}

// `seen` must start out all false with an entry for each field, since the object form takes a set
// flag for a repeated key. Absent optional or defaulted fields keep their flag false, which tells
// the caller to fill them in.
void Reader::read_record(std::string_view name, std::span<const Field> fields,
                         const std::function<void(std::size_t)>& read_field, std::span<bool> seen) {
  const auto next = peek();
  if (!next) fail_at_peek(std::string(kEofValue));
  if (*next == '[') {
    enter();
    std::size_t count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Elements match fields by position. Once the array is finished, next_element keeps
      // returning false without passing the bracket, so each remaining field is tested in turn and
      // gets through only when defaulted.
      if (next_element(count == 0)) {
        read_field(i);
        seen[i] = true;
        ++count;
      } else if (fields[i].presence != Presence::defaulted) {
        // The array is closed first, so the fault falls after its bracket. `[1]` for a record X
        // with two required fields fails at column 3 with `invalid length 1, expected struct X
        // with 2 elements`.
        leave();
        end_seq();
        fail(invalid_length(i, struct_with_elements(name, fields.size())));
      }
    }
    leave();
    end_seq();
    return;
  }
  if (*next != '{') fail_invalid_type("struct " + std::string(name));
  enter();
  for (bool first = true;; first = false) {
    const auto next_name = next_key(first);
    if (!next_name) break;
    const std::string& key = *next_name;
    // fields.size() stands for a key that matches no field.
    std::size_t index = fields.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key == key) index = k;
    }
    if (index < fields.size() && seen[index]) {
      // The fault is placed after the white space that follows the key.
      peek();
      fail(duplicate_field(key));
    }
    parse_colon();
    // An unknown key is accepted and its value skipped. It may also repeat, since only known
    // fields have a flag in `seen`.
    if (index == fields.size()) {
      skip_value();
      continue;
    }
    read_field(index);
    seen[index] = true;
  }
  leave();
  end_map();
  // Runs after the closing brace is consumed, so `{}` for a record with a required field fails at
  // column 2.
  if (const auto missing = first_missing(fields, seen)) fail(missing_field(fields[*missing].key));
}

}  // namespace kelvaro::json
