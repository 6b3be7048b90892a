// The agent's own ceil(), fegetround() and fesetround() (src/link/libm_calls.cpp, linked into
// this test as into the agent) against the exact answers.
#include <cfenv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Through a pointer: a call of the symbol itself, which the compiler cannot expand inline.
double (*volatile const ceil_fn)(double) = &::ceil;
// Loading the volatile pointer on each call keeps the compiler from working out the result in
// advance.
double Ceil(double x) { return ceil_fn(x); }

TEST(LibmCalls, CeilIsExactForEveryKindOfDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, want;
  };
  // 4503599627370495.5 is 2^52 - 0.5, the largest double with a fraction. 9007199254740993 has no
  // exact double, but both literals round to the same one.
  const Case cases[] = {{0.0, 0.0},          {1.0, 1.0},           {1.5, 2.0},
                        {-1.5, -1.0},        {2.0000001, 3.0},     {-2.9999, -2.0},
                        {4503599627370495.5, 4503599627370496.0},  {1e300, 1e300},
                        {-1e300, -1e300},    {inf, inf},           {-inf, -inf},
                        {0.1, 1.0},          {9007199254740993.0, 9007199254740993.0}};
  for (const Case& c : cases) EXPECT_EQ(Ceil(c.x), c.want) << c.x;
  // 0.0 and -0.0 compare equal, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(Ceil(-0.5))) << "(-1, 0) gives -0.0";
  EXPECT_TRUE(std::signbit(Ceil(-0.0)));
  EXPECT_FALSE(std::signbit(Ceil(0.0)));
  EXPECT_TRUE(std::isnan(Ceil(std::nan(""))));
  for (int i = -2000; i <= 2000; ++i) {
    const double x = i / 7.0;
    // The ceiling in whole numbers: i = 8 gives 14 / 7 = 2, and i = -8 gives -(8 / 7) = -1, as
    // integer division drops the fraction.
    const double want = static_cast<double>(i > 0 ? (i + 6) / 7 : -((-i) / 7));
    EXPECT_EQ(Ceil(x), want) << x;
  }
}

#if defined(__x86_64__)
TEST(LibmCalls, RoundingModeSetAndReadBack) {
  // Volatile operands force the divisions to happen at run time, under the mode set just before.
  volatile double one = 1.0, three = 3.0;
  EXPECT_EQ(fegetround(), FE_TONEAREST);
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(fesetround(mode), 0);
    EXPECT_EQ(fegetround(), mode);
  }
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  const double up = one / three;
  ASSERT_EQ(fesetround(FE_DOWNWARD), 0);
  const double down = one / three;
  // Restored before the checks, so that later code runs in the default mode.
  ASSERT_EQ(fesetround(FE_TONEAREST), 0);
  EXPECT_GT(up, down) << "the SSE unit rounds as set";
  // An unknown mode is refused and leaves the current one in place.
  EXPECT_NE(fesetround(0x1234), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);
}
#endif

}  // namespace
