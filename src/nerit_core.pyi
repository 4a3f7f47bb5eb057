# Type stubs of the nerit_core extension module.
#
# Installed twice by the build: beside the extension (editors resolve a top-level .pyi next to
# the module) and as the stub-only package nerit_core-stubs, which is how mypy finds types for
# a single-file module (typed-package markers only work for packages).
import os
from collections.abc import Callable, Sequence
from typing import Any, final

import numpy as np
from numpy.typing import NDArray
from typing_extensions import NotRequired, TypeAlias, TypedDict

__all__ = [
    "__version__",
    "encode_signal_kmer",
    "encode_signal_kmer_batch",
    "compute_signal_stats",
    "read_pod5_batch",
    "preload_pod5_signals",
    "PreloadedSignals",
    "KmerLevels",
    "extract_inference_chunks",
    "extract_chunks_from_preloaded",
    "_test_process_read",
    "_test_ref_to_signal",
    "extract_training_chunks",
    "extract_chunk_batch",
]

__version__: str

# A POD5 file, or a directory searched for files ending in ".pod5".
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_F32: TypeAlias = NDArray[np.float32]
_I64: TypeAlias = NDArray[np.int64]

# (signal, sequence encoding, features or None, read id, motif position)
#   signal    (C * signal_len,)             C = 2 with the residual channel, else 1
#   encoding  (4, 2 * kmer_context + 1)      for "base_onehot"
#             (4 * (before + after + 1), signal_len) for "signal_kmer"
#   features  (F, E), None without feature channels
_InferenceChunk: TypeAlias = tuple[_F32, _F32, _F32 | None, str, int]

class _TrainingChunk(TypedDict):
    signal: _F32
    sequence: str
    read_id: str
    base_idx: int
    focus_signal_pos: int
    run_id: str
    flow_cell_id: str
    dwell: _F32
    features: _F32
    seq_to_sig_map: NotRequired[_I64]
    sequence_with_kmer_context: NotRequired[str]
    signal_residual: NotRequired[_F32]

# extract_chunk_batch's result for N chunks; the keys marked NotRequired are present with
# feature channels (features) or with training=True (the rest).
class _ChunkBatch(TypedDict):
    signal: _F32  # (N, C, signal_len)
    encoding: _F32  # (N, rows, width)
    features: NotRequired[_F32]  # (N, F, E)
    position: _I64  # (N,)
    read_index: NDArray[np.int32]  # (N,)
    focus_signal_pos: NotRequired[_I64]  # (N,)
    dwell: NotRequired[_F32]  # (N, E)
    sequence: NotRequired[NDArray[np.uint8]]  # (N, 2k + 1)
    seq_to_sig_map: NotRequired[_I64]
    seq_to_sig_map_offsets: NotRequired[_I64]  # (N + 1,)
    sequence_with_kmer_context: NotRequired[NDArray[np.uint8]]
    sequence_with_kmer_context_offsets: NotRequired[_I64]  # (N + 1,)
    run_id: NotRequired[list[str]]  # one per read id
    flow_cell_id: NotRequired[list[str]]  # one per read id
    missing: NotRequired[int]
    count: int

# mean, median, std, range, skew, kurtosis: one float32 value per base each
_SignalStats: TypeAlias = tuple[_F32, _F32, _F32, _F32, _F32, _F32]

@final
class PreloadedSignals:
    """Raw 16-bit signals keyed by read id; made only by preload_pod5_signals.

    Pickles by copying its samples once ({read_id: little-endian int16 bytes})."""
    def __len__(self) -> int: ...
    def __reduce__(
        self,
    ) -> tuple[Callable[[dict[str, bytes]], PreloadedSignals], tuple[dict[str, bytes]]]: ...

