#include "lib/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/byte_scan.hpp"
#include "lib/container_skip.hpp"
#include "lib/diagnostic_text.hpp"
#include "lib/hex.hpp"

namespace mirrowpine_manifest::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Open containers of a skipped value, one bit each (1 = object).  Memory grows
// with the depth actually met, one bit per level, so it is bounded by the
// length of the text.
class ContainerStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool top_is_object() const {
    const std::size_t bit = depth_ - 1;
    return (word(bit / 64) >> (bit % 64)) & 1;
  }
  void push(bool is_object) {
    const std::size_t index = depth_ / 64;
    if (index > 0 && spill_.size() < index) spill_.push_back(0);
    std::uint64_t& w = index == 0 ? first_ : spill_[index - 1];
    const std::uint64_t mask = std::uint64_t{1} << (depth_ % 64);
    w = is_object ? (w | mask) : (w & ~mask);
    ++depth_;
  }
  // Closes the innermost container; true when the one around it is an object.
  bool pop() {
    --depth_;
    return depth_ > 0 && top_is_object();
  }

 private:
  std::uint64_t word(std::size_t index) const { return index == 0 ? first_ : spill_[index - 1]; }

  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> spill_;
  std::size_t depth_ = 0;
};

// The decimal exponent of a number's leading significant digit, saturated;
// decides whether a number that does not fit a double overflows or underflows.
long long leading_digit_exponent(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!nonzero_seen && text[i] == '0') ++leading_fraction_zeros;
      else nonzero_seen = true;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

std::string format_double(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

JsonError JsonReader::error() const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p != error_at_; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return JsonError{error_message_, line, static_cast<std::size_t>(error_at_ - line_start) + 1};
}

// --- Strings -----------------------------------------------------------------

bool JsonReader::read_string_view_slow(std::string_view& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  bool escaped = false;
  if (!scan_string(&scratch_, out, escaped)) return false;
  if (escaped) out = scratch_;
  return true;
}

bool JsonReader::scan_string(std::string* decoded, std::string_view& raw, bool& escaped) {
  const char* p = pos_ + 1;
  const char* const body = p;
  const char* run = p;  // start of the bytes not yet appended to `decoded`
  escaped = false;
  for (;;) {
    p = find_string_special(p, end_);
    if (p == end_) return fail_eof("EOF while parsing a string");
    const auto c = static_cast<std::uint8_t>(*p);
    if (c == '"') {
      if (!escaped) {
        raw = std::string_view(body, static_cast<std::size_t>(p - body));
      } else if (decoded != nullptr) {
        decoded->append(run, p);
      }
      pos_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (decoded != nullptr) {
        if (!escaped) decoded->clear();
        decoded->append(run, p);
      }
      escaped = true;
      if (!decode_escape(p, decoded)) return false;
      run = p;
    } else if (c < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string", p);
    } else if (!skip_utf8_sequence(p)) {
      return false;
    }
  }
}

bool JsonReader::skip_utf8_sequence(const char*& p) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
  const std::size_t available = static_cast<std::size_t>(end_ - p);
  const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return i < available && bytes[i] >= low && bytes[i] <= high;
  };
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = continuation(1) ? 2 : 0;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    length = continuation(1, low, high) && continuation(2) ? 3 : 0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    length = continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  if (length == 0) return fail("invalid UTF-8 in string", p);
  p += length;
  return true;
}

