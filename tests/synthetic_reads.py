"""Realistic synthetic reads for the demo, the benchmarks and end-to-end tests.

Each read is a random base sequence whose signal follows a k-mer level table: every base owns a
run of samples (a whole number of move-table strides) at the level of the k-mer centred on it,
plus noise, scaled to DAC units through a calibration. The move table and the basecalled
sequence therefore match the signal exactly, and a leading stretch of adapter samples is
trimmed away through the trim offset, as a basecaller reports it.
"""
from __future__ import annotations

import itertools
import uuid
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pod5_writer import Read, write_pod5

BASES = "ACGT"


def kmer_table(k: int = 5, seed: int = 0) -> dict:
    """A level (in normalised units) for every k-mer of length k."""
    rng = np.random.default_rng(seed)
    kmers = ["".join(p) for p in itertools.product(BASES, repeat=k)]
    return dict(zip(kmers, rng.normal(0.0, 1.0, size=len(kmers)).tolist()))


_LEVEL_ARRAYS: dict = {}


def _level_array(table: dict, k: int) -> np.ndarray:
    key = id(table)
    if key not in _LEVEL_ARRAYS:
        _LEVEL_ARRAYS[key] = (table, np.array([table["".join(p)] for p in itertools.product(BASES, repeat=k)]))
    return _LEVEL_ARRAYS[key][1]


@dataclass
class SyntheticRead:
    read_id: str
    sequence: str
    stride: int
    moves: np.ndarray      # uint8, one entry per stride of the basecalled signal
    trim_offset: int
    num_samples: int       # trim_offset + len(moves) * stride
    signal: np.ndarray     # int16 DAC samples (may extend past num_samples)
    true_map: np.ndarray   # int64, B + 1 base starts relative to the trim offset
    motif_positions: list


def synthetic_read(rng: np.random.Generator, table: dict, *, k: int, n_bases: int, stride: int = 5,
                   mean_dwell_strides: float = 2.0, noise: float = 0.15, motif: str = "CG",
                   max_motifs: int = 10) -> SyntheticRead:
    codes = rng.integers(0, 4, size=n_bases)
    seq = "".join(np.array(list(BASES))[codes])
    half = k // 2
    padded = np.concatenate([np.zeros(half, int), codes, np.zeros(k - 1 - half, int)])
    # The index of the k-mer centred on every base (the table's keys are in product order).
    index = np.zeros(n_bases, np.int64)
    for i in range(k):
        index = index * 4 + padded[i:i + n_bases]
    levels = _level_array(table, k)[index]
    strides_per_base = 1 + rng.poisson(mean_dwell_strides - 1, size=n_bases)
    dwell = strides_per_base * stride
    moves = np.zeros(int(strides_per_base.sum()), np.uint8)
    starts = np.concatenate([[0], np.cumsum(strides_per_base)[:-1]])
    moves[starts] = 1
    true_map = np.concatenate([[0], np.cumsum(dwell)]).astype(np.int64)

    trim = int(rng.integers(50, 400))
    body = np.repeat(levels, dwell) + rng.normal(0, noise, size=int(dwell.sum()))
    adapter = rng.normal(1.5, 0.3, size=trim)
    tail = rng.normal(0.0, 1.0, size=int(rng.integers(0, 20)))
    pa = 90.0 + 12.0 * np.concatenate([adapter, body, tail])  # picoamperes
    scale, offset = 0.18, -240.0
    signal = np.clip(np.round(pa / scale - offset), -32768, 32767).astype(np.int16)

    motifs = [i for i in range(n_bases - 1) if seq.startswith(motif, i)]
    if len(motifs) > max_motifs:
        motifs = sorted(rng.choice(motifs, size=max_motifs, replace=False).tolist())
    return SyntheticRead(
        read_id=str(uuid.UUID(bytes=rng.bytes(16), version=4)),
        sequence=seq, stride=stride, moves=moves, trim_offset=trim,
        num_samples=trim + len(moves) * stride, signal=signal, true_map=true_map,
        motif_positions=[int(m) for m in motifs],
    )


def synthetic_reads(n: int, *, seed: int = 0, k: int = 5, min_samples: int = 5_000,
                    max_samples: int = 50_000, table: dict | None = None, **kwargs) -> list:
    rng = np.random.default_rng(seed)
    table = table if table is not None else kmer_table(k, seed)
    stride = kwargs.get("stride", 5)
    mean_dwell = kwargs.get("mean_dwell_strides", 2.0) * stride
    out = []
    for _ in range(n):
        samples = int(rng.integers(min_samples, max_samples + 1))
        out.append(synthetic_read(rng, table, k=k, n_bases=max(int(samples / mean_dwell), 2), **kwargs))
    return out


def write_reads(directory, reads: list, *, files: int = 1, nested: bool = False,
                batch_rows: int = 1000, **kwargs) -> list:
    """Write the reads (VBZ) into `files` POD5 files under directory; returns the paths."""
    directory = Path(directory)
    paths = []
    for f in range(files):
        part = reads[f::files]
        sub = directory / (f"run{f % 3}" if nested else "")
        sub.mkdir(parents=True, exist_ok=True)
        path = sub / f"reads_{f:03d}.pod5"
        tmp = path.with_suffix(".pod5.tmp")
        write_pod5(tmp, [Read(signal=r.signal, read_id=uuid.UUID(r.read_id), read_number=i,
                              calibration_offset=-240.0, calibration_scale=0.18)
                         for i, r in enumerate(part)],
                   batch_rows=batch_rows, signal_batch_rows=batch_rows, signal_chunk=102_400, seed=f,
                   **kwargs)
        tmp.replace(path)  # a half-written file never looks finished
        paths.append(path)
    return paths


def extraction_inputs(reads: list) -> dict:
    """The per-read arguments of the chunk-extraction entry points for these reads."""
    return dict(
        read_ids=[r.read_id for r in reads],
        sequences=[r.sequence for r in reads],
        mv_strides=[r.stride for r in reads],
        mv_arrays=[r.moves for r in reads],
        num_samples_list=[r.num_samples for r in reads],
        trim_offsets=[r.trim_offset for r in reads],
        motif_positions=[r.motif_positions for r in reads],
    )
