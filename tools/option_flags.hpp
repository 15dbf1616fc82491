// The command-line flag of each library option an error turns on
// (distribution::Error::options), so that the tool points at its flags
// where the library speaks of its options plainly.
#pragma once

#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

// " (--sign, --unsigned)" for the options' flags, in their order; empty when
// none has one.
std::string flag_hint(const std::vector<std::string>& options);

}  // namespace mirrowpine_manifest::tool