bool JsonReader::read_hex4(const char*& p, std::uint32_t& unit) {
  if (end_ - p < 4) return fail_eof("EOF while parsing a string");
  unit = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const int digit = hex_digit_value(*p);
    if (digit < 0) return fail("invalid escape", p);
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// `p` is on the backslash; on success it is past the escape.  A null `decoded`
// means the string is being skipped: nothing is stored and unpaired surrogate
// escapes are accepted.
bool JsonReader::decode_escape(const char*& p, std::string* decoded) {
  const char* const escape = p++;
  if (p == end_) return fail_eof("EOF while parsing a string");
  char simple = 0;
  switch (*p) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail("invalid escape", p);
  }
  ++p;
  if (simple != 0) {
    if (decoded != nullptr) decoded->push_back(simple);
    return true;
  }
  std::uint32_t unit = 0;
  if (!read_hex4(p, unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return decoded == nullptr || fail("lone leading surrogate in hex escape", escape);
  }
  while (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed directly by a trailing one.
    if (p == end_) return fail_eof("EOF while parsing a string");
    if (*p != '\\') return decoded == nullptr || fail("unexpected end of hex escape", p);
    const char* const next_escape = p++;
    if (p == end_) return fail_eof("EOF while parsing a string");
    if (*p != 'u') {
      if (decoded != nullptr) return fail("unexpected end of hex escape", p);
      p = next_escape;
      return decode_escape(p, nullptr);  // a simple escape: no further nesting
    }
    ++p;
    std::uint32_t trailing = 0;
    if (!read_hex4(p, trailing)) return false;
    if (trailing >= 0xDC00 && trailing <= 0xDFFF) {
      if (decoded != nullptr) append_utf8(*decoded, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
      return true;
    }
    if (decoded != nullptr) return fail("lone leading surrogate in hex escape", next_escape);
    unit = trailing;
  }
  if (decoded != nullptr) append_utf8(*decoded, unit);
  return true;
}

// --- Literals and numbers ----------------------------------------------------

bool JsonReader::scan_literal(std::string_view literal) {
  const char* p = pos_ + 1;
  for (std::size_t i = 1; i < literal.size(); ++i, ++p) {
    if (p == end_) return fail_eof("EOF while parsing a value");
    if (*p != literal[i]) return fail("expected ident", p);
  }
  pos_ = p;
  return true;
}

bool JsonReader::consume_null_literal(bool& was_null) {
  was_null = peek() == 'n';
  return !was_null || scan_literal("null");
}

bool JsonReader::scan_number(Number& number) {
  const char* p = pos_;
  number = Number{.start = p};
  if (*p == '-') {
    number.negative = true;
    if (++p == end_) return fail_eof("EOF while parsing a value");
  }
  if (*p == '0') {
    if (++p != end_ && is_digit(*p)) return fail("invalid number", p);
  } else if (is_digit(*p)) {
    std::uint64_t magnitude = 0;
    for (; p != end_ && is_digit(*p); ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (magnitude > (~std::uint64_t{0} - digit) / 10) number.integral = false;
      if (number.integral) magnitude = magnitude * 10 + digit;
    }
    number.magnitude = magnitude;
  } else {
    return fail("invalid number", p);
  }
  const auto digits_after = [&](const char*& q) {
    if (q == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*q)) return fail("invalid number", q);
    while (q != end_ && is_digit(*q)) ++q;
    return true;
  };
  if (p != end_ && *p == '.') {
    number.integral = false;
    if (!digits_after(++p)) return false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    number.integral = false;
    if (++p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!digits_after(p)) return false;
  }
  pos_ = p;
  return true;
}

bool JsonReader::describe_number(const Number& number, std::string& found) {
  if (number.integral && !(number.negative && number.magnitude > (std::uint64_t{1} << 63))) {
    const bool minus = number.negative && number.magnitude != 0;
    found = "integer `" + std::string(minus ? "-" : "") + std::to_string(number.magnitude) + "`";
    return true;
  }
  const std::string_view text(number.start, static_cast<std::size_t>(pos_ - number.start));
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (leading_digit_exponent(text) > 0) return fail("number out of range", number.start);
    value = number.negative ? -0.0 : 0.0;
  }
  found = "floating point `" + format_double(value) + "`";
  return true;
}

// --- Describing and skipping values -------------------------------------------

bool JsonReader::describe_value(std::string& found) {
  switch (peek()) {
    case -1: return fail_eof("EOF while parsing a value");
    case 'n': found = "null"; return scan_literal("null");
    case 't': found = "boolean `true`"; return scan_literal("true");
    case 'f': found = "boolean `false`"; return scan_literal("false");
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    case '"': {
      std::string_view text;
      bool escaped = false;
      if (!scan_string(&scratch_, text, escaped)) return false;
      found = "string " + quoted(escaped ? std::string_view(scratch_) : text);
      return true;
    }
    default: break;
  }
  if (*pos_ == '-' || is_digit(*pos_)) {
    Number number;
    return scan_number(number) && describe_number(number, found);
  }
  return fail_here("expected value");
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  peek();
  const char* const start = pos_;
  std::string found;
  if (!describe_value(found)) return false;
  return fail("invalid type: " + found + ", expected " + std::string(expected), start);
}

