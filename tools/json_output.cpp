// Writing a command's JSON as a document or as lines.
#include "json_output.hpp"

#include <algorithm>
#include <mirrowpine_manifest/distribution/text.hpp>

#include "output.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// `{"type":TYPE` and each non-empty part, comma-separated, then `}`.
std::string typed_object(std::string_view type, std::initializer_list<std::string_view> parts) {
  std::string line = "{\"type\":" + distribution::json_string(type);
  for (const std::string_view part : parts) {
    if (!part.empty()) line.append(",").append(part);
  }
  return line + "}";
}

}  // namespace

std::optional<JsonForm> json_form(bool document, bool lines) {
  if (document) return JsonForm::document;
  if (lines) return JsonForm::lines;
  return std::nullopt;
}

JsonOutput::JsonOutput(JsonForm form, std::vector<std::string_view> lists)
    : form_(form), lists_(std::move(lists)), counts_(lists_.size(), 0) {}

void JsonOutput::member(std::string_view text) {
  if (!started_) output::json_text("{");
  started_ = true;
  if (text.empty()) return;
  if (any_member_) output::json_text(",");
  output::json_text(text);
  any_member_ = true;
}

void JsonOutput::close_list() {
  if (!open_) return;
  output::json_text(counts_[*open_] == 0 ? "]" : "\n]");
  open_.reset();
}

void JsonOutput::advance_to(std::size_t index) {
  close_list();
  for (; next_ < index; ++next_) member(distribution::json_string(lists_[next_]) + ":[]");
}

void JsonOutput::head(const JsonLine& members) {
  if (lines()) {
    head_ = members.members();
    return;
  }
  member(members.members());
}

void JsonOutput::object(std::string_view name, const JsonLine& members) {
  if (lines()) {
    output::json_line(typed_object(name, {members.members()}));
    return;
  }
  close_list();
  member(distribution::json_string(name) + ":" + members.str());
}

void JsonOutput::item(std::string_view list, std::string_view type, const JsonLine& members) {
  const auto index = static_cast<std::size_t>(std::ranges::find(lists_, list) - lists_.begin());
  if (lines()) {
    ++counts_[index];
    output::json_line(typed_object(type, {members.members()}));
    return;
  }
  if (open_ != index) {
    advance_to(index);
    member(distribution::json_string(list) + ":[");
    open_ = index;
    next_ = index + 1;
  }
  output::json_text(counts_[index] == 0 ? "\n  " : ",\n  ");
  output::json_text(members.str());
  ++counts_[index];
}

void JsonOutput::finish(const JsonLine& members) {
  if (lines()) {
    std::string counts;
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      if (i > 0) counts += ',';
      counts += distribution::json_string(lists_[i]) + ":" + std::to_string(counts_[i]);
    }
    output::json_line(typed_object("summary", {head_, members.members(), counts}));
    return;
  }
  advance_to(lists_.size());
  member(members.members());
  output::json_text("}\n");
}

}  // namespace mirrowpine_manifest::tool
