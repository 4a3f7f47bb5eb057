// Group decoding of SVB16. On x86-64 with SSSE3 each group of eight values is expanded from its
// (up to 16) data bytes by one byte shuffle chosen by the key byte, zigzag-decoded and
// prefix-summed in vector registers: no data-dependent branch and no serial dependency on the
// data position inside a group. With AVX2 two groups share each instruction, with AVX-512 (and
// its byte expand) four. On aarch64 Advanced SIMD does what SSSE3 does, one group per step, with
// its table lookup as the shuffle. Elsewhere a portable loop does the same work value by value.

#include "svb16_groups.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORVALUNE_SVB16_SSSE3 1
#endif

// Advanced SIMD is part of every ARMv8-A core, so this kernel needs no run-time check. The lanes
// are filled from the data bytes in little-endian order: big-endian targets keep the portable loop.
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__GNUC__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define ORVALUNE_SVB16_NEON 1
#endif

namespace orvalune::pod5::detail {
namespace {

std::size_t decode_groups_portable(const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data,
                                   std::size_t data_size, std::size_t& pos, std::uint16_t& sum,
                                   std::int16_t* out) {
  std::size_t g = 0;
  std::size_t p = pos;
  std::uint16_t s = sum;
  for (; g < groups && data_size - p >= 16; ++g) {
    const unsigned key = keys[g];
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned wide = (key >> bit) & 1u;
      std::uint16_t z = data[p];
      z |= static_cast<std::uint16_t>((data[p + 1] << 8) & (0u - wide));
      p += 1 + wide;
      s = static_cast<std::uint16_t>(s + ((z >> 1) ^ (0u - (z & 1u))));
      out[g * 8 + bit] = static_cast<std::int16_t>(s);
    }
  }
  pos = p;
  sum = s;
  return g;
}

#if defined(ORVALUNE_SVB16_SSSE3) || defined(ORVALUNE_SVB16_NEON)

// For every key byte: the shuffle that places the group's value bytes into eight 16-bit lanes
// (0x80 zeroes a lane's high byte for a one-byte value), and the group's length in data bytes.
struct GroupTables {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};

constexpr GroupTables make_tables() {
  GroupTables t;
  for (unsigned key = 0; key < 256; ++key) {
    unsigned p = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const bool wide = (key >> i) & 1u;
      t.shuffle[key][2 * i] = static_cast<std::uint8_t>(p);
      t.shuffle[key][2 * i + 1] = wide ? static_cast<std::uint8_t>(p + 1) : 0x80;
      p += wide ? 2 : 1;
    }
    t.length[key] = static_cast<std::uint8_t>(p);
  }
  return t;
}

constexpr GroupTables kTables = make_tables();

#endif

#ifdef ORVALUNE_SVB16_SSSE3

__attribute__((target("ssse3"))) std::size_t decode_groups_ssse3(
    const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data, std::size_t data_size,
    std::size_t& pos, std::uint16_t& sum, std::int16_t* out) {
  std::size_t g = 0;
  std::size_t p = pos;
  const __m128i one = _mm_set1_epi16(1);
  __m128i running = _mm_set1_epi16(static_cast<short>(sum));
  for (; g < groups && data_size - p >= 16; ++g) {
    const unsigned key = keys[g];
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i z = _mm_shuffle_epi8(
        bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.shuffle[key].data())));
    p += kTables.length[key];
    // zigzag: (z >> 1) ^ -(z & 1)
    __m128i d = _mm_xor_si128(_mm_srli_epi16(z, 1), _mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(z, one)));
    // inclusive prefix sum over the eight lanes, then the running sum carried in
    d = _mm_add_epi16(d, _mm_slli_si128(d, 2));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi16(d, _mm_slli_si128(d, 8));
    d = _mm_add_epi16(d, running);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * 8), d);
    running = _mm_shufflehi_epi16(d, 0xFF);
    running = _mm_unpackhi_epi64(running, running);
  }
  pos = p;
  sum = static_cast<std::uint16_t>(_mm_extract_epi16(running, 0));
  return g;
}

