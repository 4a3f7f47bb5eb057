#pragma once
// The module's functions and classes, each defined in the file of its group of entry points and
// registered by module.cpp in the published order.
#include "py/python.hpp"

namespace nerit {

extern const PyMethodDef encode_signal_kmer_def;
extern const PyMethodDef encode_signal_kmer_batch_def;
extern const PyMethodDef compute_signal_stats_def;
extern const PyMethodDef read_pod5_batch_def;
extern const PyMethodDef preload_pod5_signals_def;
extern const PyMethodDef extract_inference_chunks_def;
extern const PyMethodDef extract_chunks_from_preloaded_def;
extern const PyMethodDef extract_training_chunks_def;
extern const PyMethodDef extract_chunk_batch_def;
extern const PyMethodDef test_process_read_def;
extern const PyMethodDef test_ref_to_signal_def;

}  // namespace nerit
