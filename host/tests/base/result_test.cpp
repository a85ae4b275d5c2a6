/*
 * Checks that wrapping an error joins its prefix and message, keeps the inner error reachable as
 * its cause, and that a result holds either a value or an error.
 */
#include "core/base/result.h"

#include <gtest/gtest.h>

namespace pindral {
namespace {

TEST(ResultTest, WrappedErrorKeepsItsCauseReachable) {
  Error inner("disk full");
  Error outer = Error::wrap("workspace export failed: ", inner);
  EXPECT_EQ(outer.message(), "workspace export failed: disk full");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "disk full");
  // is() matches the cause's message even though the wrapped error's own message is longer.
  EXPECT_TRUE(outer.is("disk full"));
  EXPECT_FALSE(outer.is("permission denied"));
}

TEST(ResultTest, ValueAndErrorAreExclusive) {
  Result<int> good(3);
  Result<int> bad(Error("nope"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-made Status counts as ok.
  Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace pindral