// Two groups per step: group A's bytes and shuffle in the low 128-bit lane, group B's in the
// high one (a byte shuffle never crosses lanes). Each lane is prefix-summed on its own, the high
// lane then adds group A's total, and the running sum is carried in from before the pair. The
// carry to the next pair is the running sum plus the pair's total, worked out beside the stored
// values, so the loop's only dependency from pair to pair is one addition. The last group, if
// the pairs leave one, and the groups once fewer than 32 data bytes remain go to the SSSE3 loop.
__attribute__((target("avx2"))) std::size_t decode_groups_avx2(
    const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data, std::size_t data_size,
    std::size_t& pos, std::uint16_t& sum, std::int16_t* out) {
  std::size_t g = 0;
  std::size_t p = pos;
  const __m256i one = _mm256_set1_epi16(1);
  __m256i running = _mm256_set1_epi16(static_cast<short>(sum));
  // Both groups' 16-byte loads lie inside the data: B starts at most 16 bytes after A.
  for (; g + 2 <= groups && data_size - p >= 32; g += 2) {
    const unsigned key_a = keys[g], key_b = keys[g + 1];
    const std::size_t p_b = p + kTables.length[key_a];
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p_b)), 1);
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kTables.shuffle[key_a].data()))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.shuffle[key_b].data())), 1);
    p = p_b + kTables.length[key_b];
    const __m256i z = _mm256_shuffle_epi8(bytes, shuffle);
    // zigzag: (z >> 1) ^ -(z & 1)
    __m256i d = _mm256_xor_si256(_mm256_srli_epi16(z, 1),
                                 _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(z, one)));
    // inclusive prefix sums within each lane
    d = _mm256_add_epi16(d, _mm256_slli_si256(d, 2));
    d = _mm256_add_epi16(d, _mm256_slli_si256(d, 4));
    d = _mm256_add_epi16(d, _mm256_slli_si256(d, 8));
    // each lane's total in all its positions; group A's total carried into the high lane
    __m256i total = _mm256_shufflehi_epi16(d, 0xFF);
    total = _mm256_unpackhi_epi64(total, total);
    d = _mm256_add_epi16(d, _mm256_permute2x128_si256(total, total, 0x08));
    // the pair's total (B's last value before the carry in) in both lanes
    const __m256i last = _mm256_shufflehi_epi16(d, 0xFF);
    const __m256i pair_total = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(last, last), 0xFF);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * 8), _mm256_add_epi16(d, running));
    running = _mm256_add_epi16(running, pair_total);
  }
  pos = p;
  sum = static_cast<std::uint16_t>(_mm256_extract_epi16(running, 0));
  return g + decode_groups_ssse3(keys + g, groups - g, data, data_size, pos, sum, out + g * 8);
}

// Four groups per step with AVX-512: the groups' data bytes lie one after the other, so a single
// byte expand of the next 64 data bytes places all 32 values: the expand mask takes one byte for every value and a
// second for every wide one (the key bits deposited into the odd positions). The 32 lanes are
// prefix-summed by shifts across the whole register; as in the AVX2 loop, the carry to the next
// step is the running sum plus the step's total, one addition from step to step.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"))) std::size_t decode_groups_avx512(
    const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data, std::size_t data_size,
    std::size_t& pos, std::uint16_t& sum, std::int16_t* out) {
  std::size_t g = 0;
  std::size_t p = pos;
  const __m512i one = _mm512_set1_epi16(1);
  const __m512i lane = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                        15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Lane i takes lane i - s (lanes below s take zero), for s = 1, 2, 4, 8, 16.
  const __m512i from1 = _mm512_sub_epi16(lane, _mm512_set1_epi16(1));
  const __m512i from2 = _mm512_sub_epi16(lane, _mm512_set1_epi16(2));
  const __m512i from4 = _mm512_sub_epi16(lane, _mm512_set1_epi16(4));
  const __m512i from8 = _mm512_sub_epi16(lane, _mm512_set1_epi16(8));
  const __m512i from16 = _mm512_sub_epi16(lane, _mm512_set1_epi16(16));
  const __m512i last = _mm512_set1_epi16(31);
  __m512i running = _mm512_set1_epi16(static_cast<short>(sum));
  // Four groups take at most 64 data bytes, all inside the data.
  for (; g + 4 <= groups && data_size - p >= 64; g += 4) {
    std::uint32_t key;
    std::memcpy(&key, keys + g, sizeof key);
    const __mmask64 take = _pdep_u64(key, 0xAAAAAAAAAAAAAAAAull) | 0x5555555555555555ull;
    // The register form of the expand: the empty asm keeps the compiler from folding the load
    // into it, as the memory form is several times slower.
    __m512i bytes = _mm512_loadu_si512(data + p);
    __asm__("" : "+v"(bytes));
    const __m512i z = _mm512_maskz_expand_epi8(take, bytes);
    p += 32 + static_cast<std::size_t>(_mm_popcnt_u32(key));
    // zigzag: (z >> 1) ^ -(z & 1)
    __m512i d = _mm512_xor_si512(_mm512_srli_epi16(z, 1),
                                 _mm512_sub_epi16(_mm512_setzero_si512(), _mm512_and_si512(z, one)));
    d = _mm512_add_epi16(d, _mm512_maskz_permutexvar_epi16(0xFFFFFFFEu, from1, d));
    d = _mm512_add_epi16(d, _mm512_maskz_permutexvar_epi16(0xFFFFFFFCu, from2, d));
    d = _mm512_add_epi16(d, _mm512_maskz_permutexvar_epi16(0xFFFFFFF0u, from4, d));
    d = _mm512_add_epi16(d, _mm512_maskz_permutexvar_epi16(0xFFFFFF00u, from8, d));
    d = _mm512_add_epi16(d, _mm512_maskz_permutexvar_epi16(0xFFFF0000u, from16, d));
    _mm512_storeu_si512(out + g * 8, _mm512_add_epi16(d, running));
    running = _mm512_add_epi16(running, _mm512_permutexvar_epi16(last, d));
  }
  pos = p;
  sum = static_cast<std::uint16_t>(_mm_extract_epi16(_mm512_castsi512_si128(running), 0));
  return g + decode_groups_avx2(keys + g, groups - g, data, data_size, pos, sum, out + g * 8);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                          __builtin_cpu_supports("popcnt") && has_avx2() && has_ssse3();
  return yes;
}

