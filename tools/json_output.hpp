// The JSON a command prints instead of text (docs/json-output.md), in one of
// two forms:
//  - a document (--json): one object, written as its parts are found.  Its
//    lists are arrays written an element at a time, each element on a line
//    of its own, so that a list of millions (a catalog's entries) is never
//    held whole;
//  - lines (--json-lines): one object per line, each with a "type"; the
//    last one, of type "summary", holds the head, the ending members and
//    each list's count under the list's name.
// The same members make both: a command says what it prints once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_line.hpp"

namespace mirrowpine_manifest::tool {

enum class JsonForm { document, lines };

// The form --json (`document`) or --json-lines (`lines`) asks for, if either.
std::optional<JsonForm> json_form(bool document, bool lines);

class JsonOutput {
 public:
  // `lists`: the names of the document's arrays, in the order they are
  // filled; a list no element comes for is written empty.
  JsonOutput(JsonForm form, std::vector<std::string_view> lists);

  bool lines() const { return form_ == JsonForm::lines; }

  // Members known before any list: the document's first ones.
  void head(const JsonLine& members);
  // A member whose value is an object, such as verify's signature; in
  // lines, a line of type `name`.
  void object(std::string_view name, const JsonLine& members);
  // One element of `list`, one of the lists given; in lines, a line of type
  // `type`.
  void item(std::string_view list, std::string_view type, const JsonLine& members);
  // The last members, ending the document; in lines, the summary line.
  void finish(const JsonLine& members);

 private:
  void member(std::string_view text);
  void close_list();
  // Closes the list being written and writes the lists before `index` that
  // got no element, empty.
  void advance_to(std::size_t index);

  JsonForm form_;
  std::vector<std::string_view> lists_;
  std::vector<std::uint64_t> counts_;
  std::size_t next_ = 0;              // the first list not yet begun
  std::optional<std::size_t> open_;   // the list being written
  bool started_ = false;              // the document's "{" is written
  bool any_member_ = false;           // a member follows the "{"
  std::string head_;                  // lines: the head's members, for the summary
};

}  // namespace mirrowpine_manifest::tool
