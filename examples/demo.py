"""The main job of nerit_core: turn a directory of POD5 reads into model-ready chunks.

A data loader feeding a model does what this script does: it walks a set of basecalled reads in
batches, preloads the raw signal of the next batch in a background thread while the current one
is cut into chunks, and hands the chunks on. Without --pod5-dir, a synthetic dataset of realistic
reads (levels from a k-mer table, move tables and sequences matching the signal) is written once
into a cache directory outside the source tree and reused.

    python examples/demo.py                       # synthetic data, default settings
    python examples/demo.py --batch-size 128 --context-left 100 --context-right 300
"""
from __future__ import annotations

import argparse
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import nerit_core as nc  # noqa: E402
from example_data import default_cache, extraction_inputs, kmer_table, synthetic_dataset  # noqa: E402


def batches(items, size):
    for i in range(0, len(items), size):
        yield items[i:i + size]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pod5-dir", type=Path, help="POD5 directory of the synthetic reads (default: a cache dir)")
    p.add_argument("--reads", type=int, default=3000, help="number of synthetic reads")
    p.add_argument("--files", type=int, default=6, help="POD5 files to spread them over")
    p.add_argument("--seed", type=int, default=2026)
    p.add_argument("--batch-size", type=int, default=256)
    p.add_argument("--context-left", type=int, default=150, help="signal samples before the anchor")
    p.add_argument("--context-right", type=int, default=250, help="signal samples after the anchor")
    p.add_argument("--signal-len", type=int, default=400, help="samples per chunk")
    p.add_argument("--kmer-context", type=int, default=2, help="bases each side in the one-hot encoding")
    p.add_argument("--refine", action="store_true", help="refine the signal maps against the k-mer table")
    args = p.parse_args(argv)

    root = args.pod5_dir or default_cache()
    root.mkdir(parents=True, exist_ok=True)
    reads = synthetic_dataset(root, args.reads, args.files, args.seed)
    table = nc.KmerLevels(kmer_table(args.seed))
    settings = dict(
        signal_context_left=args.context_left, signal_context_right=args.context_right,
        kmer_context=args.kmer_context, signal_len=args.signal_len, compute_features=True,
        reverse_signal=False, refine_signal_map=args.refine, kmer_table=table, kmer_len=5,
    )

    try:
        from tqdm import tqdm
    except ImportError:  # the progress bar is a nicety
        tqdm = None

    # Inference: preload batch i + 1 in a background thread while batch i is processed.
    work = list(batches(reads, args.batch_size))
    n_chunks = 0
    shapes: list[object] = []
    samples = sum(r.num_samples for r in reads)
    bar = tqdm(total=len(reads), unit="read", desc="inference") if tqdm else None
    t0 = time.perf_counter()

    def preload(batch, slot):
        slot["handle"] = nc.preload_pod5_signals(str(root), [r.read_id for r in batch])

    nxt: dict[str, nc.PreloadedSignals] = {}
    loader = threading.Thread(target=preload, args=(work[0], nxt))
    loader.start()
    for i, batch in enumerate(work):
        loader.join()
        handle = nxt["handle"]
        nxt = {}
        if i + 1 < len(work):
            loader = threading.Thread(target=preload, args=(work[i + 1], nxt))
            loader.start()
        chunks = nc.extract_chunks_from_preloaded(handle, **extraction_inputs(batch), **settings)
        n_chunks += len(chunks)
        if chunks and not shapes:
            shapes = [None if a is None else a.shape for a in chunks[0][:3]]
        if bar:
            bar.update(len(batch))
    elapsed = time.perf_counter() - t0
    if bar:
        bar.close()

    # The same first batch straight from the path, to show the one-call form agrees.
    direct = nc.extract_inference_chunks(str(root), **extraction_inputs(work[0]), **settings)

    # One training batch with a few reads the POD5 files do not hold.
    train_batch = work[0][:64]
    inputs = extraction_inputs(train_batch)
    inputs["read_ids"][:3] = ["00000000-0000-4000-8000-00000000000%d" % k for k in range(3)]
    train, n_missing = nc.extract_training_chunks(str(root), **inputs, **settings)

    print()
    print(f"POD5 source          {root}")
    print(f"reads                {len(reads)} in {len(work)} batches of up to {args.batch_size}")
    print(f"chunks               {n_chunks}")
    print(f"chunk shapes         signal {shapes[0]}, encoding {shapes[1]}, features {shapes[2]}")
    print(f"throughput           {len(reads) / elapsed:,.0f} reads/s, {samples / elapsed / 1e6:,.1f} M samples/s"
          f" ({elapsed:.2f} s)")
    print(f"direct path check    first batch gives {len(direct)} chunks via extract_inference_chunks")
    print(f"training batch       {len(train)} chunks; n_missing_from_pod5 = {n_missing} (3 ids absent on purpose)")
    if train:
        d = train[0]
        print(f"training chunk keys  {', '.join(d)}")
        print(f"first training chunk read {d['read_id']} base {d['base_idx']} sequence {d['sequence']}"
              f" focus_signal_pos {d['focus_signal_pos']}")
    # Raw signal straight from the files, with the calibration that converts it to picoamperes.
    raw = nc.read_pod5_batch(str(root), [r.read_id.upper() for r in reads[:5]])
    samples0, offset0, scale0 = raw[reads[0].read_id]
    print(f"read_pod5_batch      {len(raw)} reads; first: {len(samples0)} int16 samples, "
          f"offset {offset0:g}, scale {scale0:g}, mean {np.mean((samples0 + offset0) * scale0):.1f} pA")
    stats = nc.compute_signal_stats(np.asarray(direct[0][0][:400], np.float32), np.arange(0, 401, 40, dtype=np.int64))
    print(f"per-base statistics  of the first chunk in 10 spans: mean {np.round(stats[0], 2)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
