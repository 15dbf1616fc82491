// Reading a version-1 manifest's entries as views into its text.  The text
// has passed the version probe, so it is one well-formed JSON document of
// valid UTF-8: the walk below checks only the records' shape, and gives up
// at anything it is not sure to read as the format library does.
#include "model/v1_index.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace mirrowpine_manifest::tool {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of `code`, below 0x10000 and no surrogate.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Every member returns false to give up; the first one ends the walk.
class Walker {
 public:
  Walker(std::string_view text, std::deque<std::string>& unescaped)
      : at_(text.data()), end_(text.data() + text.size()), unescaped_(unescaped) {}

  bool manifest(V1Index& index) {
    Manifest& header = index.header;
    static constexpr std::array<std::string_view, 5> NAMES = {"version", "generated_at", "source",
                                                              "boot_pack", "shards"};
    const bool read = record(NAMES, [&](std::size_t member) {
      switch (member) {
        case 0: return u32(header.version);
        case 1: return string(header.generated_at);
        case 2: return source(header.source);
        case 3: return boot_pack(header.boot_pack);
        default: return shards(index.shards);
      }
    });
    return read && next() == '\0' && at_ == end_;
  }

 private:
  // The next byte past whitespace; NUL at the end.
  char next() {
    while (at_ != end_ && is_whitespace(*at_)) ++at_;
    return at_ == end_ ? '\0' : *at_;
  }

  bool take(char c) {
    if (next() != c) return false;
    ++at_;
    return true;
  }

  // An object of the members `names` (each once, none missing), read by
  // `read(index)`; other members are skipped.  A record in positional form
  // (an array) is not taken on.
  template <std::size_t N, class Read>
  bool record(const std::array<std::string_view, N>& names, const Read& read) {
    if (!take('{')) return false;
    std::uint32_t seen = 0;
    if (next() != '}') {
      do {
        std::string_view name;
        if (!string(name) || !take(':')) return false;
        const auto found = std::ranges::find(names, name);
        if (found == names.end()) {
          if (!skip_value()) return false;
          continue;
        }
        const auto member = static_cast<std::size_t>(found - names.begin());
        if (seen >> member & 1) return false;
        seen |= std::uint32_t{1} << member;
        if (!read(member)) return false;
      } while (take(','));
    }
    return take('}') && seen == (std::uint32_t{1} << N) - 1;
  }

  bool source(SourceMeta& out) {
    static constexpr std::array<std::string_view, 3> NAMES = {
        "portal_dat_iteration", "cell_dat_iteration", "local_dat_iteration"};
    return record(NAMES, [&](std::size_t member) {
      switch (member) {
        case 0: return u32(out.portal_dat_iteration);
        case 1: return u32(out.cell_dat_iteration);
        default: return u32(out.local_dat_iteration);
      }
    });
  }

  bool boot_pack(BootPack& out) {
    static constexpr std::array<std::string_view, 4> NAMES = {"url", "size", "sha256", "covers"};
    return record(NAMES, [&](std::size_t member) {
      switch (member) {
        case 0: return string(out.url);
        case 1: return u64(out.size);
        case 2: return string(out.sha256);
        default: return strings(out.covers);
      }
    });
  }

  bool entry(V1Shard& out) {
    static constexpr std::array<std::string_view, 3> NAMES = {"sha256", "size", "url"};
    return record(NAMES, [&](std::size_t member) {
      switch (member) {
        case 0: return string(out.sha256);
        case 1: return u64(out.size);
        default: return string(out.url);
      }
    });
  }

  bool shards(std::deque<V1Shard>& out) {
    if (!take('{')) return false;
    if (next() == '}') return take('}');
    do {
      V1Shard shard;
      if (!string(shard.key) || !take(':') || !entry(shard)) return false;
      out.push_back(shard);
    } while (take(','));
    return take('}');
  }

