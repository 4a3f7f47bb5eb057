#pragma once
// Expected current level per k-mer, and per base of a read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvalune::signal {

// K-mer text -> level. Filled once at construction, then shared read-only
// (std::shared_ptr<const KmerLevelTable>) by every worker without locking.
// Keys are stored unchanged and matched byte for byte.
class KmerLevelTable {
public:
    KmerLevelTable() = default;
    explicit KmerLevelTable(std::size_t capacity);

    // Construction only: a later equal key replaces the earlier value.
    void insert_or_assign(std::string kmer, double level);

    // No allocation: the view is hashed in place.
    std::optional<double> find(std::string_view kmer) const;
    std::size_t size() const { return levels_.size(); }
    bool empty() const { return levels_.empty(); }
    // f(kmer, level) for every entry, in no particular order (to copy the table out).
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [kmer, level] : levels_) f(std::string_view(kmer), level);
    }

private:
    struct ViewHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, double, ViewHash, std::equal_to<>> levels_;
};

// One level per byte of the normalised sequence (invalid UTF-8 replaced by
// U+FFFD, a-z upper-cased, U -> T); 0.0 where no level is known. Requires
// kmer_len >= 1 and kmer_center_idx < kmer_len; otherwise returns all zeros
// rather than writing outside the result.
std::vector<double> expected_levels(std::string_view sequence, const KmerLevelTable& table,
                                    std::size_t kmer_len, std::size_t kmer_center_idx);

}  // namespace orvalune::signal
