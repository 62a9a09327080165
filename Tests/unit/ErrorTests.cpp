/*
 * Checks that %d placeholders are filled in order, negative and large values included, and that
 * the raising helpers throw EVantrelError.
 */
#include <gtest/gtest.h>

#include "VantrelError.h"

using namespace Vantrel;

TEST(VantrelError, FormatsPlaceholdersInOrder) {
  EXPECT_EQ(FormatMessage("Value must be between %d and %d", {1, 4294967295LL}),
            "Value must be between 1 and 4294967295");
  // A placeholder without an argument stays in the text.
  EXPECT_EQ(FormatMessage("no args %d", {}), "no args %d");
  EXPECT_EQ(FormatMessage("(%d)", {-2}), "(-2)");
  try {
    RaiseVantrelErrorFmt("Buffer size is invalid (%d)", {300});
    FAIL();
  } catch (const EVantrelError& E) {
    EXPECT_STREQ(E.what(), "Buffer size is invalid (300)");
  }
  EXPECT_THROW(RaiseInternalError(), EVantrelError);
}
