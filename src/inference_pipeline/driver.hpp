#pragma once
// Phase 7 of a chunk-extraction call: every read of the batch processed on the shared pool with
// the interpreter lock released, results placed by read index so that the output order is the
// input order whatever the scheduling.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <orvalune/parallel.hpp>
#include <orvalune/pod5/bulk.hpp>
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

// The same from the POD5 source: each read is processed by the worker that decoded it, right
// after decoding, while its samples are still in that worker's cache; the batch's samples are
// never gathered in memory. Every request that names a found read exactly as its identifier
// text (duplicates included) gets that read's chunks. Fails with the reader's error, with no
// chunks.
template <class PerRead, class Cut>
std::expected<std::vector<PerRead>, std::string> process_from_source(const ExtractionArgs& a,
                                                                     const PreparedBatch& batch,
                                                                     Cut&& cut) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> requests;
  for (std::size_t r = 0; r < a.read_ids.size(); ++r) requests[a.read_ids[r]].push_back(r);
  std::vector<PerRead> per_read(a.read_ids.size());
  auto st = orvalune::pod5::for_each_signal_by_ids(
      a.pod5_path, a.read_ids, [&](const std::string& id, std::span<const std::int16_t> samples) {
        const auto it = requests.find(id);
        if (it == requests.end()) return;
        for (const std::size_t r : it->second) per_read[r] = process_one(a, batch, r, samples, cut);
      });
  if (!st) return std::unexpected(std::move(st).error());
  return per_read;
}

// The run labels of a read, from its POD5 run-info record; empty when unknown.
struct RunLabels {
  std::string run_id;
  std::string flow_cell_id;
};

// What training reads of the POD5 records: samples and run labels by identifier text (a repeated
// identifier keeps its last record), and how many requests (every occurrence counted) name no
// record.
struct TrainingSignals {
  std::unordered_map<std::string, orvalune::pod5::Samples> samples;
  std::unordered_map<std::string, RunLabels> labels;
  std::size_t n_missing = 0;

  TrainingSignals(const ExtractionArgs& a, std::vector<orvalune::pod5::BulkSignal>&& records) {
    samples.reserve(records.size());
    labels.reserve(records.size());
    for (auto& rec : records) {
      labels[rec.read_id] = RunLabels{std::move(rec.run_id), std::move(rec.flow_cell_id)};
      samples[rec.read_id] = std::move(rec.signal);
    }
    for (const std::string& id : a.read_ids) n_missing += samples.count(id) == 0;
  }

  const orvalune::pod5::Samples* find(const std::string& id) const {
    auto it = samples.find(id);  // looked up exactly as given
    return it == samples.end() ? nullptr : &it->second;
  }
};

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
