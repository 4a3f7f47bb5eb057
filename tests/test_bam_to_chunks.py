"""A basecaller's BAM file as input: unaligned records, and records aligned to either strand, give
exactly the chunks of a direct call with the reads' own arrays in the read's orientation."""
import array
import json
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pysam
import pytest

import nerit_core as nc
import synthetic_reads as sr

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import bam_reads  # noqa: E402
import bam_to_chunks  # noqa: E402
import example_data  # noqa: E402
import torch_loader  # noqa: E402

SETTINGS = dict(signal_context_left=60, signal_context_right=90, kmer_context=2, signal_len=150,
                compute_features=True, reverse_signal=False, refine_signal_map=True, kmer_len=5)
NO_MOVES = "no move table (mv tag)"


@pytest.fixture(scope="module")
def bam(dataset, tmp_path_factory):
    """The dataset's reads as a BAM file (a third unaligned, the others aligned to one strand or
    the other), one of its aligned reads without a move table."""
    root, reads = dataset
    d = tmp_path_factory.mktemp("bam")
    without = reads[4].read_id
    alignments = example_data.write_bam(d / "reads.bam", reads, reference=d / "ref.fa", seed=5,
                                        without_moves={without})
    assert without in alignments
    return d / "reads.bam", d / "ref.fa", alignments, without


def test_the_written_records_are_alignments_as_the_format_defines_them(dataset, bam):
    # Independent of the code under test: pysam's own view of each record against the FASTA.
    _, reads = dataset
    path, fasta_path, alignments, _ = bam
    by_id = {r.read_id: r for r in reads}
    fasta = pysam.FastaFile(str(fasta_path))
    strands = Counter()
    with pysam.AlignmentFile(str(path), "rb") as f:
        for rec in f:
            read, a = by_id[rec.query_name], alignments.get(rec.query_name)
            assert rec.get_forward_sequence() == read.sequence
            if a is None:
                assert rec.is_unmapped
                continue
            assert rec.is_reverse == a.is_reverse
            strands[rec.is_reverse] += 1
            contig = fasta.fetch("synthetic")
            stored = contig[a.start:a.end]
            assert stored == (bam_reads.reverse_complement(a.reference) if a.is_reverse else a.reference)
            assert (rec.reference_start, rec.reference_end) == (a.start, a.end)
            pairs = rec.get_aligned_pairs(matches_only=True)
            assert len(pairs) > 0.8 * len(read.sequence)
            assert all(rec.query_sequence[q] == contig[r] for q, r in pairs)
    assert strands[True] > 10 and strands[False] > 10


def direct_inputs(reads, alignments, without, anchored):
    """The extraction arguments straight from the synthetic reads, motifs in the text anchored on."""
    used = [r for r in reads if r.read_id != without and (not anchored or r.read_id in alignments)]
    inputs = sr.extraction_inputs(used)
    if anchored:
        inputs["cigar_tuples"] = [alignments[r.read_id].cigar for r in used]
        inputs["reference_sequences"] = [alignments[r.read_id].reference for r in used]
        inputs["anchor"] = "reference"
    texts = inputs["reference_sequences"] if anchored else inputs["sequences"]
    inputs["motif_positions"] = [[i for i in range(len(t) - 1) if t[i:i + 2] == "CG"] for t in texts]
    return used, inputs


