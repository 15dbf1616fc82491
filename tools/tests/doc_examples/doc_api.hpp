// The names the C++ blocks of docs/api.md use without defining them: a
// failure, a progress bar, a cancel button and what a launcher does with a
// file.  The blocks name origins and folders of a real deployment, so they
// are compiled, not run.
#pragma once
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "doc_runner.hpp"
#include "mirrowpine_manifest/distribution.hpp"

namespace doc_api {

namespace md = mirrowpine_manifest::distribution;

inline void fail(const md::Error& error) { doc_examples::fault(error.message); }
inline void load_level(const std::filesystem::path&) {}
inline void draw(std::uint64_t, std::uint64_t) {}
inline void log_line(const std::string&) {}
inline void queue(std::string_view, std::uint64_t) {}
inline md::PublishObserver bars;
inline md::Observer uploads;
inline std::stop_source cancel;
inline constexpr std::string_view RELEASE_KEY_PEM = "a launcher's copy of release.pub";

}  // namespace doc_api
