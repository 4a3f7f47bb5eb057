"""encode_signal_kmer_batch on 256 chunks of 400 samples (k-mer 4 + 1 + 4), against NumPy vectorised
over the samples of each chunk (checked equal on every chunk before timing)."""
import numpy as np

import nerit_core as nc
from harness import interleaved, report

ROWS, T, BEFORE, AFTER = 256, 400, 4, 4


def numpy_encode(seq, sig_map, T, before, after):
    """What a data loader would write per chunk in NumPy (vectorised over samples)."""
    width = before + after + 1
    out = np.zeros((4 * width, T), np.float32)
    bases = len(sig_map) - 1
    if bases <= 0:
        return out
    s = np.clip(sig_map[:-1], 0, T)
    e = np.clip(sig_map[1:], 0, T)
    lens = np.maximum(e - s, 0)
    owner = np.repeat(np.arange(bases), lens)   # base of every covered sample
    # Column of every covered sample: its base's start plus its rank inside the base.
    cols = np.arange(len(owner)) - np.repeat(np.cumsum(lens) - lens, lens) + np.repeat(s, lens)
    for i in range(width):
        k = owner + i
        ok = k < len(seq)
        codes = np.where(ok, seq[np.minimum(k, len(seq) - 1)], -1)
        keep = codes >= 0
        out[4 * i + codes[keep], cols[keep]] = 1.0
    return out


def make_batch(rng):
    seqs, maps = [], []
    for _ in range(ROWS):
        bases = int(rng.integers(30, 50))
        seqs.append(rng.integers(0, 4, size=bases + BEFORE + AFTER).astype(np.int8))
        cuts = np.sort(rng.choice(np.arange(1, T), bases - 1, replace=False))
        maps.append(np.concatenate([[0], cuts, [T]]).astype(np.int64))
    w1 = max(map(len, seqs))
    w2 = max(map(len, maps))
    seq_pad = np.full((ROWS, w1), -1, np.int8)
    map_pad = np.full((ROWS, w2), T, np.int32)
    for r, (s, m) in enumerate(zip(seqs, maps)):
        seq_pad[r, :len(s)] = s
        map_pad[r, :len(m)] = m
    return seqs, maps, seq_pad, map_pad


def main():
    seqs, maps, seq_pad, map_pad = make_batch(np.random.default_rng(0))
    ours_out = nc.encode_signal_kmer_batch(seq_pad, map_pad, T, BEFORE, AFTER)
    for r in range(ROWS):  # same work, same answer
        assert np.array_equal(ours_out[r], numpy_encode(seqs[r], maps[r], T, BEFORE, AFTER))
    t = interleaved({"ours": lambda: nc.encode_signal_kmer_batch(seq_pad, map_pad, T, BEFORE, AFTER),
                     "numpy": lambda: [numpy_encode(s, m, T, BEFORE, AFTER) for s, m in zip(seqs, maps)]},
                    min_time=0.05)
    report("encode_signal_kmer_batch (256 × 400, 4+1+4)", t["ours"], t["numpy"], baseline_name="NumPy per chunk",
           goal=None)


if __name__ == "__main__":
    main()
