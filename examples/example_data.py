"""The reads the examples work on: the synthetic demo dataset, or a POD5 directory with a reads table.

A reads table holds what a basecaller reports for each read, one row per read, with the columns
read_id (string), sequence (string), mv_stride (integer), mv_array (list of uint8), num_samples
(integer), trim_offset (integer) and motif_positions (list of integers). It is a Parquet file.
"""
from __future__ import annotations

import dataclasses
import json
import os
import pickle
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import synthetic_reads as sr  # noqa: E402

DATASET_VERSION = 2  # bump when the synthetic dataset's recipe changes


@dataclasses.dataclass
class Basecall:
    """One read of a reads table, with the field names of the synthetic reads."""
    read_id: str
    sequence: str
    stride: int
    moves: np.ndarray
    num_samples: int
    trim_offset: int
    motif_positions: list


def default_cache() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "nerit_core" / f"demo-v{DATASET_VERSION}"


def synthetic_dataset(root: Path, n_reads: int, files: int, seed: int) -> list[Any]:
    """The synthetic reads and their POD5 directory, written on first use only.

    The POD5 files hold the signal; what a basecaller would have reported for each read
    (sequence, move table, trim offset, motif positions) is kept beside them in reads.pkl.
    """
    stamp, meta = root / "complete.json", root / "reads.pkl"
    want = {"reads": n_reads, "files": files, "seed": seed}
    if stamp.exists() and meta.exists() and json.loads(stamp.read_text()) == want:
        with meta.open("rb") as f:
            return pickle.load(f)
    print(f"writing {n_reads} synthetic reads into {files} POD5 files under {root} (once) ...")
    reads = sr.synthetic_reads(n_reads, seed=seed, k=5, min_samples=5_000, max_samples=50_000)
    for old in root.rglob("*.pod5"):
        old.unlink()
    sr.write_reads(root, reads, files=files, nested=True)
    reads = [dataclasses.replace(r, signal=None) for r in reads]  # the signal lives in the files
    with meta.open("wb") as f:
        pickle.dump(reads, f)
    stamp.write_text(json.dumps(want))
    return reads


def kmer_table(seed: int) -> dict:
    """The 5-mer level table the synthetic signal follows."""
    return sr.kmer_table(5, seed)


def write_reads_table(path: Path, reads: list[Any]) -> None:
    pq.write_table(pa.table({
        "read_id": [r.read_id for r in reads],
        "sequence": [r.sequence for r in reads],
        "mv_stride": pa.array([r.stride for r in reads], pa.uint32()),
        "mv_array": pa.array([np.asarray(r.moves, np.uint8) for r in reads], pa.list_(pa.uint8())),
        "num_samples": pa.array([r.num_samples for r in reads], pa.uint64()),
        "trim_offset": pa.array([r.trim_offset for r in reads], pa.int64()),
        "motif_positions": pa.array([list(r.motif_positions) for r in reads], pa.list_(pa.int64())),
    }), path)


def read_reads_table(path: Path) -> list[Basecall]:
    t = pq.read_table(path).combine_chunks()
    moves = t.column("mv_array").chunk(0) if t.num_rows else None
    flat = moves.values.to_numpy(zero_copy_only=False) if moves is not None else np.zeros(0, np.uint8)
    offsets = moves.offsets.to_numpy() if moves is not None else np.zeros(1, np.int32)
    cols = {name: t.column(name).to_pylist() for name in
            ("read_id", "sequence", "mv_stride", "num_samples", "trim_offset", "motif_positions")}
    # The move tables stay views of one contiguous buffer.
    return [Basecall(read_id=cols["read_id"][i], sequence=cols["sequence"][i], stride=cols["mv_stride"][i],
                     moves=flat[offsets[i]:offsets[i + 1]], num_samples=cols["num_samples"][i],
                     trim_offset=cols["trim_offset"][i], motif_positions=cols["motif_positions"][i])
            for i in range(t.num_rows)]


def extraction_inputs(reads: list[Any]) -> dict:
    """The per-read arguments of the chunk-extraction entry points for these reads."""
    return sr.extraction_inputs(reads)
