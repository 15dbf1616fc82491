// A block scanner that validates and skips one JSON object or array.
//
// The text is classified 64 bytes at a time with AVX2: quotes, structural
// characters, whitespace and the bytes of numbers and literals become bit
// masks, a carry-less multiply turns the quotes into the mask of string
// bodies, and a small grammar automaton then visits only the tokens (a
// structural character, the opening quote of a string, the first byte of a
// number or literal).  String bodies cost nothing beyond their classification.
//
// It accepts only what the byte-by-byte validator accepts, and stops at the
// same place.  Anything it does not handle itself (an escape, a byte from
// 0x80 up, any error at all, very deep nesting, a CPU without AVX2) makes it
// give up, and the caller validates the value the exact way, which also finds
// the error and its message.
#pragma once

namespace mirrowpine_manifest::detail {

// `value` is the '{' or '[' that opens a value ending before `end`.  Returns
// the byte after its closing bracket, or nullptr when the caller must
// validate the value itself.
const char* skip_container_fast(const char* value, const char* end);

}  // namespace mirrowpine_manifest::detail
