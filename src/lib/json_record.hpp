// The one mechanism by which every manifest record is read from and written to
// JSON.  A record declares its members once, in declaration order:
//
//   template <> struct RecordSchema<SourceMeta> {
//     static constexpr std::string_view name = "SourceMeta";
//     static constexpr auto members = std::tuple{
//         member("portal_dat_iteration", &SourceMeta::portal_dat_iteration), ...};
//   };
//
// and the generic reader below handles both its JSON forms:
//   object      members in any order; unknown names skipped; a repeated name
//               fails at once; missing required members fail at the '}' in
//               declaration order; std::optional members may be absent.
//   positional  an array of exactly the member values in declaration order.
// Value kinds follow from the field types: std::uint32_t, std::uint64_t,
// std::string, std::vector<std::string>, std::optional<std::string>,
// std::map<std::string, Record, std::less<>> and nested records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "mirrowpine_manifest/json_error.hpp"

namespace mirrowpine_manifest::detail {

template <class Record>
struct RecordSchema;

template <class Record, class Field>
struct Member {
  std::string_view name;
  Field Record::*field;
};

template <class Record, class Field>
constexpr Member<Record, Field> member(std::string_view name, Field Record::*field) {
  return {name, field};
}

template <class T>
concept SchemaRecord = requires {
  RecordSchema<T>::name;
  RecordSchema<T>::members;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <SchemaRecord R>
inline constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(RecordSchema<R>::members)>;

template <SchemaRecord R>
std::string expectation_text() {
  return "struct " + std::string(RecordSchema<R>::name);
}

template <SchemaRecord R>
std::string positional_expectation_text() {
  constexpr std::size_t count = kMemberCount<R>;
  return expectation_text<R>() + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// --- Reading -------------------------------------------------------------------

template <SchemaRecord R>
bool read_value(JsonReader& reader, R& out);

inline bool read_value(JsonReader& reader, std::uint32_t& out) { return reader.read_u32(out); }
inline bool read_value(JsonReader& reader, std::uint64_t& out) { return reader.read_u64(out); }
inline bool read_value(JsonReader& reader, std::string& out) { return reader.read_string(out); }

inline bool read_value(JsonReader& reader, std::optional<std::string>& out) {
  bool was_null = false;
  if (!reader.consume_null_literal(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return reader.read_string(out.emplace());
}

// Opens an array or object of a built value, or fails with `expected`.
inline bool open_container(JsonReader& reader, int bracket, std::string_view expected) {
  const int c = reader.peek();
  if (c == bracket) return reader.enter_container();
  return reader.fail_invalid_type(expected);
}

// Consumes the closing bracket that next_member or next_element stopped on.
inline void close_container(JsonReader& reader) {
  reader.advance();
  reader.leave_container();
}

inline bool read_value(JsonReader& reader, std::vector<std::string>& out) {
  if (!open_container(reader, '[', "a sequence")) return false;
  for (bool first = true;;) {
    const auto step = reader.next_element(first);
    if (step == JsonReader::Step::kError) return false;
    if (step == JsonReader::Step::kEnd) break;
    if (!reader.read_string(out.emplace_back())) return false;
  }
  close_container(reader);
  return true;
}

// Puts held-back map entries into `out` in ascending key order; among equal
// keys the later one wins.  Building the tree in order costs one step per
// entry, where inserting in document order costs a descent through a tree
// that soon no longer fits the cache.
template <class Entries, class Map>
void insert_in_key_order(Entries& held, Map& out) {
  using Entry = typename Entries::value_type;
  struct Sorted {
    std::string_view key;  // sorting on a view saves a hop through the entry
    std::size_t position;  // in the document, so that equal keys keep their order
    Entry* entry;
  };
  std::vector<Sorted> order;
  order.reserve(held.size());
  for (Entry& entry : held) order.push_back({entry.first, order.size(), &entry});
  // std::sort with the position as tie-break: std::stable_sort's temporary
  // buffer is deprecated in the C++23 library that clang builds against.
  std::sort(order.begin(), order.end(), [](const Sorted& a, const Sorted& b) {
    const int order_of_keys = a.key.compare(b.key);
    return order_of_keys != 0 ? order_of_keys < 0 : a.position < b.position;
  });
  for (const Sorted& sorted : order) {
    out.insert_or_assign(out.end(), std::move(sorted.entry->first), std::move(sorted.entry->second));
  }
}

// A later duplicate key replaces the earlier value.  Entries go straight into
// the map while their keys ascend, as written documents have them; from the
// first key out of order on they are held back and inserted in order at the end.
template <SchemaRecord R>
bool read_value(JsonReader& reader, std::map<std::string, R, std::less<>>& out) {
  if (!open_container(reader, '{', "a map")) return false;
  std::deque<std::pair<std::string, R>> held;
  for (bool first = true;;) {
    const auto step = reader.next_member(first);
    if (step == JsonReader::Step::kError) return false;
    if (step == JsonReader::Step::kEnd) break;
    std::string_view key_text;
    if (!reader.read_string_view(key_text)) return false;
    std::string key(key_text);
    R value{};
    if (!reader.member_colon() || !read_value(reader, value)) return false;
    if (held.empty() && (out.empty() || out.rbegin()->first < key)) {
      out.emplace_hint(out.end(), std::move(key), std::move(value));
    } else {
      held.emplace_back(std::move(key), std::move(value));
    }
  }
  insert_in_key_order(held, out);
  close_container(reader);
  return true;
}

// The index of the member called `name`, or -1.
template <SchemaRecord R>
int member_index(std::string_view name) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int index = -1;
    static_cast<void>(
        ((std::get<I>(RecordSchema<R>::members).name == name ? (index = int{I}, true) : false) ||
         ...));
    return index;
  }(std::make_index_sequence<kMemberCount<R>>{});
}

template <SchemaRecord R>
bool read_member(JsonReader& reader, R& out, int index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(
        ((index == int{I}
              ? (ok = read_value(reader, out.*std::get<I>(RecordSchema<R>::members).field), true)
              : false) ||
         ...));
    return ok;
  }(std::make_index_sequence<kMemberCount<R>>{});
}

// The name of the first required member missing from `seen`, or empty.
template <SchemaRecord R>
std::string_view first_missing_member(std::uint32_t seen) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::string_view missing;
    static_cast<void>(
        ((!(seen >> I & 1) &&
                  !kIsOptional<std::remove_cvref_t<
                      decltype(std::declval<R&>().*std::get<I>(RecordSchema<R>::members).field)>>
              ? (missing = std::get<I>(RecordSchema<R>::members).name, true)
              : false) ||
         ...));
    return missing;
  }(std::make_index_sequence<kMemberCount<R>>{});
}