bool JsonReader::skip_string() {
  std::string_view raw;
  if (take_plain_string(raw)) return true;
  bool escaped = false;
  return scan_string(nullptr, raw, escaped);
}

bool JsonReader::skip_number() {
  const char* p = pos_;
  if (*p >= '1' && *p <= '9') {
    do ++p;
    while (p != end_ && is_digit(*p));
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      pos_ = p;
      return true;
    }
  }
  Number number;
  return scan_number(number);
}

bool JsonReader::skip_value() {
  const int c = peek();
  if (c == '{' || c == '[') {
    if (const char* const after = skip_container_fast(pos_, end_)) {
      pos_ = after;
      return true;
    }
  }
  return skip_value_stepwise();
}

bool JsonReader::skip_value_stepwise() {
  ContainerStack open;
  bool in_object = false;  // the innermost open container is an object
  bool just_opened = false;
  for (;;) {
    const int c = peek();
    if (c == -1) return fail_eof("EOF while parsing a value");
    if (c == '{' || c == '[') {
      advance();
      in_object = c == '{';
      open.push(in_object);
      just_opened = true;
    } else {
      bool ok = false;
      switch (c) {
        case '"': ok = skip_string(); break;
        case 't': ok = scan_literal("true"); break;
        case 'f': ok = scan_literal("false"); break;
        case 'n': ok = scan_literal("null"); break;
        default:
          if (c != '-' && (c < '0' || c > '9')) return fail_here("expected value");
          ok = skip_number();
      }
      if (!ok) return false;
    }
    // Close every container that ends here, then stop at the next value.
    for (;;) {
      if (open.empty()) return true;
      if (pos_ != end_ && *pos_ == (in_object ? '}' : ']')) {
        advance();
        in_object = open.pop();
        just_opened = false;
        continue;
      }
      bool first = just_opened;
      just_opened = false;
      const Step step = in_object ? next_member(first) : next_element(first);
      if (step == Step::kError) return false;
      if (step == Step::kEnd) {
        advance();
        in_object = open.pop();
        continue;
      }
      if (in_object && !(skip_string() && member_colon())) return false;
      break;
    }
  }
}

// --- Containers ----------------------------------------------------------------

bool JsonReader::enter_container() {
  if (--depth_ == 0) return fail_here("recursion limit exceeded");
  advance();
  return true;
}

JsonReader::Step JsonReader::next_member_slow(bool& first) {
  int c = peek();
  if (c == '}') return Step::kEnd;
  if (c == -1) return fail_eof("EOF while parsing an object"), Step::kError;
  if (first) {
    first = false;
    return c == '"' ? Step::kItem : (fail_here("key must be a string"), Step::kError);
  }
  if (c != ',') return fail_here("expected `,` or `}`"), Step::kError;
  advance();
  c = peek();
  if (c == '"') return Step::kItem;
  if (c == '}') return fail_here("trailing comma"), Step::kError;
  if (c == -1) return fail_eof("EOF while parsing a value"), Step::kError;
  return fail_here("key must be a string"), Step::kError;
}

bool JsonReader::member_colon_slow() {
  const int c = peek();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == -1) return fail_eof("EOF while parsing an object");
  return fail_here("expected `:`");
}

JsonReader::Step JsonReader::next_element_slow(bool& first) {
  int c = peek();
  if (c == ']') return Step::kEnd;
  if (c == -1) return fail_eof("EOF while parsing a list"), Step::kError;
  if (first) {
    first = false;
    return Step::kItem;
  }
  if (c != ',') return fail_here("expected `,` or `]`"), Step::kError;
  advance();
  c = peek();
  if (c == ']') return fail_here("trailing comma"), Step::kError;
  if (c == -1) return fail_eof("EOF while parsing a value"), Step::kError;
  return Step::kItem;
}

bool JsonReader::end_positional() {
  int c = peek();
  if (c == ']') {
    advance();
    return true;
  }
  if (c == -1) return fail_eof("EOF while parsing a list");
  if (c == ',') {
    advance();
    if (peek() == ']') return fail_here("trailing comma");
  }
  return fail_here("trailing characters");
}

bool JsonReader::end_document() {
  return peek() == -1 || fail_here("trailing characters");
}

}  // namespace mirrowpine_manifest::detail
