"""A basecaller's BAM file as input: unaligned records, and records aligned to either strand, give
exactly the chunks of a direct call with the reads' own arrays in the read's orientation."""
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