template <SchemaRecord R>
bool read_object_form(JsonReader& reader, R& out) {
  static_assert(kMemberCount<R> <= 32, "member bitmask holds 32 members");
  if (!reader.enter_container()) return false;
  std::uint32_t seen = 0;
  for (bool first = true;;) {
    const auto step = reader.next_member(first);
    if (step == JsonReader::Step::kError) return false;
    if (step == JsonReader::Step::kEnd) break;
    const char* const key_at = reader.position();
    std::string_view key;
    if (!reader.read_string_view(key)) return false;
    const int index = member_index<R>(key);
    if (index < 0) {
      if (!reader.member_colon() || !reader.skip_value()) return false;
      continue;
    }
    if (seen >> index & 1) {
      return reader.fail("duplicate field `" + std::string(key) + "`", key_at);
    }
    seen |= std::uint32_t{1} << index;
    if (!reader.member_colon() || !read_member(reader, out, index)) return false;
  }
  if (const std::string_view missing = first_missing_member<R>(seen); !missing.empty()) {
    return reader.fail_here("missing field `" + std::string(missing) + "`");
  }
  close_container(reader);
  return true;
}

template <SchemaRecord R>
bool read_positional_form(JsonReader& reader, R& out) {
  if (!reader.enter_container()) return false;
  bool first = true;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto element = [&](std::size_t index, auto& field) {
      const auto step = reader.next_element(first);
      if (step == JsonReader::Step::kError) return false;
      if (step == JsonReader::Step::kEnd) {
        return reader.fail_here("invalid length " + std::to_string(index) + ", expected " +
                                positional_expectation_text<R>());
      }
      return read_value(reader, field);
    };
    return (element(I, out.*std::get<I>(RecordSchema<R>::members).field) && ...);
  }(std::make_index_sequence<kMemberCount<R>>{});
  if (!ok || !reader.end_positional()) return false;
  reader.leave_container();
  return true;
}

