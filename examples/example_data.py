"""The reads the examples work on: the synthetic demo dataset, or a POD5 directory with a reads table.

A reads table holds what a basecaller reports for each read, one row per read, with the columns
read_id (string), sequence (string), mv_stride (integer), mv_array (list of uint8), num_samples
(integer), trim_offset (integer) and motif_positions (list of integers), and optionally where
each read is stored: pod5_file (string, the file's path) and file_position (integer, the read's
row in that file), which let a loader read the files front to back. It is a Parquet file.
The same reads can also be written as a basecaller's BAM file, some aligned to a made-up
reference on either strand (write_bam), which is what examples/bam_to_chunks.py reads.
"""
from __future__ import annotations

import array
import dataclasses
import json
import os
import pickle
import sys
from collections.abc import Collection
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
    pod5_file: str | None = None     # where the read is stored, when the table says
    file_position: int | None = None


Location = tuple[str, int]  # (POD5 file, the read's row in it)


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


def synthetic_locations(n_reads: int, files: int) -> list[Location]:
    """Where synthetic_dataset stores each of its reads: synthetic_reads.write_reads puts every
    `files`-th read, in list order, into one file (reads[f::files] into file f)."""
    return [(f"reads_{i % files:03d}.pod5", i // files) for i in range(n_reads)]


def kmer_table(seed: int) -> dict:
    """The 5-mer level table the synthetic signal follows."""
    return sr.kmer_table(5, seed)


def write_reads_table(path: Path, reads: list[Any], locations: list[Location] | None = None) -> None:
    columns = {
        "read_id": [r.read_id for r in reads],
        "sequence": [r.sequence for r in reads],
        "mv_stride": pa.array([r.stride for r in reads], pa.uint32()),
        "mv_array": pa.array([np.asarray(r.moves, np.uint8) for r in reads], pa.list_(pa.uint8())),
        "num_samples": pa.array([r.num_samples for r in reads], pa.uint64()),
        "trim_offset": pa.array([r.trim_offset for r in reads], pa.int64()),
        "motif_positions": pa.array([list(r.motif_positions) for r in reads], pa.list_(pa.int64())),
    }
    if locations is not None:
        columns["pod5_file"] = pa.array([f for f, _ in locations], pa.string())
        columns["file_position"] = pa.array([i for _, i in locations], pa.int64())
    pq.write_table(pa.table(columns), path)


def read_reads_table(path: Path) -> list[Basecall]:
    t = pq.read_table(path).combine_chunks()
    moves = t.column("mv_array").chunk(0) if t.num_rows else None
    flat = moves.values.to_numpy(zero_copy_only=False) if moves is not None else np.zeros(0, np.uint8)
    offsets = moves.offsets.to_numpy() if moves is not None else np.zeros(1, np.int32)
    cols = {name: t.column(name).to_pylist() for name in
            ("read_id", "sequence", "mv_stride", "num_samples", "trim_offset", "motif_positions")}
    located = "pod5_file" in t.column_names and "file_position" in t.column_names
    files = t.column("pod5_file").to_pylist() if located else [None] * t.num_rows
    positions = t.column("file_position").to_pylist() if located else [None] * t.num_rows
    # The move tables stay views of one contiguous buffer.
    return [Basecall(read_id=cols["read_id"][i], sequence=cols["sequence"][i], stride=cols["mv_stride"][i],
                     moves=flat[offsets[i]:offsets[i + 1]], num_samples=cols["num_samples"][i],
                     trim_offset=cols["trim_offset"][i], motif_positions=cols["motif_positions"][i],
                     pod5_file=files[i], file_position=positions[i])
            for i in range(t.num_rows)]


def table_locations(reads: list[Basecall]) -> list[Location] | None:
    """The (file, position) of every read of a reads table, or None when any is not given."""
    if any(r.pod5_file is None or r.file_position is None for r in reads):
        return None
    return [(str(r.pod5_file), int(r.file_position or 0)) for r in reads]


def extraction_inputs(reads: list[Any]) -> dict:
    """The per-read arguments of the chunk-extraction entry points for these reads, with their
    alignments when any read carries one (a `reference` attribute, as BAM reads do)."""
    inputs = sr.extraction_inputs(reads)
    if any(getattr(r, "reference", None) is not None for r in reads):
        inputs["cigar_tuples"] = [getattr(r, "cigar", None) or [] for r in reads]
        inputs["reference_sequences"] = [getattr(r, "reference", None) for r in reads]
    return inputs


# --------------------------------------------------------------------------- as a BAM file

_COMPLEMENT = str.maketrans("ACGT", "TGCA")
_MATCH, _INSERTION, _DELETION, _SOFT_CLIP = 0, 1, 2, 4  # SAM/BAM operation codes


@dataclasses.dataclass
class Alignment:
    """Where a synthetic read maps, in the read's own orientation (as the extraction takes it)."""
    cigar: list[tuple[int, int]]  # SAM/BAM codes, the read from its first base
    reference: str                # the reference bases the alignment spans, read strand
    start: int                    # forward-strand span on the contig
    end: int
    is_reverse: bool


def synthetic_alignment(sequence: str, rng: np.random.Generator) -> tuple[list[tuple[int, int]], str]:
    """An alignment of `sequence` to a reference made for it: soft clips at both ends, and every few
    dozen bases an insertion (read bases the reference lacks) or a deletion (reference bases the
    read lacks); no mismatches. Returns (CIGAR, reference span), both in the read's orientation."""
    n = len(sequence)
    left, right = (int(rng.integers(0, 20)), int(rng.integers(0, 20))) if n > 60 else (0, 0)
    cigar = [(_SOFT_CLIP, left)] if left else []
    pieces = []
    q, end = left, n - right
    while q < end:
        m = end - q if end - q <= 60 else int(rng.integers(20, 60))
        cigar.append((_MATCH, m))
        pieces.append(sequence[q:q + m])
        q += m
        if q == end:
            break
        if end - q > 3 and rng.random() < 0.5:
            k = int(rng.integers(1, 4))
            cigar.append((_INSERTION, k))
            q += k
        else:
            k = int(rng.integers(1, 4))
            cigar.append((_DELETION, k))
            pieces.append("".join(rng.choice(list("ACGT"), size=k)))
    if right:
        cigar.append((_SOFT_CLIP, right))
    return cigar, "".join(pieces)


def write_bam(path: Path, reads: list[Any], *, reference: Path | None = None, seed: int = 0,
              without_moves: Collection[str] = ()) -> dict[str, Alignment]:
    """The reads as a basecaller's BAM records (sequence, mv, ts and ns tags). With `reference`,
    every third read stays unaligned and the others are aligned, alternately to the forward and
    the reverse strand, to one contig written there as FASTA (and indexed); a reverse-strand
    record stores its sequence and CIGAR on the forward strand, as aligners do. Reads named in
    `without_moves` get no mv tag. Returns the alignments by read id."""
    import pysam

    rng = np.random.default_rng(seed)
    alignments: dict[str, Alignment] = {}
    contig: list[str] = []
    at = 0
    for i, r in enumerate(reads):
        if reference is None or i % 3 == 0:
            continue
        cigar, span = synthetic_alignment(r.sequence, rng)
        reverse = i % 3 == 2
        stored = span.translate(_COMPLEMENT)[::-1] if reverse else span
        spacer = "".join(rng.choice(list("ACGT"), size=50))
        contig += [spacer, stored]
        at += len(spacer)
        alignments[r.read_id] = Alignment(cigar, span, at, at + len(stored), reverse)
        at += len(stored)

    header: dict[str, Any] = {"HD": {"VN": "1.6", "SO": "unsorted"}}
    if reference is not None:
        text = "".join(contig) + "".join(rng.choice(list("ACGT"), size=50))
        lines = [text[i:i + 60] for i in range(0, len(text), 60)]
        reference.write_text(">synthetic\n" + "\n".join(lines) + "\n")
        pysam.faidx(str(reference))
        header["SQ"] = [{"SN": "synthetic", "LN": len(text)}]

    with pysam.AlignmentFile(str(path), "wb", header=header) as out:
        for r in reads:
            rec = pysam.AlignedSegment(out.header)
            rec.query_name = r.read_id
            a = alignments.get(r.read_id)
            if a is None:
                rec.flag, rec.reference_id, rec.reference_start = 4, -1, -1
                rec.query_sequence = r.sequence
            else:
                rec.flag = 16 if a.is_reverse else 0
                rec.reference_id, rec.reference_start, rec.mapping_quality = 0, a.start, 60
                rec.query_sequence = r.sequence.translate(_COMPLEMENT)[::-1] if a.is_reverse else r.sequence
                rec.cigartuples = a.cigar[::-1] if a.is_reverse else a.cigar
            if r.read_id not in without_moves:
                mv = array.array("b", [r.stride])
                mv.frombytes(np.asarray(r.moves, np.int8).tobytes())
                rec.set_tag("mv", mv)
            rec.set_tag("ts", int(r.trim_offset), "i")
            rec.set_tag("ns", int(r.num_samples), "i")
            out.write(rec)
    return alignments


def synthetic_bam(root: Path, reads: list[Any], seed: int) -> tuple[Path, Path]:
    """The synthetic dataset's BAM file and reference beside it, written on first use only."""
    bam, fasta, stamp = root / "reads.bam", root / "reference.fa", root / "bam.json"
    want = {"reads": len(reads), "seed": seed}
    if not (bam.exists() and (root / "reference.fa.fai").exists() and stamp.exists()
            and json.loads(stamp.read_text()) == want):
        print(f"writing a BAM file of {len(reads)} reads and its reference under {root} (once) ...")
        write_bam(bam, reads, reference=fasta, seed=seed)
        stamp.write_text(json.dumps(want))
    return bam, fasta
