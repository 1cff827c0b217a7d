// CPU dispatch, for every kernel that has a faster path for some processors: the one place
// that decides which such paths are compiled, and how a call picks one at run time.
//
// TOVELA_AVX is defined where AVX code can be compiled beside the baseline (x86-64, GCC or
// Clang): such code is marked TOVELA_TARGET_AVX and runs only where has_avx() holds.
// TOVELA_CLONES marks a function that the compiler builds twice, for x86-64-v3 (AVX2, FMA)
// and the baseline, the loader picking one by the processor. Every dispatched path gives
// the baseline's bits. TOVELA_NO_DISPATCH (the baseline build, TOVELA_DISPATCH=OFF) leaves
// all of them out, so that the baseline code alone is compiled and tested there.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(TOVELA_NO_DISPATCH)
#define TOVELA_AVX 1
#define TOVELA_TARGET_AVX __attribute__((target("avx")))
#define TOVELA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#include <immintrin.h>
#else
#define TOVELA_CLONES
#endif

namespace tovela {

#ifdef TOVELA_AVX
// Whether the processor runs AVX code, asked once.
inline bool has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}
#endif

}  // namespace tovela
