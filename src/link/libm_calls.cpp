// The three libm functions the agent binary calls, so that libm.so is not mapped at all (its
// mapping alone added about 300 KiB to the resident size): ceil() for the C++ library's hash
// tables (not expanded inline at -Os), and fegetround()/fesetround() for its number parser, which
// makes sure of round-to-nearest while it parses. They behave as the C library's do.
#include <cstdint>

// Exact for every double: values of 2^52 and more, infinities and NaN are returned as they are;
// -0.0 stays -0.0 and (-1, 0) gives -0.0.
extern "C" double ceil(double x) {
  if (!(__builtin_fabs(x) < 4503599627370496.0)) return x;  // 2^52: no fraction left, or NaN
  double t = static_cast<double>(static_cast<int64_t>(x));  // toward zero
  if (t < x) t += 1.0;
  return __builtin_copysign(t, x);
}

#if defined(__x86_64__)
namespace {
// The rounding-control bits of the x87 control word (FE_TONEAREST 0, FE_DOWNWARD 0x400,
// FE_UPWARD 0x800, FE_TOWARDZERO 0xc00); MXCSR holds the same two bits three places higher.
constexpr unsigned kRoundingBits = 0xc00;
}  // namespace

extern "C" int fegetround() {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & kRoundingBits;
}

extern "C" int fesetround(int mode) {
  if ((static_cast<unsigned>(mode) & ~kRoundingBits) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~kRoundingBits) | static_cast<unsigned>(mode));
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~(kRoundingBits << 3)) | (static_cast<unsigned>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}
#endif
