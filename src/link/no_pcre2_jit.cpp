// The agent compiles its patterns with PCRE2 but never asks for the JIT compiler. The static
// library's matcher and free functions still name three JIT entry points, and those names would
// pull in the whole JIT object (about 220 KiB of code, all of it resident once touched around).
// They are bound here instead. Each is reached only for a pattern that went through
// pcre2_jit_compile, which this program does not link (a call to it fails at link time).
#include <cstddef>

extern "C" {

namespace {
constexpr int kJitUnavailable = -45;  // PCRE2_ERROR_JIT_BADOPTION
}

void _pcre2_jit_free_8(void*, void*) {}
int _pcre2_jit_check_exec_8(const void*) { return 0; }
int pcre2_jit_match_8(const void*, const void*, size_t, size_t, unsigned, void*, void*) {
  return kJitUnavailable;
}

}  // extern "C"
