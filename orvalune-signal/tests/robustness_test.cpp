// Arbitrary input through read preparation and per-read rows: move tables of
// any content, CIGARs with huge lengths or unknown codes, extreme trim and
// sample counts, maps that are empty, negative, inverted or huge, and
// non-finite samples. Nothing may crash or read outside a buffer (run under
// the sanitizers), and every result must keep its shape invariants.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "orvalune/signal/chunk/prepare.hpp"
#include "orvalune/signal/chunk/rows.hpp"
#include "orvalune/signal/mapping.hpp"
#include "orvalune/signal/stats.hpp"

namespace os = orvalune::signal;

namespace {

using I64 = std::numeric_limits<std::int64_t>;

// Picks uniformly among the listed values, so a value listed twice is drawn twice as often; for
// example {0, 0, 1, 1, 2, 255} draws 0 and 1 with probability 1/3 each. The list must not be
// empty.
template <class T>
T pick(std::mt19937_64& rng, std::initializer_list<T> values) {
    std::uniform_int_distribution<std::size_t> d(0, values.size() - 1);
    return *(values.begin() + static_cast<std::ptrdiff_t>(d(rng)));
}

// Returns a uniform value in [0, n - 1]; every call here passes a positive n.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Requests every feature channel id from 0 up to FeatureChannel::COUNT - 1, both signal channels,
// and the given dwell window, so that every row builder runs.
os::ChunkSpec every_channel(std::uint64_t window) {
    os::ChunkSpec chunk_spec;
    for (std::size_t c = 0; c < os::FeatureChannel::COUNT; ++c) {
        chunk_spec.feature_channels.push_back(static_cast<os::FeatureChannel::Id>(c));
    }
    chunk_spec.signal_channels = {os::SignalChannel::Signal, os::SignalChannel::Residual};
    chunk_spec.dwell_window = window;
    return chunk_spec;
}

void check_rows(const os::ProcessedRead& read, const os::ReadRows& rows, const os::ChunkSpec& chunk_spec) {
    // A map with m entries describes m - 1 bases, and an empty map describes none.
    const std::size_t bases = read.seq_to_sig_map.empty() ? 0 : read.seq_to_sig_map.size() - 1;
    ASSERT_EQ(rows.base_rows.size(), chunk_spec.feature_channels.size());
    // Each base row must either cover every base or be empty.
    for (const auto& row : rows.base_rows) ASSERT_TRUE(row.size() == bases || row.empty());
    ASSERT_EQ(rows.signal_rows.size(), chunk_spec.signal_channels.size());
    for (const auto& row : rows.signal_rows) ASSERT_EQ(row.size(), read.signal.size());
}

std::shared_ptr<const os::KmerLevelTable> small_table() {
    auto t = std::make_shared<os::KmerLevelTable>();
    const char* kmers[] = {"AAA", "ACG", "CGT", "GTA", "TTT", ""};
    double v = 0.5;
    // The pre-increment stores 1.25, 2.0, 2.75, 3.5, 4.25 and 5.0; the keys have fixed lengths,
    // while kmer_len below is drawn from 1 to 4.
    for (const char* k : kmers) t->insert_or_assign(k, v += 0.75);
    return t;
}

TEST(Robustness, ArbitraryReadsThroughPreparationAndRows) {
    std::mt19937_64 rng(2024);
    const auto table = small_table();
    std::size_t produced = 0, produced_reference = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        // Signals of 0 to 119 random 16-bit samples; every seventh trial makes the signal flat at
        // 5.
        std::vector<std::int16_t> signal(below(rng, 120));
        for (auto& s : signal) s = static_cast<std::int16_t>(rng());
        if (trial % 7 == 0) std::fill(signal.begin(), signal.end(), std::int16_t{5});

        std::vector<std::uint8_t> moves(below(rng, 60));
        for (auto& m : moves) m = pick<std::uint8_t>(rng, {0, 0, 1, 1, 2, 255});

        // The trim values include negative numbers and both int64 extremes, so that offset
        // arithmetic inside preparation meets overflow-sized values; num_samples and stride range
        // from 0 to their type's maximum in the same way.
        const std::int64_t trim = pick<std::int64_t>(
            rng, {0, 3, -7, 50, 119, I64::min(), I64::max(), static_cast<std::int64_t>(below(rng, 130))});
        const std::uint64_t num_samples = pick<std::uint64_t>(
            rng, {signal.size(), 0, 10, 500, std::numeric_limits<std::uint64_t>::max(),
                  std::uint64_t{1} << 63, below(rng, 200)});
        const std::uint32_t stride = pick<std::uint32_t>(rng, {1, 2, 5, 0, 0xFFFFFFFFu});

        std::string sequence(below(rng, 40), 'A');
        // Sequence characters come from an 11-character set that mixes uppercase and lowercase
        // letters with two bytes outside ASCII.
        for (char& c : sequence) c = "ACGTNacgu\xFF\xC3"[below(rng, 11)];
        std::vector<os::SamCigarPair> sam(below(rng, 8));
        for (auto& [code, len] : sam) {
            // Codes 9 and 200 lie beyond the codes in the other lists, and lengths reach
            // 0xFFFFFFFF and 2^31.
            code = static_cast<std::uint32_t>(pick<std::uint32_t>(rng, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200}));
            len = pick<std::uint32_t>(rng, {0, 1, 2, 3, 7, 0xFFFFFFFFu, 1u << 31});
        }
        std::vector<os::CigarOperation> ops;
        // Odd trials request a reference anchor, with the same sequence passed in both string
        // positions.
        const bool reference = trial % 2 == 1;
        const os::SignalAnchor anchor =
            os::build_anchor(reference, sequence, std::span<const os::SamCigarPair>(sam), sequence, ops);

        os::ReadPrepOptions options;
        // Signal reversal runs in two trials out of three; trial % 4 == 0 adds a level table and
        // refinement, 1 adds a table only, and 2 and 3 add no table.
        options.reverse_signal = trial % 3 != 0;
        if (trial % 4 < 2) {
            options.kmer_table = table;
            options.kmer_len = 1 + below(rng, 4);
            options.kmer_center_idx = below(rng, options.kmer_len);
            if (trial % 4 == 0) options.refine = os::RefineOptions{};
        }

        const os::RawReadInput input{signal, moves, trim, num_samples, stride};
        const auto read = os::process_read(input, anchor, options);
        // A read that is rejected is simply skipped; only the reads that are produced have their
        // invariants checked.
        if (!read) continue;
        ++produced;
        // Counts a reference read only when one was requested and the anchor really holds a
        // ReferenceAnchor.
        if (reference && std::holds_alternative<os::ReferenceAnchor>(anchor)) ++produced_reference;
        // Each produced read has at least one base, a non-empty signal no longer than the input,
        // expected levels exactly when a table was given (at least one per sequence base), and
        // only finite samples.
        ASSERT_GE(read->seq_to_sig_map.size(), 2u) << trial;
        ASSERT_FALSE(read->signal.empty()) << trial;
        ASSERT_LE(read->signal.size(), signal.size()) << trial;
        ASSERT_EQ(read->expected_levels.has_value(), options.kmer_table != nullptr) << trial;
        if (read->expected_levels) {
            ASSERT_GE(read->expected_levels->size(), read->sequence.size());
        }
        for (float x : read->signal) ASSERT_TRUE(std::isfinite(x)) << trial;

        const auto chunk_spec = every_channel(pick<std::uint64_t>(rng, {0, 1, 4, 5, 9}));
        check_rows(*read, os::read_rows(*read, chunk_spec), chunk_spec);
    }
    // The generator must reach the interesting paths, not only the early exits.
    EXPECT_GT(produced, 300u);
    EXPECT_GT(produced_reference, 50u);
}