#endif

#ifdef ORVALUNE_SVB16_NEON

// The SSSE3 loop in Advanced SIMD. The table lookup gives zero for the shuffle's 0x80 entries
// (any index past the 16 bytes), as the x86 shuffle does. The carry to the next group is the
// running sum plus the group's total, taken from the prefix sums before the carry is added, so
// that the only dependency from group to group is one addition.
std::size_t decode_groups_neon(const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data,
                               std::size_t data_size, std::size_t& pos, std::uint16_t& sum,
                               std::int16_t* out) {
  std::size_t g = 0;
  std::size_t p = pos;
  const uint16x8_t one = vdupq_n_u16(1);
  const uint16x8_t zero = vdupq_n_u16(0);
  uint16x8_t running = vdupq_n_u16(sum);
  for (; g < groups && data_size - p >= 16; ++g) {
    const unsigned key = keys[g];
    const uint8x16_t bytes = vld1q_u8(data + p);
    const uint16x8_t z = vreinterpretq_u16_u8(vqtbl1q_u8(bytes, vld1q_u8(kTables.shuffle[key].data())));
    p += kTables.length[key];
    // zigzag: (z >> 1) ^ -(z & 1), the lane test giving -(z & 1) as an all-ones mask
    uint16x8_t d = veorq_u16(vshrq_n_u16(z, 1), vtstq_u16(z, one));
    // inclusive prefix sum over the eight lanes: add the lanes shifted up by 1, 2 and 4
    d = vaddq_u16(d, vextq_u16(zero, d, 7));
    d = vaddq_u16(d, vextq_u16(zero, d, 6));
    d = vaddq_u16(d, vextq_u16(zero, d, 4));
    vst1q_s16(out + g * 8, vreinterpretq_s16_u16(vaddq_u16(d, running)));
    running = vaddq_u16(running, vdupq_laneq_u16(d, 7));
  }
  pos = p;
  sum = vgetq_lane_u16(running, 0);
  return g;
}

#endif

}  // namespace

bool svb16_kernel_runs(Svb16Kernel kernel) {
  switch (kernel) {
    case Svb16Kernel::Portable: return true;
#ifdef ORVALUNE_SVB16_SSSE3
    case Svb16Kernel::Ssse3: return has_ssse3();
    case Svb16Kernel::Avx2: return has_avx2() && has_ssse3();
    case Svb16Kernel::Avx512: return has_avx512();
#endif
#ifdef ORVALUNE_SVB16_NEON
    case Svb16Kernel::Neon: return true;
#endif
    default: return false;
  }
}

std::size_t decode_svb16_groups_with(Svb16Kernel kernel, const std::uint8_t* keys, std::size_t groups,
                                     const std::uint8_t* data, std::size_t data_size, std::size_t& pos,
                                     std::uint16_t& sum, std::int16_t* out) {
#ifdef ORVALUNE_SVB16_SSSE3
  const bool x86 = kernel != Svb16Kernel::Portable && kernel != Svb16Kernel::Neon;
  if (kernel == Svb16Kernel::Avx512 && has_avx512())
    return decode_groups_avx512(keys, groups, data, data_size, pos, sum, out);
  if (x86 && kernel >= Svb16Kernel::Avx2 && svb16_kernel_runs(Svb16Kernel::Avx2))
    return decode_groups_avx2(keys, groups, data, data_size, pos, sum, out);
  if (x86 && has_ssse3())
    return decode_groups_ssse3(keys, groups, data, data_size, pos, sum, out);
#endif
#ifdef ORVALUNE_SVB16_NEON
  if (kernel == Svb16Kernel::Neon) return decode_groups_neon(keys, groups, data, data_size, pos, sum, out);
#endif
  return decode_groups_portable(keys, groups, data, data_size, pos, sum, out);
}

std::size_t decode_svb16_groups(const std::uint8_t* keys, std::size_t groups, const std::uint8_t* data,
                                std::size_t data_size, std::size_t& pos, std::uint16_t& sum,
                                std::int16_t* out) {
#ifdef ORVALUNE_SVB16_NEON
  constexpr Svb16Kernel widest = Svb16Kernel::Neon;
#else
  constexpr Svb16Kernel widest = Svb16Kernel::Avx512;
#endif
  return decode_svb16_groups_with(widest, keys, groups, data, data_size, pos, sum, out);
}

}  // namespace orvalune::pod5::detail