  bool strings(std::vector<std::string>& out) {
    if (!take('[')) return false;
    if (next() == ']') return take(']');
    do {
      if (!string(out.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  bool string(std::string& out) {
    std::string_view text;
    if (!string(text)) return false;
    out.assign(text);
    return true;
  }

  // A string's text: a view of the document when it has no escape, else of
  // its decoded copy in `unescaped_`.
  bool string(std::string_view& out) {
    if (next() != '"') return false;
    const char* const start = ++at_;
    while (at_ != end_ && *at_ != '"' && *at_ != '\\') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(at_++ - start));
      return true;
    }
    std::string& decoded = unescaped_.emplace_back(start, at_);
    while (at_ != end_ && *at_ != '"') {
      if (*at_ != '\\') {
        decoded += *at_++;
      } else if (!unescape(decoded)) {
        return false;
      }
    }
    if (at_ == end_) return false;
    ++at_;
    out = decoded;
    return true;
  }

  // The escape at the cursor (on its backslash), appended to `out`.
  bool unescape(std::string& out) {
    if (end_ - at_ < 2) return false;
    const char kind = at_[1];
    at_ += 2;
    static constexpr std::string_view FROM = "\"\\/bfnrt";
    static constexpr std::string_view TO = "\"\\/\b\f\n\r\t";
    if (const std::size_t simple = FROM.find(kind); simple != std::string_view::npos) {
      out += TO[simple];
      return true;
    }
    if (kind != 'u' || end_ - at_ < 4) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*at_++);
      if (digit < 0) return false;
      code = code << 4 | static_cast<unsigned>(digit);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;  // a surrogate: not taken on
    append_utf8(out, code);
    return true;
  }

  // A plain integer (no sign, fraction or exponent) of at most `max`.
  bool unsigned_number(std::uint64_t& out, std::uint64_t max) {
    next();
    const char* const start = at_;
    std::uint64_t value = 0;
    for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
      const auto digit = static_cast<std::uint64_t>(*at_ - '0');
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (at_ == start) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    out = value;
    return true;
  }

  bool u64(std::uint64_t& out) { return unsigned_number(out, ~std::uint64_t{0}); }

  bool u32(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!unsigned_number(value, 0xFFFFFFFFu)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // Moves past one value of any kind, the document being well-formed.
  bool skip_value() {
    std::size_t depth = 0;
    do {
      const char c = next();
      if (c == '"') {
        if (!skip_string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']' || c == ',' || c == ':') {
        if (depth == 0) return false;
        if (c == '}' || c == ']') --depth;
        ++at_;
      } else if (c == '\0') {
        return false;
      } else {  // a number or a literal
        while (at_ != end_ && !is_whitespace(*at_) && std::string_view(",:]}").find(*at_) ==
                                                          std::string_view::npos)
          ++at_;
      }
    } while (depth > 0);
    return true;
  }

  bool skip_string() {
    for (++at_; at_ != end_; ++at_) {
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ == '\\' && ++at_ == end_) return false;
    }
    return false;
  }

  const char* at_;
  const char* end_;
  std::deque<std::string>& unescaped_;
};

// The entries ascending by key, of repeated keys the last one, as a map
// filled in document order holds them.
void order_by_key(std::deque<V1Shard>& shards) {
  const auto ascending = std::ranges::adjacent_find(
      shards, [](const V1Shard& a, const V1Shard& b) { return a.key >= b.key; });
  if (ascending == shards.end()) return;
  std::vector<std::uint32_t> order(shards.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    const int keys = shards[a].key.compare(shards[b].key);
    return keys != 0 ? keys < 0 : a < b;
  });
  std::deque<V1Shard> sorted;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && shards[order[i + 1]].key == shards[order[i]].key) continue;
    sorted.push_back(shards[order[i]]);
  }
  shards = std::move(sorted);
}

}  // namespace

std::optional<V1Index> read_v1_index(std::string_view text) {
  std::optional<V1Index> index(std::in_place);
  if (!Walker(text, index->unescaped).manifest(*index)) return std::nullopt;
  order_by_key(index->shards);
  return index;
}

}  // namespace mirrowpine_manifest::tool
