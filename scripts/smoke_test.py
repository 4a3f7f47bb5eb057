"""A short end-to-end check of an installed nerit_core, for interpreters the full suite does not
run on. It has two halves, so that the environment under test needs nothing but the wheel and
its declared dependencies:

    smoke_test.py write DIR   # development environment: POD5 files from tests/pod5_writer.py
                              # and, beside them, what was written (expected.json)
    smoke_test.py check DIR   # fresh environment holding the wheel: read, preload, extract
                              # chunks with and without refinement, pickle a k-mer table

Where it is cheap, `check` compares against numbers worked out here in NumPy from what the
writer wrote rather than against the module itself: the samples and calibration of every read,
which chunks a batch yields, and the normalised signal and base encoding of each plain chunk.
"""
from __future__ import annotations

import json
import pickle
import sys
from pathlib import Path

import numpy as np

READS, FILES, SEED, K = 8, 2, 29, 5
# Read ids the files do not hold: skipped by the bulk read and the preload.
ABSENT = "00000000-0000-4000-8000-000000000000"
CTX = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
           compute_features=True, reverse_signal=False)


def write(root: Path) -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    import synthetic_reads as sr

    table = sr.kmer_table(K, SEED)
    reads = sr.synthetic_reads(READS, seed=SEED, k=K, table=table, min_samples=2_000, max_samples=6_000)
    sr.write_reads(root, reads, files=FILES)
    expected = dict(
        table=table, offset=-240.0, scale=0.18,  # the calibration write_reads gives every read
        reads=[dict(read_id=r.read_id, sequence=r.sequence, stride=r.stride, moves=r.moves.tolist(),
                    trim_offset=r.trim_offset, num_samples=r.num_samples, signal=r.signal.tolist(),
                    motif_positions=r.motif_positions) for r in reads])
    (root / "expected.json").write_text(json.dumps(expected))
    print(f"wrote {len(reads)} reads into {FILES} POD5 files under {root}")
    return 0


def plain_chunk(read: dict, position: int) -> np.ndarray:
    """The signal of the chunk at a base, from the raw samples alone: the trimmed signal
    normalised by its median and scaled median absolute deviation, cut around the middle of
    the base, zero where the window passes an end."""
    raw = np.asarray(read["signal"], np.int16)[read["trim_offset"]:read["num_samples"]]
    median = np.float32(np.median(raw))
    scale = np.float32(np.median(np.abs(raw - np.float64(median)))) * np.float32(1.4826)
    norm = (raw.astype(np.float32) - median) / scale
    starts = np.flatnonzero(np.asarray(read["moves"])) * read["stride"]
    bounds = np.append(starts, len(read["moves"]) * read["stride"])
    anchor = int((bounds[position] + bounds[position + 1]) // 2)
    lo, hi = anchor - CTX["signal_context_left"], anchor + CTX["signal_context_right"]
    out = np.zeros(hi - lo, np.float32)
    take = slice(max(lo, 0), min(hi, len(norm)))
    out[take.start - lo:take.stop - lo] = norm[take]
    return out


def onehot_context(read: dict, position: int) -> np.ndarray:
    """The one-hot encoding of the bases around a position, N (all zero) past the ends."""
    k = CTX["kmer_context"]
    window = ("N" * k + read["sequence"] + "N" * k)[position:position + 2 * k + 1]
    return np.array([[b == base for b in window] for base in "ACGT"], np.float32)


def same_chunks(a: list, b: list) -> bool:
    return len(a) == len(b) and all(
        all(np.array_equal(x, y) for x, y in zip(p[:3], q[:3])) and p[3:] == q[3:] for p, q in zip(a, b))


def check(root: Path) -> int:
    import nerit_core as nc

    expected = json.loads((root / "expected.json").read_text())
    reads = expected["reads"]
    ids = [r["read_id"] for r in reads]

    got = nc.read_pod5_batch(str(root), ids + [ABSENT])
    assert sorted(got) == sorted(ids), sorted(got)
    for r in reads:
        samples, offset, scale = got[r["read_id"]]
        assert samples.dtype == np.int16
        np.testing.assert_array_equal(samples, np.asarray(r["signal"], np.int16))
        assert abs(offset - expected["offset"]) < 1e-4 and abs(scale - expected["scale"]) < 1e-6, (offset, scale)

    handle = nc.preload_pod5_signals(str(root), ids + [ABSENT])
    assert len(handle) == len(reads), len(handle)

    inputs = dict(read_ids=ids, sequences=[r["sequence"] for r in reads],
                  mv_strides=[r["stride"] for r in reads],
                  mv_arrays=[np.asarray(r["moves"], np.uint8) for r in reads],
                  num_samples_list=[r["num_samples"] for r in reads],
                  trim_offsets=[r["trim_offset"] for r in reads],
                  motif_positions=[r["motif_positions"] for r in reads])
    want_keys = [(r["read_id"], p) for r in reads for p in r["motif_positions"]]
    assert want_keys, "the synthetic reads hold no motif"

    plain = nc.extract_chunks_from_preloaded(handle, **inputs, **CTX)
    assert [(c[3], c[4]) for c in plain] == want_keys
    by_id = {r["read_id"]: r for r in reads}
    for signal, enc, feats, read_id, position in plain:
        assert signal.dtype == np.float32 and feats.shape == (9, 5)
        np.testing.assert_array_equal(signal, plain_chunk(by_id[read_id], position))
        np.testing.assert_array_equal(enc, onehot_context(by_id[read_id], position))
    assert same_chunks(nc.extract_inference_chunks(str(root), **inputs, **CTX), plain)

    table = nc.KmerLevels(expected["table"])
    assert len(table) == 4 ** K
    refine = dict(refine_signal_map=True, kmer_table=table, kmer_len=K)
    refined = nc.extract_inference_chunks(str(root), **inputs, **CTX, **refine)
    assert [(c[3], c[4]) for c in refined] == want_keys
    assert all(np.isfinite(a).all() for c in refined for a in c[:3])
    # The refined map moves base boundaries, and with them the per-base features.
    assert any(not np.array_equal(a[2], b[2]) for a, b in zip(plain, refined))

    # KmerLevels pickling: the first of these lines fails until KmerLevels supports pickle.
    restored = pickle.loads(pickle.dumps(table))
    assert len(restored) == len(table)
    # The levels survive too, not just their number: refinement against the copy is the same.
    assert same_chunks(nc.extract_inference_chunks(str(root), **inputs, **CTX, **{**refine, "kmer_table": restored}),
                       refined)

    print(f"smoke test: nerit_core {nc.__version__} on Python {sys.version.split()[0]}: {len(got)} reads read and "
          f"preloaded, {len(plain)} chunks plain and refined, k-mer table pickled")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        sys.exit(__doc__)
    sys.exit((write if sys.argv[1] == "write" else check)(Path(sys.argv[2])))
