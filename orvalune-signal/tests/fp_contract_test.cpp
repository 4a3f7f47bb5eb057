// Float contraction is off for the whole project (cmake/FloatContraction.cmake) so that every
// build gives the same bits. This probe shows that the setting reaches the compiler and holds
// exactly where a compiler would otherwise fuse: each case computes a*b+c on operands whose
// exact product needs more bits than one rounding keeps, so a fused multiply-add (one rounding)
// and a multiply followed by an add (two roundings) give different results. Built without
// -ffp-contract=off, GCC and Clang fuse in the functions compiled for an FMA target, and in the
// plain ones wherever the baseline has FMA (aarch64, x86 with -march=native): the cases fail.

#include <gtest/gtest.h>

#include <cmath>

namespace {

[[gnu::noinline]] double mul_add_d(double a, double b, double c) { return a * b + c; }
[[gnu::noinline]] float mul_add_f(float a, float b, float c) { return a * b + c; }

#if defined(__x86_64__) || defined(__i386__)
#define ORVALUNE_FMA_TARGET 1
// The same expression in a kernel compiled for a vector instruction set with FMA, the way the
// run-time selected kernels are.
[[gnu::noinline, gnu::target("avx2,fma")]] double mul_add_fma_d(double a, double b, double c) {
    return a * b + c;
}
[[gnu::noinline, gnu::target("avx2,fma")]] float mul_add_fma_f(float a, float b, float c) {
    return a * b + c;
}
#endif

// (1 + e)(1 - e) - 1 is -e^2 exactly; rounded once it stays, rounded twice the product becomes
// 1 and the sum 0. Operands come through volatiles so that no constant reaches the function and
// folds the expression at compile time.
template <class T>
void expect_unfused(T (*fn)(T, T, T), T e, const char* name) {
    volatile T a = T(1) + e, b = T(1) - e, c = T(-1);
    volatile T product = a * b;  // a store rounds to T
    const T unfused = product + c;
    ASSERT_EQ(unfused, T(0)) << name;
    ASSERT_NE(std::fma(T(a), T(b), T(c)), unfused) << name << ": operands do not tell fused from unfused";
    EXPECT_EQ(fn(a, b, c), unfused) << name << ": a*b+c was fused into one rounding";
}

TEST(FloatContraction, MultiplyAndAddRoundTwiceInPlainCode) {
    expect_unfused<double>(mul_add_d, std::ldexp(1.0, -30), "double");
    expect_unfused<float>(mul_add_f, std::ldexp(1.0f, -13), "float");
}

TEST(FloatContraction, MultiplyAndAddRoundTwiceInFmaKernels) {
#ifdef ORVALUNE_FMA_TARGET
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "this CPU has no FMA";
    expect_unfused<double>(mul_add_fma_d, std::ldexp(1.0, -30), "double, target avx2+fma");
    expect_unfused<float>(mul_add_fma_f, std::ldexp(1.0f, -13), "float, target avx2+fma");
#else
    GTEST_SKIP() << "no per-function instruction-set targets here; the plain case covers it";
#endif
}

}  // namespace