@final
class KmerLevels:
    """An immutable k-mer -> expected level table, built once and passed as kmer_table.

    Pickles (texts, uint32 lengths, float64 levels as bytes), for worker processes started
    any way."""
    def __new__(cls, table: dict[str, float]) -> KmerLevels: ...
    def __len__(self) -> int: ...
    def __reduce__(
        self,
    ) -> tuple[Callable[[tuple[bytes, bytes, bytes]], KmerLevels], tuple[tuple[bytes, bytes, bytes]]]: ...

def encode_signal_kmer(
    sequence_ints: NDArray[np.int8],
    seq_to_sig_map: _I64,
    signal_len: int,
    kmer_before: int,
    kmer_after: int,
) -> _F32: ...
def encode_signal_kmer_batch(
    sequence_ints: NDArray[np.int8],
    seq_to_sig_map: NDArray[np.int32],
    signal_len: int,
    kmer_before: int,
    kmer_after: int,
) -> _F32: ...
def compute_signal_stats(signal: _F32, seq_to_sig_map: _I64) -> _SignalStats: ...
def read_pod5_batch(
    pod5_path: _Path, read_ids: Sequence[str]
) -> dict[str, tuple[NDArray[np.int16], float, float]]: ...
def preload_pod5_signals(pod5_path: _Path, read_ids: Sequence[str]) -> PreloadedSignals: ...
# The three extraction functions. With anchor="reference", a read with both a cigar_tuples entry
# (SAM/BAM codes, the read in move-table order) and a reference_sequences entry (the reference
# bases its alignment spans, same orientation) is anchored on that text; for a reverse-strand
# read, the CIGAR reversed and the reference reverse-complemented. A read whose alignment spans
# more reference positions than its reference text holds is skipped.
def extract_inference_chunks(
    pod5_path: _Path,
    read_ids: Sequence[str],
    sequences: Sequence[str],
    mv_strides: Sequence[int],
    mv_arrays: Sequence[NDArray[np.uint8]],
    num_samples_list: Sequence[int],
    trim_offsets: Sequence[int],
    signal_context_left: int,
    signal_context_right: int,
    kmer_context: int,
    motif_positions: Sequence[Sequence[int]],
    signal_len: int,
    compute_features: bool,
    reverse_signal: bool = True,
    feature_start: int | None = None,
    feature_end: int | None = None,
    anchor: str = "basecall",
    cigar_tuples: Sequence[Sequence[tuple[int, int]]] | None = None,
    reference_sequences: Sequence[str | None] | None = None,
    seq_encoding: str = "base_onehot",
    signal_kmer_context: tuple[int, int] | None = None,
    refine_signal_map: bool = False,
    kmer_table: KmerLevels | None = None,
    kmer_len: int = 9,
    kmer_center_idx: int = ...,  # -1; negative means kmer_len // 2
    refine_half_bandwidth: int = 5,
    refine_scale_iters: int = 2,
    signal_in_channels: int = 1,
    base_justify: str = "center",
    signal_context_bases_left: int | None = None,
    signal_context_bases_right: int | None = None,
    feature_channels: Sequence[str] | None = None,
) -> list[_InferenceChunk]: ...
def extract_chunks_from_preloaded(
    preloaded: PreloadedSignals,
    read_ids: Sequence[str],
    sequences: Sequence[str],
    mv_strides: Sequence[int],
    mv_arrays: Sequence[NDArray[np.uint8]],
    num_samples_list: Sequence[int],
    trim_offsets: Sequence[int],
    signal_context_left: int,
    signal_context_right: int,
    kmer_context: int,
    motif_positions: Sequence[Sequence[int]],
    signal_len: int,
    compute_features: bool,
    reverse_signal: bool = True,
    feature_start: int | None = None,
    feature_end: int | None = None,
    anchor: str = "basecall",
    cigar_tuples: Sequence[Sequence[tuple[int, int]]] | None = None,
    reference_sequences: Sequence[str | None] | None = None,
    seq_encoding: str = "base_onehot",
    signal_kmer_context: tuple[int, int] | None = None,
    refine_signal_map: bool = False,
    kmer_table: KmerLevels | None = None,
    kmer_len: int = 9,
    kmer_center_idx: int = ...,
    refine_half_bandwidth: int = 5,
    refine_scale_iters: int = 2,
    signal_in_channels: int = 1,
    base_justify: str = "center",
    signal_context_bases_left: int | None = None,
    signal_context_bases_right: int | None = None,
    feature_channels: Sequence[str] | None = None,
) -> list[_InferenceChunk]: ...
def extract_training_chunks(
    pod5_path: _Path,
    read_ids: Sequence[str],
    sequences: Sequence[str],
    mv_strides: Sequence[int],
    mv_arrays: Sequence[NDArray[np.uint8]],
    num_samples_list: Sequence[int],
    trim_offsets: Sequence[int],
    signal_context_left: int,
    signal_context_right: int,
    kmer_context: int,
    motif_positions: Sequence[Sequence[int]],
    signal_len: int,
    compute_features: bool,
    reverse_signal: bool = True,
    feature_start: int | None = None,
    feature_end: int | None = None,
    anchor: str = "basecall",
    cigar_tuples: Sequence[Sequence[tuple[int, int]]] | None = None,
    reference_sequences: Sequence[str | None] | None = None,
    seq_encoding: str = "base_onehot",
    signal_kmer_context: tuple[int, int] | None = None,
    refine_signal_map: bool = False,
    kmer_table: KmerLevels | None = None,
    kmer_len: int = 9,
    kmer_center_idx: int = ...,
    refine_half_bandwidth: int = 5,
    refine_scale_iters: int = 2,
    signal_in_channels: int = 1,
    base_justify: str = "center",
    signal_context_bases_left: int | None = None,
    signal_context_bases_right: int | None = None,
    feature_channels: Sequence[str] | None = None,
) -> tuple[list[_TrainingChunk], int]: ...

