"""A basecaller's BAM records as the per-read arrays of nerit_core's chunk extraction.

A basecaller writes one record per read, with its move table and trim in tags:

    mv:B:c   the stride first, then the move table: one entry per stride of samples, 1 starts a base
    ts:i     samples trimmed from the start of the signal before the first move-table entry
    ns:i     samples the basecaller saw (when absent: ts + stride * len(moves))

An unaligned BAM holds the sequence as sequenced. An aligner keeps the tags as they are, in the
read's own order, but stores a record mapped to the reverse strand on the reference's forward
strand: its sequence reverse-complemented and its CIGAR walking the read from its last base
(pysam's `query_sequence` and `cigartuples` give them so). The pipeline pairs the move table with
the bases in the order they passed the pore, so such a record is turned back into the read's
orientation: the sequence is reverse-complemented back (`get_forward_sequence`), the CIGAR is
reversed, and the reference bases it spans are reverse-complemented. That is also the strand whose
signal was measured: a motif is looked for in the read-strand text, so a CG chunk of a
reverse-strand read is a CG of the reverse strand, and its position indexes that text.
`genome_position` turns such a position back into a forward-strand reference coordinate.

Records used: primary records with a sequence and a move table. Anchored on a reference (a FASTA
given), only mapped ones; otherwise every one, mapped or not, on its basecalled sequence.
Skipped, and counted by reason in `BamReads.skipped`: records without a move table, secondary
and supplementary alignments (the primary record carries the read), split reads (a `pi` parent
tag: their signal lives under the parent's read id), and, on a reference, unmapped records.
"""
from __future__ import annotations

import dataclasses
import re
from collections import Counter
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import pysam

_COMPLEMENT = str.maketrans("ACGTUNacgtun", "TGCAANtgcaan")
_HARD_CLIP, _SOFT_CLIP = 5, 4  # SAM/BAM operation codes

T = TypeVar("T")


class _Skip(Exception):
    """A record that gives no read; its message is the reason counted."""


def reverse_complement(seq: str) -> str:
    return seq.translate(_COMPLEMENT)[::-1]


def motif_positions(text: str, motif: str, offset: int = 0) -> list[int]:
    """Every position (overlapping ones too) where `motif` starts in `text`, plus `offset`."""
    return [m.start() + offset for m in re.finditer(f"(?={re.escape(motif)})", text)]


@dataclasses.dataclass
class BamRead:
    """One read's arguments to the extraction entry points, in the read's own orientation."""
    read_id: str
    sequence: str                   # the basecalled bases as sequenced
    stride: int
    moves: np.ndarray               # uint8, a view of the record's mv tag
    num_samples: int
    trim_offset: int
    motif_positions: list[int]      # in the reference text when there is one, else in `sequence`
    cigar: list[tuple[int, int]] | None = None  # SAM/BAM codes, the read from its first base
    reference: str | None = None    # the reference bases the alignment spans, read strand
    contig: str | None = None
    reference_start: int = 0        # forward-strand span of `reference` on `contig`
    reference_end: int = 0
    is_reverse: bool = False


def genome_position(read: BamRead, position: int) -> tuple[str, int, str]:
    """(contig, 0-based forward-strand coordinate, strand) of a position in `read.reference`."""
    if read.reference is None or read.contig is None:
        raise ValueError(f"read {read.read_id} is not anchored on a reference")
    if read.is_reverse:
        return read.contig, read.reference_end - 1 - position, "-"
    return read.contig, read.reference_start + position, "+"


class BamReads:
    """The usable reads of a BAM file, in file order; `skipped` counts the others by reason.

    With `reference` (a FASTA file, indexed by pysam on first use), reads are anchored on the
    reference bases their alignment spans and motifs are looked for there; without it, on their
    basecalled sequence.
    """

    def __init__(self, bam: str | Path, *, motif: str = "CG", motif_offset: int = 0,
                 reference: str | Path | None = None) -> None:
        self.bam = Path(bam)
        self.motif = motif.upper()
        self.motif_offset = motif_offset
        self.reference = Path(reference) if reference is not None else None
        self.skipped: Counter[str] = Counter()

    def __iter__(self) -> Iterator[BamRead]:
        fasta = pysam.FastaFile(str(self.reference)) if self.reference is not None else None
        try:
            with pysam.AlignmentFile(str(self.bam), "rb", check_sq=False) as bam:
                for record in bam:
                    try:
                        read = self._read(record, fasta)
                    except _Skip as why:
                        self.skipped[str(why)] += 1
                        continue
                    yield read
        finally:
            if fasta is not None:
                fasta.close()

    def _read(self, record: Any, fasta: Any) -> BamRead:
        if record.is_secondary or record.is_supplementary:
            raise _Skip("secondary or supplementary alignment")
        if record.has_tag("pi"):
            raise _Skip("split read (pi tag)")
        if not record.has_tag("mv"):
            raise _Skip("no move table (mv tag)")
        if fasta is not None and (record.is_unmapped or record.reference_end is None):
            raise _Skip("unmapped, on a reference")
        sequence = record.get_forward_sequence()
        if not sequence:
            raise _Skip("no sequence")
        cigar = record.cigartuples or []
        hard_clipped = any(op == _HARD_CLIP for op, _ in cigar)
        if fasta is None and hard_clipped:
            raise _Skip("hard-clipped sequence")  # not the whole read the moves describe

        mv = record.get_tag("mv")  # array('b'): the stride, then the moves
        stride = int(mv[0]) if len(mv) else 0
        if stride <= 0:
            raise _Skip("bad move table (stride)")
        moves = np.frombuffer(mv, dtype=np.uint8)[1:]  # a view of the tag's own buffer
        trim = int(record.get_tag("ts")) if record.has_tag("ts") else 0
        num_samples = int(record.get_tag("ns")) if record.has_tag("ns") else trim + stride * len(moves)
        read = BamRead(record.query_name, sequence, stride, moves, num_samples, trim, [])

        if fasta is None:
            read.motif_positions = motif_positions(sequence.upper(), self.motif, self.motif_offset)
            return read
        # The query of the alignment is the whole read the move table describes: a hard-clipped
        # part is missing from the stored sequence but not from the moves, so it counts as a
        # soft clip here.
        cigar = [(_SOFT_CLIP if op == _HARD_CLIP else op, n) for op, n in cigar]
        span = fasta.fetch(record.reference_name, record.reference_start, record.reference_end).upper()
        if record.is_reverse:
            cigar.reverse()
            span = reverse_complement(span)
        read.cigar, read.reference = cigar, span
        read.contig, read.is_reverse = record.reference_name, record.is_reverse
        read.reference_start, read.reference_end = record.reference_start, record.reference_end
        read.motif_positions = motif_positions(span, self.motif, self.motif_offset)
        return read


def batched(items: Iterable[T], size: int) -> Iterator[list[T]]:
    batch: list[T] = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch
