// The rows computed only for the chunks' feature windows against the whole-read rows, on random
// reads, channel lists, windows and motif positions: every chunk cut from either is identical bit
// for bit, and every needed entry is too. One scratch and one output are reused across all reads,
// as a worker reuses them, so stale values from a longer read would show.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "orvalune/signal/chunk/read_chunks.hpp"
#include "orvalune/signal/chunk/rows.hpp"

namespace os = orvalune::signal;
using FC = os::FeatureChannel;

namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct RandomCase {
    os::ProcessedRead read;
    os::ChunkSpec spec;
    std::vector<std::int64_t> motifs;
};

RandomCase random_case(std::mt19937_64& gen) {
    auto uniform = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
    };
    RandomCase c;
    const auto samples = static_cast<std::size_t>(uniform(0, 3000));
    // Levels of very different sizes, so that running sums round differently depending on where
    // they start; now and then a constant stretch, a NaN or a negative zero.
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const float scale = std::ldexp(1.0f, static_cast<int>(uniform(-6, 12)));
    for (std::size_t i = 0; i < samples; ++i) {
        float x = noise(gen) * scale + static_cast<float>(uniform(-3, 3)) * 1000.0f;
        const auto odd = uniform(0, 999);
        if (odd == 0) x = std::numeric_limits<float>::quiet_NaN();
        if (odd == 1) x = -0.0f;
        c.read.signal.push_back(x);
    }
    // A map that mostly ascends, starting anywhere around the signal; sometimes a step back.
    const auto bases = static_cast<std::size_t>(uniform(0, 400));
    std::int64_t pos = uniform(-30, 30);
    c.read.seq_to_sig_map.push_back(pos);
    for (std::size_t j = 0; j < bases; ++j) {
        pos += uniform(0, 10) == 0 ? uniform(-8, 0) : uniform(0, 15);
        c.read.seq_to_sig_map.push_back(pos);
    }
    c.read.sequence.assign(bases, 'A');
    if (uniform(0, 1)) {
        c.read.expected_levels.emplace();
        for (std::size_t j = 0; j < bases + static_cast<std::size_t>(uniform(-3, 3)) && j < bases + 3; ++j) {
            c.read.expected_levels->push_back(uniform(0, 4) == 0 ? 0.0 : noise(gen));
        }
    }
    for (auto n = uniform(0, 8); n > 0; --n) c.spec.feature_channels.push_back(static_cast<FC::Id>(uniform(0, 13)));
    c.spec.signal_channels = {os::SignalChannel::Signal};
    if (uniform(0, 1)) c.spec.signal_channels.push_back(os::SignalChannel::Residual);
    c.spec.feature_start = uniform(-6, 2);
    c.spec.feature_end = c.spec.feature_start + uniform(-2, 8);
    c.spec.dwell_window = static_cast<std::uint64_t>(uniform(0, 7));
    c.spec.signal_context_left = uniform(0, 60);
    c.spec.signal_context_right = uniform(0, 60);
    c.spec.signal_len = static_cast<std::uint64_t>(uniform(0, 120));
    for (auto n = uniform(0, 12); n > 0; --n) c.motifs.push_back(uniform(-3, static_cast<std::int64_t>(bases) + 2));
    return c;
}

TEST(SelectiveRows, ChunksAndNeededEntriesEqualWholeReadRows) {
    std::mt19937_64 gen(2024);
    os::RowScratch scratch;
    os::ReadRows selective;
    std::size_t chunks_compared = 0, entries_compared = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const RandomCase c = random_case(gen);
        const os::ReadRows whole = os::read_rows(c.read, c.spec);
        os::read_rows(c.read, c.spec, c.motifs, scratch, selective);

        ASSERT_EQ(selective.base_rows.size(), whole.base_rows.size());
        ASSERT_EQ(selective.signal_rows.size(), whole.signal_rows.size());
        for (std::size_t s = 0; s < whole.signal_rows.size(); ++s) {
            ASSERT_TRUE(same_bits(selective.signal_rows[s], whole.signal_rows[s])) << "iteration " << iter;
        }
        const std::size_t bases = c.read.seq_to_sig_map.empty() ? 0 : c.read.seq_to_sig_map.size() - 1;
        for (std::size_t r = 0; r < whole.base_rows.size(); ++r) {
            ASSERT_EQ(selective.base_rows[r].size(), whole.base_rows[r].size()) << "iteration " << iter;
            for (const std::int64_t p : c.motifs) {
                if (p < 0 || static_cast<std::size_t>(p) >= bases) continue;
                for (std::int64_t j = p + c.spec.feature_start; j <= p + c.spec.feature_end; ++j) {
                    if (j < 0 || static_cast<std::size_t>(j) >= bases) continue;
                    const float a = selective.base_rows[r][static_cast<std::size_t>(j)];
                    const float b = whole.base_rows[r][static_cast<std::size_t>(j)];
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
                        << "iteration " << iter << " channel " << c.spec.feature_channels[r].name() << " base " << j;
                    ++entries_compared;
                }
            }
        }

        const auto from_whole = os::inference_chunks(c.read, whole, c.spec, c.motifs, std::nullopt, "r");
        const auto from_selective = os::inference_chunks(c.read, selective, c.spec, c.motifs, std::nullopt, "r");
        ASSERT_EQ(from_whole.size(), from_selective.size());
        for (std::size_t k = 0; k < from_whole.size(); ++k) {
            ASSERT_TRUE(same_bits(from_whole[k].signal, from_selective[k].signal));
            ASSERT_EQ(from_whole[k].features.has_value(), from_selective[k].features.has_value());
            if (from_whole[k].features) {
                ASSERT_TRUE(same_bits(*from_whole[k].features, *from_selective[k].features))
                    << "iteration " << iter << " chunk " << k;
            }
            ++chunks_compared;
        }
    }
    // The random cases really exercise the comparison.
    EXPECT_GT(chunks_compared, 1000u);
    EXPECT_GT(entries_compared, 10000u);
}

TEST(SelectiveRows, PrefixStartReproducesTheWholeCall) {
    // Mean and std of a span depend on where the running sums start; with the start of the call
    // over all spans, a call over one span gives exactly that call's values.
    std::mt19937_64 gen(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // Large levels first, then small ones: the running sums of the later spans carry the large
    // levels' rounding.
    std::vector<float> signal(5000);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = (i < 2500 ? 1e8f : 1.0f) + noise(gen);
    std::vector<os::SampleSpan> spans;
    for (std::int64_t s = 3; s + 7 <= 5000; s += 7) spans.push_back({s, s + 7});
    std::vector<float> dwell(spans.size()), mean(spans.size()), sd(spans.size());
    os::SpanScratch scratch;
    os::span_stats(signal, spans, {}, scratch, {dwell, mean, sd, {}, {}, {}, {}});

    std::size_t differ_without = 0;
    for (std::size_t j = 0; j < spans.size(); j += 37) {
        float d1, m1, s1;
        os::SpanStatsSettings with;
        with.prefix_start = 3;
        os::span_stats(signal, std::span(&spans[j], 1), with, scratch, {{&d1, 1}, {&m1, 1}, {&s1, 1}, {}, {}, {}, {}});
        EXPECT_EQ(std::memcmp(&m1, &mean[j], sizeof m1), 0) << j;
        EXPECT_EQ(std::memcmp(&s1, &sd[j], sizeof s1), 0) << j;
        os::span_stats(signal, std::span(&spans[j], 1), {}, scratch, {{&d1, 1}, {&m1, 1}, {&s1, 1}, {}, {}, {}, {}});
        differ_without += m1 != mean[j] || s1 != sd[j];
    }
    EXPECT_GT(differ_without, 0u);  // the start matters, so the test above can fail
}

}  // namespace