@pytest.mark.parametrize("anchored", [False, True], ids=["basecall", "reference"])
def test_bam_records_give_the_chunks_of_a_direct_call(dataset, bam, anchored):
    root, reads = dataset
    path, fasta, alignments, without = bam
    table = nc.KmerLevels(sr.kmer_table(5, 11))
    used, inputs = direct_inputs(reads, alignments, without, anchored)
    want = nc.extract_inference_chunks(str(root), **inputs, **SETTINGS, kmer_table=table)

    records = bam_reads.BamReads(path, reference=fasta if anchored else None)
    got, order = [], []
    for batch, chunks in bam_to_chunks.chunks_from_bam(records, root, batch_size=16, **SETTINGS,
                                                        kmer_table=table):
        order += [r.read_id for r in batch]
        got += chunks
    assert order == [r.read_id for r in used]
    unmapped = len(reads) - len(alignments)
    assert records.skipped == Counter({NO_MOVES: 1, **({"unmapped, on a reference": unmapped} if anchored else {})})

    assert len(got) == len(want) > 100
    for g, w in zip(got, want):
        assert g[3:] == w[3:]
        for a, b in zip(g[:3], w[:3]):
            np.testing.assert_array_equal(a, b)
    reverse = {r for r, a in alignments.items() if a.is_reverse}
    assert sum(c[3] in reverse for c in got) > 20  # reverse-strand reads gave chunks

    if anchored:  # a reverse-strand chunk's position, back on the forward strand: the complement
        read = next(r for r in records if r.read_id in reverse and r.motif_positions)
        contig, at, strand = bam_reads.genome_position(read, read.motif_positions[0])
        base = pysam.FastaFile(str(fasta)).fetch(contig, at, at + 1)
        assert strand == "-" and base == bam_reads.reverse_complement(read.reference[read.motif_positions[0]])


def test_the_scripts_take_the_bam(dataset, bam, tmp_path, capsys):
    root, reads = dataset
    path, fasta, alignments, without = bam
    assert bam_to_chunks.main(["--bam", str(path), "--pod5", str(root), "--reference", str(fasta),
                               "--batch-size", "32"]) == 0
    out = capsys.readouterr().out
    assert f"1 {NO_MOVES}" in out and f"{len(reads) - len(alignments)} unmapped, on a reference" in out

    keys = tmp_path / "keys"
    assert torch_loader.main(["--pod5-dir", str(root), "--bam", str(path), "--reference", str(fasta),
                              "--workers", "0", "--save-keys", str(keys)]) == 0
    _, inputs = direct_inputs(reads, alignments, without, anchored=True)
    want = nc.extract_inference_chunks(
        str(root), **inputs, signal_context_left=150, signal_context_right=250, kmer_context=2,
        signal_len=400, compute_features=True, reverse_signal=False)
    saved = [tuple(k) for k in json.loads(Path(f"{keys}.rank0.json").read_text())]
    assert saved == [(c[3], c[4]) for c in want] and saved


# ------------------------------------------------------------------ one record per case

PLAIN = dict(SETTINGS, refine_signal_map=False)
ABSENT = object()  # the tag is left out of the record
NOT_INTEGERS = "move table not an integer array (mv tag)"
MISMATCH = "moves do not match the sequence length"


def mv(read, typecode="b", *, stride=None, moves=None):
    """The read's mv tag as an array of `typecode`, the stride first."""
    moves = list(read.moves) if moves is None else moves
    return array.array(typecode, [read.stride if stride is None else stride, *moves])


def with_move(read, value, nth=0):
    """The read's moves with its nth base-starting move replaced by `value`."""
    moves = [int(m) for m in read.moves]
    moves[[i for i, m in enumerate(moves) if m == 1][nth]] = value
    return moves


# (case, the record's fields that differ from the read's own, reason it is skipped or None when
# its chunks must be those of the read's well-formed record)
RECORD_CASES = [
    ("mv B:c", lambda r: {}, None),
    ("mv B:C", lambda r: {"mv": mv(r, "B")}, None),
    ("mv B:s", lambda r: {"mv": mv(r, "h")}, None),
    ("mv B:S", lambda r: {"mv": mv(r, "H")}, None),
    ("mv B:i", lambda r: {"mv": mv(r, "i")}, None),
    ("mv B:I", lambda r: {"mv": mv(r, "I")}, None),
    ("ns absent", lambda r: {"ns": ABSENT}, None),
    ("upper-case read id", lambda r: {"name": r.read_id.upper()}, None),
    ("mv B:f", lambda r: {"mv": mv(r, "f")}, NOT_INTEGERS),
    ("mv Z", lambda r: {"mv": ("5,1,0,1", "Z")}, NOT_INTEGERS),
    ("mv i", lambda r: {"mv": (5, "i")}, NOT_INTEGERS),
    ("stride 0", lambda r: {"mv": mv(r, stride=0)}, "bad move table (stride)"),
    ("stride alone", lambda r: {"mv": mv(r, moves=[])}, "move table without moves"),
    ("a move of 2", lambda r: {"mv": mv(r, moves=with_move(r, 2))}, "move values other than 0 and 1 (mv tag)"),
    ("a move of -1", lambda r: {"mv": mv(r, moves=with_move(r, -1, 3))}, "move values other than 0 and 1 (mv tag)"),
    ("first base missing", lambda r: {"sequence": r.sequence[1:]}, MISMATCH),
    ("a move missing", lambda r: {"mv": mv(r, moves=with_move(r, 0, -1))}, MISMATCH),
    ("ts negative", lambda r: {"ts": -1}, "negative trim (ts tag)"),
    ("ts a float", lambda r: {"ts": (float(r.trim_offset), "f")}, "ts tag not an integer"),
    ("ns 0", lambda r: {"ns": 0}, "no samples (ns tag)"),
    ("ts past ns", lambda r: {"ts": r.num_samples + 10}, "trim at or past the sample count (ts >= ns)"),
    ("ns short of the moves", lambda r: {"ns": r.num_samples - 1},
     "moves run past the sample count (ns < ts + stride * moves)"),
    ("ns past the POD5 read", lambda r: {"ns": len(r.signal) + 1}, "sample count past the POD5 read's end (ns)"),
    ("read not in the POD5 files", lambda r: {"name": "00000000-0000-4000-8000-000000000000"},
     "read not in the POD5 source"),
    ("read id not a UUID", lambda r: {"name": "read-1"}, "read id not a UUID"),
]


def write_record(path, read, *, name=None, sequence=None, **tags):
    """One unaligned record of `read`, its mv, ts and ns tags as the read has them unless given
    (ABSENT: left out; a (value, type) pair: written as that SAM type)."""
    fields = {"mv": mv(read), "ts": read.trim_offset, "ns": read.num_samples, **tags}
    with pysam.AlignmentFile(str(path), "wb", header={"HD": {"VN": "1.6", "SO": "unsorted"}}) as out:
        rec = pysam.AlignedSegment(out.header)
        rec.query_name = name or read.read_id
        rec.flag, rec.reference_id, rec.reference_start = 4, -1, -1
        rec.query_sequence = sequence or read.sequence
        for tag, value in fields.items():
            if value is ABSENT:
                continue
            value, kind = value if isinstance(value, tuple) else (value, "i" if isinstance(value, int) else None)
            rec.set_tag(tag, value, kind)
        out.write(rec)


@pytest.fixture(scope="module")
def one_read(dataset):
    """A read with several CG motifs, and the chunks a direct call cuts from its own arrays."""
    root, reads = dataset
    read = next(r for r in reads if r.sequence.count("CG") >= 3)
    inputs = sr.extraction_inputs([read])
    inputs["motif_positions"] = [bam_reads.motif_positions(read.sequence, "CG")]
    want = nc.extract_inference_chunks(str(root), **inputs, **PLAIN)
    assert len(want) >= 3
    return root, read, want


@pytest.mark.parametrize("change, reason", [c[1:] for c in RECORD_CASES], ids=[c[0] for c in RECORD_CASES])
def test_a_record_gives_its_read_s_chunks_or_is_skipped_under_its_reason(one_read, tmp_path, change, reason):
    root, read, want = one_read
    write_record(tmp_path / "one.bam", read, **change(read))
    records = bam_reads.BamReads(tmp_path / "one.bam")
    got = [c for _, chunks in bam_to_chunks.chunks_from_bam(records, root, **PLAIN) for c in chunks]
    if reason is not None:
        assert (got, records.skipped) == ([], Counter({reason: 1}))
        return
    assert not records.skipped and len(got) == len(want)
    for g, w in zip(got, want):
        assert g[3:] == w[3:]
        for a, b in zip(g[:3], w[:3]):
            np.testing.assert_array_equal(a, b)