template <SchemaRecord R>
bool read_value(JsonReader& reader, R& out) {
  const int c = reader.peek();
  if (c == '{') return read_object_form(reader, out);
  if (c == '[') return read_positional_form(reader, out);
  return reader.fail_invalid_type(expectation_text<R>());
}

// Reads a whole document holding one record; only whitespace may follow it.
template <SchemaRecord R>
std::expected<R, JsonError> read_document(std::string_view text,
                                          int depth_budget = JsonReader::kDefaultDepthBudget) {
  JsonReader reader(text, depth_budget);
  R out{};
  if (read_value(reader, out) && reader.end_document()) return out;
  return std::unexpected(reader.error());
}

// --- Writing -------------------------------------------------------------------
// `Out` is a JsonSizer, a JsonBound, a JsonAppender or a JsonRawWriter: the
// same calls count and then write.

template <class Out, SchemaRecord R>
void write_value(Out& out, const R& value);

template <class Out>
void write_value(Out& out, std::uint64_t value) {
  out.number(value);
}

template <class Out>
void write_value(Out& out, const std::string& value) {
  out.string(value);
}

template <class Out>
void write_value(Out& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.raw("null");
  }
}

template <class Out>
void write_value(Out& out, const std::vector<std::string>& values) {
  out.raw('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.raw(',');
    out.string(values[i]);
  }
  out.raw(']');
}

template <class Out, SchemaRecord R>
void write_value(Out& out, const std::map<std::string, R, std::less<>>& entries) {
  out.raw('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.raw(',');
    first = false;
    out.string(key);
    out.raw(':');
    write_value(out, value);
  }
  out.raw('}');
}

// An estimate sizes the first entries of a map and scales them to the whole.
template <SchemaRecord R>
void write_value(JsonSizer& out, const std::map<std::string, R, std::less<>>& entries) {
  constexpr std::size_t kSampledEntries = 64;
  JsonSizer sample;
  std::size_t sampled = 0;
  for (auto it = entries.begin(); it != entries.end() && sampled < kSampledEntries; ++it, ++sampled) {
    sample.string(it->first);
    sample.raw(':');
    write_value(sample, it->second);
  }
  out.add(2 + (sampled == 0 ? 0 : sample.size() * entries.size() / sampled + entries.size()));
}

// Each entry is bounded first, then written without further checks.
template <SchemaRecord R>
void write_value(JsonAppender& out, const std::map<std::string, R, std::less<>>& entries) {
  out.raw('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    JsonBound bound;
    bound.string(key);
    write_value(bound, value);
    out.piece(bound.size() + 2, [&, first](auto& writer) {
      if (!first) writer.raw(',');
      writer.string(key);
      writer.raw(':');
      write_value(writer, value);
    });
    first = false;
  }
  out.raw('}');
}

template <class Out, SchemaRecord R>
void write_value(Out& out, const R& value) {
  out.raw('{');
  std::apply(
      [&](const auto&... members) {
        bool first = true;
        ((out.raw(first ? std::string_view("\"") : std::string_view(",\"")), first = false,
          out.raw(members.name), out.raw(std::string_view("\":")),
          write_value(out, value.*members.field)),
         ...);
      },
      RecordSchema<R>::members);
  out.raw('}');
}

// The compact text of `value`, written in one pass into a text sized from an
// estimate with some room to spare.
template <SchemaRecord R>
std::string write_document(const R& value) {
  JsonSizer estimate;
  write_value(estimate, value);
  std::string text;
  JsonAppender out(text, estimate.size() + estimate.size() / 32);
  write_value(out, value);
  out.finish();
  return text;
}

}  // namespace mirrowpine_manifest::detail
