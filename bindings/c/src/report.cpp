// Reports of the C interface: named fields read by name.
#include <cstring>

#include "handles.hpp"

namespace {

using mirrowpine_manifest::distribution::ByteCount;

// Compares names in order and gives the first match. The pointer leads into the report's own
// vector, so it is valid only while the report lives and gains no fields.
const mwpm_report::Field* field_named(const mwpm_report* report, const char* name) {
  if (report == nullptr || name == nullptr) return nullptr;
  for (const mwpm_report::Field& field : report->fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The field `name` of `type`, or the status saying why there is none.
mwpm_status typed_field(const mwpm_report* report, const char* name, mwpm_field_type type,
                        const mwpm_report::Field*& field) {
  // `field` is set even when its type is wrong, so callers must check the status before using it.
  // A NULL report or name comes out as MWPM_NOT_FOUND, like an unknown name.
  field = field_named(report, name);
  if (field == nullptr) return MWPM_NOT_FOUND;
  return field->type == type ? MWPM_OK : MWPM_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

size_t mwpm_report_field_count(const mwpm_report* report) {
  return report != nullptr ? report->fields.size() : 0;
}

const char* mwpm_report_field_name(const mwpm_report* report, size_t index) {
  // A NULL report counts 0 fields, so this one comparison covers it as well as an index past the
  // end.
  if (index >= mwpm_report_field_count(report)) return nullptr;
  return report->fields[index].name.c_str();
}

mwpm_field_type mwpm_report_field_type(const mwpm_report* report, size_t index) {
  if (index >= mwpm_report_field_count(report)) return static_cast<mwpm_field_type>(0);
  return report->fields[index].type;
}

mwpm_status mwpm_report_count128(const mwpm_report* report, const char* name, uint64_t* high,
                                 uint64_t* low) {
  const mwpm_report::Field* field = nullptr;
  if (mwpm_status status = typed_field(report, name, MWPM_FIELD_COUNT, field)) return status;
  // Splits the count into two halves: 2^64 + 5 gives high 1 and low 5.
  if (high != nullptr) *high = static_cast<uint64_t>(field->count >> 64);
  if (low != nullptr) *low = static_cast<uint64_t>(field->count);
  return MWPM_OK;
}

mwpm_status mwpm_report_count(const mwpm_report* report, const char* name, uint64_t* value) {
  uint64_t high = 0;
  uint64_t low = 0;
  if (mwpm_status status = mwpm_report_count128(report, name, &high, &low)) return status;
  // A count above 64 bits is refused instead of cut short, with the same status as a field of
  // another type; mwpm_report_count128 reads such a count in full.
  if (high != 0) return MWPM_INVALID_ARGUMENT;
  if (value != nullptr) *value = low;
  return MWPM_OK;
}

mwpm_status mwpm_report_real(const mwpm_report* report, const char* name, double* value) {
  const mwpm_report::Field* field = nullptr;
  if (mwpm_status status = typed_field(report, name, MWPM_FIELD_REAL, field)) return status;
  if (value != nullptr) *value = field->real;
  return MWPM_OK;
}

mwpm_status mwpm_report_text_count(const mwpm_report* report, const char* name, size_t* count) {
  const mwpm_report::Field* field = nullptr;
  if (mwpm_status status = typed_field(report, name, MWPM_FIELD_TEXT, field)) return status;
  if (count != nullptr) *count = field->texts.size();
  return MWPM_OK;
}

// There is no status here, so a missing field, a field of another type and an index past the end
// all give NULL. The text belongs to the report and must not be freed.
const char* mwpm_report_text(const mwpm_report* report, const char* name, size_t index) {
  const mwpm_report::Field* field = nullptr;
  if (typed_field(report, name, MWPM_FIELD_TEXT, field) != MWPM_OK) return nullptr;
  return index < field->texts.size() ? field->texts[index].c_str() : nullptr;
}

// Ends the texts and names handed out from this report as well; NULL is accepted.
void mwpm_report_free(mwpm_report* report) { delete report; }

}  // extern "C"
