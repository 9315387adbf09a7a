#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(FormatInteger, WritesDecimalWithASignAndNoPadding) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {-1, "-1"},
      {32767, "32767"},
      {-32768, "-32768"},
      {300000, "300000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    console::IntegerDigits digits;
    EXPECT_EQ(console::FormatInteger(c.value, digits), c.text);
  }
}

}  // namespace
