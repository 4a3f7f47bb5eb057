"""One read as the pipeline sees it, drawn to a PNG: the normalised signal, the base boundaries
from the move table and after refinement against the k-mer table, the expected k-mer levels as
steps, and the signal windows of the motif chunks shaded.

    python examples/plot_read.py --out docs/read.png        # the demo's synthetic dataset
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import nerit_core as nc  # noqa: E402
from example_data import default_cache, extraction_inputs, kmer_table, synthetic_dataset  # noqa: E402

K = 5  # the synthetic signal follows a 5-mer table


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", type=Path, default=Path("read.png"))
    p.add_argument("--read", type=int, default=0, help="index of the read in the synthetic dataset")
    p.add_argument("--samples", type=int, default=700, help="samples shown, from the first motif window on")
    p.add_argument("--context-left", type=int, default=60)
    p.add_argument("--context-right", type=int, default=90)
    p.add_argument("--seed", type=int, default=2026)
    args = p.parse_args(argv)

    root = default_cache()
    root.mkdir(parents=True, exist_ok=True)
    read = synthetic_dataset(root, 3000, 6, args.seed)[args.read]
    levels = kmer_table(args.seed)
    samples, _, _ = nc.read_pod5_batch(str(root), [read.read_id])[read.read_id]

    # The normalised signal and the move-table map, exactly as the pipeline prepares them.
    signal, move_map, _, _ = nc._test_process_read(
        samples.tolist(), read.moves.tobytes(), read.stride, read.trim_offset, read.num_samples, False)
    # Refined boundaries exist per chunk window: each chunk's signal is a slice of the prepared
    # signal, and its seq_to_sig_map holds the refined base starts relative to that slice.
    length = args.context_left + args.context_right
    chunks, _ = nc.extract_training_chunks(
        str(root), **extraction_inputs([read]), signal_context_left=args.context_left,
        signal_context_right=args.context_right, kmer_context=2, signal_len=length,
        compute_features=False, reverse_signal=False, refine_signal_map=True,
        kmer_table=nc.KmerLevels(levels), kmer_len=K)
    windows = []
    for c in chunks:
        starts = [o for o in range(len(signal) - length + 1) if np.array_equal(signal[o:o + length], c["signal"])]
        if starts and "seq_to_sig_map" in c:
            windows.append((starts[0], c["base_idx"], starts[0] + c["seq_to_sig_map"][1:-1]))
    if not windows:
        print("no motif chunk of this read could be placed", file=sys.stderr)
        return 1

    lo = max(windows[0][0] - 40, 0)
    hi = min(lo + args.samples, len(signal))
    x = np.arange(lo, hi)
    seq = read.sequence
    # The level of the k-mer centred on each base; the first and last bases have none.
    expected = np.array([levels.get(seq[i - K // 2:i + K // 2 + 1], np.nan) for i in range(len(seq))])
    # Levels are in table units; scale them onto the signal with a line fitted over the bases.
    means = np.array([signal[a:b].mean() if b > a else np.nan for a, b in zip(move_map[:-1], move_map[1:])])
    fit = np.isfinite(expected) & np.isfinite(means)
    slope, icpt = np.polyfit(expected[fit], means[fit], 1)

    fig, ax = plt.subplots(figsize=(11, 3.6), dpi=90)
    ax.plot(x, signal[lo:hi], lw=0.7, color="#4a6fa5", label="normalised signal")
    for ws, base, _ in windows:
        if ws < hi and ws + length > lo:
            ax.axvspan(max(ws, lo), min(ws + length, hi), color="#f2c14e", alpha=0.25, lw=0)
            ax.text(max(ws, lo) + 2, 0.97, f"motif base {base}", transform=ax.get_xaxis_transform(),
                    va="top", fontsize=7)
    shown = (move_map >= lo) & (move_map < hi)
    ax.vlines(move_map[shown], 0, 0.06, transform=ax.get_xaxis_transform(), color="0.45", lw=0.8,
              label="base starts, move table")
    refined = np.concatenate([r for _, _, r in windows])
    refined = refined[(refined >= lo) & (refined < hi)]
    ax.vlines(refined, 0.06, 0.12, transform=ax.get_xaxis_transform(), color="#c0392b", lw=0.8,
              label="base starts, refined")
    bases = np.flatnonzero((move_map[:-1] < hi) & (move_map[1:] > lo))
    edges = np.clip(np.append(move_map[bases], move_map[bases[-1] + 1]), lo, hi)
    ax.stairs(slope * expected[bases] + icpt, edges, color="black", lw=1.1, label="expected 5-mer level")
    ax.set_xlim(lo, hi)
    ax.set_xlabel("sample (after trimming)")
    ax.set_ylabel("normalised signal")
    ax.set_title(f"read {read.read_id}: {len(chunks)} motif chunks, refined against the 5-mer table",
                 fontsize=9)
    ax.legend(loc="lower right", fontsize=7, ncol=4, framealpha=0.9)
    fig.tight_layout()
    fig.savefig(args.out)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
