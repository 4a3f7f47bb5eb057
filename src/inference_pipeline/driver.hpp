#pragma once
// Phase 7 of a chunk-extraction call: every read of the batch processed on the shared pool with
// the interpreter lock released, results placed by read index so that the output order is the
// input order whatever the scheduling.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <orvalune/parallel.hpp>
#include <orvalune/pod5/samples.hpp>
#include <orvalune/signal/chunk/prepare.hpp>
#include <orvalune/signal/chunk/rows.hpp>

#include "inference_pipeline/types.hpp"

namespace nerit {

// Everything a worker does for read r once its raw samples are at hand; returns its chunks.
// `cut(read, rows, r)` returns the read's chunks. Only shared inputs are read and no Python
// object is touched. Nothing here starts parallel work, so a worker never steals a second read
// while it is in the middle of one (the buffers below are the worker's own).
template <class Cut>
auto process_one(const ExtractionArgs& a, const PreparedBatch& batch, std::size_t r,
                 std::span<const std::int16_t> samples, Cut&& cut)
    -> decltype(cut(std::declval<const orvalune::signal::ProcessedRead&>(),
                    std::declval<const orvalune::signal::ReadRows&>(), r)) {
  namespace sig = orvalune::signal;
  std::optional<std::span<const sig::SamCigarPair>> cigar;
  if (a.cigar_tuples && r < a.cigar_tuples->size()) cigar = (*a.cigar_tuples)[r];
  std::optional<std::string_view> reference;
  if (a.reference_sequences && r < a.reference_sequences->size() && (*a.reference_sequences)[r]) {
    reference = *(*a.reference_sequences)[r];
  }
  std::vector<sig::CigarOperation> cigar_buffer;
  const sig::SignalAnchor anchor = sig::build_anchor(batch.config.anchor_is_reference,
                                                     a.sequences[r], cigar, reference, cigar_buffer);

  const sig::RawReadInput input{samples, batch.moves[r], a.trim_offsets[r], a.num_samples_list[r],
                                a.mv_strides[r]};
  // The prepared read and its rows live in buffers that stay with the worker thread from read
  // to read (and call to call), and only the feature windows of the read's motif positions
  // are computed.
  thread_local sig::ProcessedRead read;
  thread_local sig::RowScratch scratch;
  thread_local sig::ReadRows rows;
  if (!sig::process_read(input, anchor, batch.config.read_prep, read)) return {};
  sig::read_rows(read, batch.config.inference_spec, a.motif_positions[r], scratch, rows);
  return cut(read, rows, r);
}

// `samples_of(read_id)` returns a pointer to the read's raw samples, or null when the source does
// not hold it. Returns what `cut` made of every read, by read index (value-initialised for a read
// without samples or chunks); results are placed by read index, so the output order is the input
// order whatever the scheduling.
template <class PerRead, class SamplesOf, class Cut>
std::vector<PerRead> process_batch(const ExtractionArgs& a, const PreparedBatch& batch,
                                   SamplesOf&& samples_of, Cut&& cut) {
  std::vector<PerRead> per_read(a.read_ids.size());
  orvalune::parallel_for(a.read_ids.size(), [&](std::size_t r) {
    if (const orvalune::pod5::Samples* samples = samples_of(a.read_ids[r])) {
      per_read[r] = process_one(a, batch, r, *samples, cut);
    }
  });
  return per_read;
}

template <class Chunk>
std::vector<Chunk> flatten(std::vector<std::vector<Chunk>>&& per_read) {
  std::size_t total = 0;
  for (const auto& chunks : per_read) total += chunks.size();
  std::vector<Chunk> out;
  out.reserve(total);
  for (auto& chunks : per_read) {
    for (auto& c : chunks) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace nerit
