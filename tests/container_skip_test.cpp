// The block scanner that skips objects and arrays must agree with the
// byte-by-byte validator: whatever it accepts, the validator accepts and ends
// at the same byte; what it does not handle it leaves to the validator.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/container_skip.hpp"
#include "lib/json_reader.hpp"

namespace mirrowpine_manifest::detail {
namespace {

using namespace std::string_literals;

bool block_scanner_available() {
  static const bool available = skip_container_fast("[]", std::string_view("[]").end()) != nullptr;
  return available;
}

// Where each validator stops after the value at the start of `text`: the
// offset past it, or -1 when it refuses the value or leaves it alone.
long fast_end(std::string_view text) {
  const char* after = skip_container_fast(text.data(), text.data() + text.size());
  return after == nullptr ? -1 : after - text.data();
}
long stepwise_end(std::string_view text) {
  JsonReader reader(text);
  return reader.skip_value_stepwise() ? reader.position() - text.data() : -1;
}

// Pads `value` so that it starts `offset` bytes before a 64-byte boundary of
// the scan, which starts at the value itself: here by leading the value with
// an array whose one string fills the gap.
std::string straddling(std::string_view value, std::size_t offset) {
  return "[\"" + std::string(60 - offset, 'x') + "\"," + std::string(value) + "]";
}

TEST(ContainerSkip, TakesPlainValidValuesAndStopsWhereTheValidatorStops) {
  if (!block_scanner_available()) GTEST_SKIP() << "no AVX2 on this machine";
  const std::string values[] = {
      "{}",
      "[]",
      "[ ] ",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}} trailing)",
      "[0,-0,1.5,-2e10,3E+2,4.25e-3,12345678901234567890123]",
      "[0]",
      "{\"a\"\t:\r\n[ 1 , 2 ]\n}",
      R"(["{[,:]}", "}", "]"]],[)",
      R"([{"k":"v"},[[[]]],{}])",
      std::string(1000, '[') + std::string(1000, ']'),
      straddling(R"("a string across the boundary")", 10),
      straddling("123456789", 4),
      straddling("true", 2),
      straddling("-0.5e7", 3),
      "[" + std::string(300, ' ') + "1" + std::string(300, ' ') + "]",
  };
  for (const std::string& value : values) {
    EXPECT_NE(fast_end(value), -1) << value;
    EXPECT_EQ(fast_end(value), stepwise_end(value)) << value;
  }
}

TEST(ContainerSkip, RefusesEveryInvalidValue) {
  const std::string values[] = {
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[}",
      "{]",
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[.5]",
      "[+1]",
      "[tru]",
      "[true false]",
      "[truex]",
      "[nul]",
      "[1x]",
      "[\"a\"\"b\"]",
      "[\"a\"1]",
      "[1\"a\"]",
      "[\"tab\tinside\"]",
      "[\"nul\0inside\"]"s,
      "[1\x0C 2]",
      "{\"a\"\x1A 1}",
      "[1,/2]",
      "[[1]",
      "{\"open\":\"",
      straddling("[1,]", 5),
      straddling("\"x\"y", 1),
  };
  for (const std::string& value : values) {
    EXPECT_EQ(fast_end(value), -1) << value;
    EXPECT_EQ(stepwise_end(value), -1) << value;
  }
}

TEST(ContainerSkip, LeavesWhatItDoesNotHandleToTheValidator) {
  const std::string values[] = {
      R"(["escaped \" quote"])",
      R"(["\u00e9"])",
      "[\"caf\xc3\xa9\"]",
      std::string(1025, '[') + std::string(1025, ']'),
  };
  for (const std::string& value : values) {
    EXPECT_EQ(fast_end(value), -1) << value;
    EXPECT_EQ(stepwise_end(value), static_cast<long>(value.size())) << value;
  }
}

TEST(ContainerSkip, SkipValueGivesTheValidatorsMessages) {
  for (const std::string_view text : {"[1,]", "[1\x0C 2]", "{\"a\":01}"}) {
    JsonReader fast(text);
    JsonReader stepwise(text);
    EXPECT_FALSE(fast.skip_value());
    EXPECT_FALSE(stepwise.skip_value_stepwise());
    EXPECT_EQ(fast.error(), stepwise.error()) << text;
  }
}

}  // namespace
}  // namespace mirrowpine_manifest::detail
