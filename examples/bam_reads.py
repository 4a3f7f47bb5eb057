"""A basecaller's BAM records as the per-read arrays of nerit_core's chunk extraction.

A basecaller writes one record per read, with its move table and trim in tags:

    mv:B:c   the stride first, then the move table: one entry per stride of samples, 1 starts a base
             (any integer array type is read by its values: B:C, B:s, B:S, B:i, B:I too)
    ts:i     samples trimmed from the start of the signal before the first move-table entry
    ns:i     samples the basecaller saw (when absent: ts + stride * len(moves))

The record's name is the read id, a UUID in any standard form.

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

The extraction takes a read's arrays as given, so a record that contradicts itself would give
wrong chunks, or none, without a word. Each record is checked against itself, and skipped under
its reason when it fails:

    read id not a UUID
    move table not an integer array (mv tag)     a string, a single number, or a float array
    bad move table (stride)                      no stride, or a stride below 1
    move table without moves                     the stride alone
    move values other than 0 and 1 (mv tag)
    moves do not match the sequence length       moves that start bases != bases (hard clips
                                                 included)
    ts tag not an integer, ns tag not an integer
    negative trim (ts tag)
    no samples (ns tag)                          ns <= 0
    trim at or past the sample count (ts >= ns)
    moves run past the sample count (ns < ts + stride * moves)

What a record cannot show is checked where the POD5 read is at hand
(`BamReads.check_against_pod5`), with these reasons:

    read not in the POD5 source
    sample count past the POD5 read's end (ns)
"""
from __future__ import annotations

import array
import dataclasses
import re
import uuid
from collections import Counter
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import pysam

_COMPLEMENT = str.maketrans("ACGTUNacgtun", "TGCAANtgcaan")
_HARD_CLIP, _SOFT_CLIP = 5, 4  # SAM/BAM operation codes
_INTEGER_TYPECODES = frozenset("bBhHiI")  # the integer element types of a B tag (c C s S i I)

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
    read_id: str                    # lower-case, hyphenated, as POD5 sources give it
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

    def check_against_pod5(self, batch: list[BamRead], sample_counts: Mapping[str, int]) -> list[BamRead]:
        """The reads of `batch` whose signal the POD5 source holds in full; the others are
        counted in `skipped`. `sample_counts` maps the ids the source holds to their sample
        counts: an `ns` past a read's last sample would have the chunks padded with samples that
        were never measured."""
        kept = []
        for read in batch:
            if read.read_id not in sample_counts:
                self.skipped["read not in the POD5 source"] += 1
            elif read.num_samples > sample_counts[read.read_id]:
                self.skipped["sample count past the POD5 read's end (ns)"] += 1
            else:
                kept.append(read)
        return kept

    def _read(self, record: Any, fasta: Any) -> BamRead:
        if record.is_secondary or record.is_supplementary:
            raise _Skip("secondary or supplementary alignment")
        if record.has_tag("pi"):
            raise _Skip("split read (pi tag)")
        if not record.has_tag("mv"):
            raise _Skip("no move table (mv tag)")
        if fasta is not None and (record.is_unmapped or record.reference_end is None):
            raise _Skip("unmapped, on a reference")
        # The extraction looks reads up by the lower-case hyphenated form only: an upper-case id
        # would find no signal and give no chunk.
        read_id = pod5_key(record.query_name)
        if read_id is None:
            raise _Skip("read id not a UUID")
        sequence = record.get_forward_sequence()
        if not sequence:
            raise _Skip("no sequence")
        cigar = record.cigartuples or []
        hard_clipped = any(op == _HARD_CLIP for op, _ in cigar)
        if fasta is None and hard_clipped:
            raise _Skip("hard-clipped sequence")  # not the whole read the moves describe

        stride, moves = _move_table(record.get_tag("mv"))
        # The moves describe the whole read: its stored bases and any hard-clipped ones.
        bases = len(sequence) + sum(n for op, n in cigar if op == _HARD_CLIP)
        if int(np.count_nonzero(moves)) != bases:
            raise _Skip("moves do not match the sequence length")
        trim = _integer_tag(record, "ts", 0)
        end = trim + stride * len(moves)  # the sample just past the last move's stride
        num_samples = _integer_tag(record, "ns", end)
        # The extraction takes these as given: a trim or sample count that disagrees with the
        # moves would cut chunks from the wrong samples (shifted, or padded past the signal).
        if trim < 0:
            raise _Skip("negative trim (ts tag)")
        if num_samples <= 0:
            raise _Skip("no samples (ns tag)")
        if trim >= num_samples:
            raise _Skip("trim at or past the sample count (ts >= ns)")
        if num_samples < end:
            raise _Skip("moves run past the sample count (ns < ts + stride * moves)")
        read = BamRead(read_id, sequence, stride, moves, num_samples, trim, [])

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


def pod5_key(read_id: str) -> str | None:
    """The read id as a POD5 source names it (lower-case, hyphenated), None when not a UUID."""
    try:
        return str(uuid.UUID(read_id))
    except ValueError:
        return None


def _move_table(mv: Any) -> tuple[int, np.ndarray]:
    """(stride, moves as uint8) of an mv tag: an integer array of any width, the stride first,
    then one 0 or 1 per stride of samples. Read by its own element type: the bytes of a 16- or
    32-bit array are not its values."""
    if not isinstance(mv, array.array) or mv.typecode not in _INTEGER_TYPECODES:
        raise _Skip("move table not an integer array (mv tag)")
    values = np.frombuffer(mv, dtype=mv.typecode) if len(mv) else np.zeros(0, np.int8)
    if len(values) == 0 or values[0] <= 0:
        raise _Skip("bad move table (stride)")
    moves = values[1:]
    if len(moves) == 0:
        raise _Skip("move table without moves")
    if not np.all((moves == 0) | (moves == 1)):
        raise _Skip("move values other than 0 and 1 (mv tag)")
    # One byte per move, as the extraction takes them: a view of the tag's own buffer when its
    # elements are bytes already.
    return int(values[0]), moves.view(np.uint8) if moves.itemsize == 1 else moves.astype(np.uint8)


def _integer_tag(record: Any, tag: str, default: int) -> int:
    if not record.has_tag(tag):
        return default
    value = record.get_tag(tag)
    if not isinstance(value, int):
        raise _Skip(f"{tag} tag not an integer")
    return value


def batched(items: Iterable[T], size: int) -> Iterator[list[T]]:
    batch: list[T] = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch
