"""Chunks from a basecaller's BAM file and the POD5 files of its reads.

Each usable record of the BAM (see examples/bam_reads.py) gives a read's sequence, move table
(`mv`), trim (`ts`) and sample count (`ns`); reads are batched and each batch goes to
nerit_core.extract_inference_chunks with the POD5 file or directory, which reads their signal and
cuts one chunk around every occurrence of the motif.

Unaligned or aligned BAM: without --reference the chunks are anchored on the basecalled sequence
(of every primary record, mapped or not); with --reference (the FASTA the reads were aligned to),
on the reference bases each mapped read's alignment spans, and unmapped records are skipped.

Reverse-strand records. An aligner stores a record mapped to the reverse strand with its sequence
reverse-complemented and its CIGAR on the reference's forward strand, while the move table stays
in the order the bases passed the pore. Those records are turned back into the read's own
orientation (sequence reverse-complemented back, CIGAR reversed, reference span
reverse-complemented), so that the signal meets the bases of the strand it was measured on: a
chunk of a reverse-strand read is centred on a motif of the reverse strand, and its position
indexes that read-strand text (bam_reads.genome_position gives the forward-strand coordinate).

Records skipped, and counted by reason in the summary: no move table, secondary or
supplementary alignments, split reads, (with --reference) unmapped records, and every record
whose move table, trim or sample count is malformed or disagrees with its sequence or with its
read in the POD5 source (bam_reads.py lists the reasons). A used read can still give no chunk
(no motif occurrence it could be cut around): the summary counts those too.

    python examples/bam_to_chunks.py                  # the demo's synthetic reads as a BAM file
    python examples/bam_to_chunks.py --bam calls.bam --pod5 pod5/ --reference ref.fa \\
        --kmer-table levels.tsv --refine
"""
from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import nerit_core as nc  # noqa: E402
from bam_reads import BamRead, BamReads, batched  # noqa: E402
from example_data import (default_cache, extraction_inputs, kmer_table, synthetic_bam,  # noqa: E402
                          synthetic_dataset)


def chunks_from_bam(reads: BamReads, pod5: str | Path, *, batch_size: int = 256,
                    **settings: Any) -> Iterator[tuple[list[BamRead], list[tuple]]]:
    """(batch of reads, their chunks) per batch, in BAM order. `settings` are the keyword
    arguments of nc.extract_inference_chunks; anchor="reference" is set when reads carry a
    reference."""
    if reads.reference is not None:
        settings = {"anchor": "reference", **settings}
    for batch in batched(reads, batch_size):
        # The sample counts come from the signal itself. Reading it here decodes each read a
        # second time (a plain extraction took some 40 % longer with it in our runs; next to
        # refinement it is small): the price of never cutting a chunk from samples that are not
        # there.
        found = nc.read_pod5_batch(str(pod5), [r.read_id for r in batch])
        batch = reads.check_against_pod5(batch, {k: len(v[0]) for k, v in found.items()})
        del found
        if batch:
            yield batch, nc.extract_inference_chunks(str(pod5), **extraction_inputs(batch), **settings)


def read_kmer_table(path: Path) -> dict[str, float]:
    """A table of "kmer<TAB>level" lines (lines whose level is not a number, such as a header,
    are left out)."""
    table = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 2:
            try:
                table[fields[0].upper()] = float(fields[1])
            except ValueError:
                continue
    if len({len(k) for k in table}) != 1:
        raise SystemExit(f"{path}: no k-mers, or k-mers of different lengths")
    return table


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bam", type=Path, help="the basecaller's BAM file (default: the synthetic reads')")
    p.add_argument("--pod5", type=Path, help="POD5 file or directory of the BAM's reads")
    p.add_argument("--reference", type=Path, help="FASTA the reads were aligned to: anchor on it")
    p.add_argument("--motif", default="CG", help="chunks are centred on every occurrence")
    p.add_argument("--motif-offset", type=int, default=0, help="base of the motif to centre on")
    p.add_argument("--kmer-table", type=Path, help="k-mer levels, one 'kmer<TAB>level' per line")
    p.add_argument("--refine", action="store_true", help="refine the signal maps (needs a k-mer table)")
    p.add_argument("--batch-size", type=int, default=256, help="reads per native call")
    p.add_argument("--context-left", type=int, default=150, help="signal samples before the motif")
    p.add_argument("--context-right", type=int, default=250, help="signal samples after the motif")
    p.add_argument("--signal-len", type=int, default=400, help="samples per chunk")
    p.add_argument("--kmer-context", type=int, default=2, help="bases each side in the one-hot encoding")
    p.add_argument("--reverse-signal", action="store_true",
                   help="the signal runs against the sequence (RNA)")
    p.add_argument("--seed", type=int, default=2026, help="of the synthetic reads")
    args = p.parse_args(argv)

    table = None
    if args.bam is None:
        root = default_cache()
        root.mkdir(parents=True, exist_ok=True)
        synthetic = synthetic_dataset(root, 3000, 6, args.seed)
        args.bam, reference = synthetic_bam(root, synthetic, args.seed)
        args.pod5 = args.pod5 or root
        args.reference = args.reference or reference
        table = kmer_table(args.seed)
    elif args.pod5 is None:
        p.error("--pod5 is needed with --bam")
    if args.kmer_table is not None:
        table = read_kmer_table(args.kmer_table)
    if args.refine and table is None:
        p.error("--refine needs --kmer-table")

    settings: dict[str, Any] = dict(
        signal_context_left=args.context_left, signal_context_right=args.context_right,
        kmer_context=args.kmer_context, signal_len=args.signal_len, compute_features=True,
        reverse_signal=args.reverse_signal, refine_signal_map=args.refine)
    if table is not None:
        settings.update(kmer_table=nc.KmerLevels(table), kmer_len=len(next(iter(table))))

    try:
        from tqdm import tqdm
    except ImportError:  # the progress bar is a nicety
        tqdm = None
    bar = tqdm(unit=" reads", desc="BAM") if tqdm else None

    reads = BamReads(args.bam, motif=args.motif, motif_offset=args.motif_offset,
                     reference=args.reference)
    n_reads = n_chunks = n_chunkless = 0
    shapes = ""
    t0 = time.perf_counter()
    for batch, chunks in chunks_from_bam(reads, args.pod5, batch_size=args.batch_size, **settings):
        # A model would take the chunks here: (signal, encoding, features, read id, position).
        n_reads += len(batch)
        n_chunks += len(chunks)
        cut = {c[3] for c in chunks}
        n_chunkless += sum(r.read_id not in cut for r in batch)
        if chunks and not shapes:
            signal, encoding, features, _, _ = chunks[0]
            shapes = f"signal {signal.shape}, encoding {encoding.shape}, features {features.shape}"
        if bar is not None:
            bar.update(len(batch))
    elapsed = time.perf_counter() - t0
    if bar is not None:
        bar.close()

    print(f"BAM           {args.bam}")
    print(f"POD5 source   {args.pod5}")
    print(f"anchored on   {'the reference ' + str(args.reference) if args.reference else 'the basecalls'}")
    print(f"reads         {n_reads} used ({n_chunkless} without a chunk); skipped: "
          + (", ".join(f"{n} {why}" for why, n in sorted(reads.skipped.items())) or "none"))
    print(f"chunks        {n_chunks} ({shapes or 'none'})")
    print(f"throughput    {n_reads / elapsed:,.0f} reads/s, {n_chunks / elapsed:,.0f} chunks/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