# The chunks of extract_inference_chunks / extract_chunks_from_preloaded (or, with training=True,
# of extract_training_chunks) stacked into arrays; out holds preallocated arrays for any of the
# fixed-shape fields, filled in place.
def extract_chunk_batch(
    source: _Path | PreloadedSignals,
    read_ids: Sequence[str],
    sequences: Sequence[str],
    mv_strides: Sequence[int],
    mv_arrays: Sequence[NDArray[np.uint8]],
    num_samples_list: Sequence[int],
    trim_offsets: Sequence[int],
    signal_context_left: int,
    signal_context_right: int,
    kmer_context: int,
    motif_positions: Sequence[Sequence[int]],
    signal_len: int,
    compute_features: bool,
    reverse_signal: bool = True,
    feature_start: int | None = None,
    feature_end: int | None = None,
    anchor: str = "basecall",
    cigar_tuples: Sequence[Sequence[tuple[int, int]]] | None = None,
    reference_sequences: Sequence[str | None] | None = None,
    seq_encoding: str = "base_onehot",
    signal_kmer_context: tuple[int, int] | None = None,
    refine_signal_map: bool = False,
    kmer_table: KmerLevels | None = None,
    kmer_len: int = 9,
    kmer_center_idx: int = ...,
    refine_half_bandwidth: int = 5,
    refine_scale_iters: int = 2,
    signal_in_channels: int = 1,
    base_justify: str = "center",
    signal_context_bases_left: int | None = None,
    signal_context_bases_right: int | None = None,
    feature_channels: Sequence[str] | None = None,
    *,
    training: bool = False,
    out: dict[str, NDArray[Any]] | None = None,
) -> _ChunkBatch: ...

# Diagnostics: one read, or one reference mapping, through the production code.
def _test_process_read(
    raw_signal: Sequence[int],
    mv_array: bytes | bytearray | Sequence[int],
    stride: int,
    trim_offset: int,
    num_samples: int,
    reverse_signal: bool = True,
) -> tuple[_F32, _I64, _F32, _F32]: ...
def _test_ref_to_signal(
    query_to_sig: Sequence[int], cigar_ops: Sequence[tuple[int, int]]
) -> list[int]: ...
