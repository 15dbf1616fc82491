// Escaping for people and for JSON.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/safe_url.hpp"

namespace {

using mirrowpine_manifest::tool::escaped;
using mirrowpine_manifest::tool::json_string;

TEST(Escaped, ShowsEveryByteThatCouldDisturbATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"shards/vyl-portal/0x01000827.bin", "shards/vyl-portal/0x01000827.bin"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},  // printable UTF-8 passes
      {"a\x1b]0;title\x07z", "a\\x1b]0;title\\x07z"},            // OSC retitling
      {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"c1\xC2\x9B", "c1\\xc2\\x9b"},               // CSI as a C1 character
      {"bidi\xE2\x80\xAE", "bidi\\xe2\\x80\\xae"},  // right-to-left override
      {"bad\xFF\xC3", "bad\\xff\\xc3"},             // invalid, truncated
      {"over\xC0\xAF", "over\\xc0\\xaf"},           // overlong '/'
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escaped(text), shown) << shown;
}

TEST(JsonString, EscapesControlsAndReplacesInvalidBytes) {
  EXPECT_EQ(json_string("plain"), "\"plain\"");
  EXPECT_EQ(json_string("q\"b\\n\n\x01\x7f"), "\"q\\\"b\\\\n\\n\\u0001\\u007f\"");
  EXPECT_EQ(json_string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(json_string("x\xFFy"), "\"x\xEF\xBF\xBDy\"");
}

TEST(UrlRefusal, AcceptsOnlyPlainRelativePaths) {
  using mirrowpine_manifest::tool::url_refusal;
  EXPECT_EQ(url_refusal("shards/a.bin"), "");
  const std::string refused[] = {"",     "/etc/passwd", "a/../b", "./a",
                                 "a//b", "a\\b",        "..",     std::string("a\0b", 3)};
  for (const std::string& url : refused) {
    EXPECT_NE(url_refusal(url), "") << escaped(url);
  }
}

}  // namespace