// Builds each ProcessedRead by hand, without process_read, so the row builders and stats receive
// what preparation would not produce: about one NaN in seven samples, an infinite or 1e30 first
// sample in every fifth trial, and unordered maps.
TEST(Robustness, ArbitraryMapsAndNonFiniteSamplesThroughRowsAndStats) {
    std::mt19937_64 rng(77);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (int trial = 0; trial < 3000; ++trial) {
        os::ProcessedRead read;
        read.signal.resize(below(rng, 80));
        std::normal_distribution<float> level(0.0f, 3.0f);
        for (float& x : read.signal) x = pick<int>(rng, {0, 0, 0, 0, 1, 2, 3}) == 1 ? kNaN : level(rng);
        if (trial % 5 == 0 && !read.signal.empty()) read.signal[0] = pick<float>(rng, {kInf, -kInf, 1e30f});

        read.seq_to_sig_map.resize(below(rng, 30));
        const auto len = static_cast<std::int64_t>(read.signal.size());
        for (auto& m : read.seq_to_sig_map) {
            // Map entries can be negative, past the end of the signal (len and len + 3), 0 or
            // either int64 extreme, so a base can run backwards or outside the buffer.
            m = pick<std::int64_t>(rng, {static_cast<std::int64_t>(below(rng, 90)) - 5, -1, len, len + 3,
                                         I64::min(), I64::max(), 0});
        }
        read.sequence.assign(below(rng, 35), 'C');
        if (trial % 2 == 0) {
            // On even trials the expected levels have a length unrelated to the base count, and
            // contain NaN, tiny values and 1e300.
            read.expected_levels = std::vector<double>(below(rng, 40));
            for (double& e : *read.expected_levels) {
                e = pick<double>(rng, {0.0, 1.5, -2.0, std::nan(""), 1e-13, 1e300});
            }
        }
        const auto chunk_spec = every_channel(pick<std::uint64_t>(rng, {0, 1, 2, 5, 6}));
        check_rows(read, os::read_rows(read, chunk_spec), chunk_spec);

        // However broken the map is, the per-base stats must have exactly one entry per base.
        const auto stats = os::compute_per_base_stats(read.signal, read.seq_to_sig_map);
        const std::size_t bases = read.seq_to_sig_map.empty() ? 0 : read.seq_to_sig_map.size() - 1;
        ASSERT_EQ(stats.mean.size(), bases);
        ASSERT_EQ(stats.kurtosis.size(), bases);
    }
}

TEST(Robustness, ReferenceMappingWithHugeQueryConsumingOperations) {
    // Reference-consuming lengths stay small (the result is sized by them);
    // query-consuming and ignored operations may be huge.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 2000; ++trial) {
        // Query positions include negative values and both int64 extremes.
        std::vector<std::int64_t> q(below(rng, 10));
        for (auto& x : q) x = pick<std::int64_t>(rng, {0, 5, -3, I64::min(), I64::max(), 100});
        std::vector<os::CigarOperation> ops(below(rng, 8));
        for (auto& op : ops) {
            // Codes 0 to 11 pass through cigar_op_from_sam, so codes that have no SAM meaning are
            // included.
            op.op = os::cigar_op_from_sam(static_cast<std::uint32_t>(below(rng, 12)));
            const bool consumes_ref = op.op == os::CigarOp::Match || op.op == os::CigarOp::SeqMatch ||
                                      op.op == os::CigarOp::Mismatch || op.op == os::CigarOp::Del ||
                                      op.op == os::CigarOp::RefSkip;
            op.length = consumes_ref ? static_cast<std::uint32_t>(below(rng, 6))
                                     : pick<std::uint32_t>(rng, {0, 3, 0xFFFFFFFFu});
        }
        const auto out = os::ref_to_signal(q, ops);
        // Empty query positions must give an empty result; otherwise the result holds at least one
        // entry and at most one more than the aligned reference length, which is at most 7 * 5 + 1
        // = 36 here.
        if (q.empty()) {
            ASSERT_TRUE(out.empty());
            continue;
        }
        ASSERT_GE(out.size(), 1u);
        ASSERT_LE(out.size(), os::aligned_reference_length(ops) + 1);
    }
}

}  // namespace
