"""The same bits from every build: a fixed set of calls on fixed synthetic reads, each output hashed
and compared with the digests stored in golden_digests.json.

A build for another machine, another instruction set or other compiler flags must reproduce
them exactly; a difference means some arithmetic now rounds differently (a fused multiply-add,
a reordered sum), not merely that a result moved within a tolerance. After a deliberate change
of results, NERIT_WRITE_GOLDEN=1 rewrites the file from the build under test.
"""
import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr

DIGESTS = Path(__file__).with_name("golden_digests.json")
WRITE = os.environ.get("NERIT_WRITE_GOLDEN") == "1"
SEED = 20240613
K = 5

BASE = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
            compute_features=True, reverse_signal=False)
REFINE = dict(refine_signal_map=True, kmer_len=K)  # kmer_table is added once the module is loaded

# name -> (entry point, extra arguments)
EXTRACTIONS = {
    "plain": ("extract_inference_chunks", {}),
    "plain_reversed": ("extract_inference_chunks", dict(reverse_signal=True)),
    "refined": ("extract_inference_chunks", REFINE),
    "signal_kmer": ("extract_inference_chunks", dict(seq_encoding="signal_kmer", signal_kmer_context=(2, 3))),
    "refined_signal_kmer": ("extract_inference_chunks",
                            {**REFINE, "seq_encoding": "signal_kmer", "signal_kmer_context": (2, 3)}),
    "refined_two_channels": ("extract_inference_chunks", {**REFINE, "signal_in_channels": 2}),
    "training": ("extract_training_chunks", {}),
    "training_refined_two_channels": ("extract_training_chunks", {**REFINE, "signal_in_channels": 2}),
    "training_refined_signal_kmer": ("extract_training_chunks",
                                     {**REFINE, "seq_encoding": "signal_kmer", "signal_kmer_context": (2, 3)}),
}
CASES = ["inputs", *EXTRACTIONS, "encode_signal_kmer_batch", "compute_signal_stats"]


def feed(h, value):
    """Hash a result tree in a fixed order: arrays with their dtype (byte order included) and shape,
    dicts by sorted key, sequences in order, scalars by exact repr."""
    if isinstance(value, np.generic):
        value = np.asarray(value)
    if isinstance(value, np.ndarray):
        a = np.ascontiguousarray(value)
        h.update(f"array {a.dtype.str} {a.shape}\n".encode())
        h.update(a.tobytes())
    elif isinstance(value, dict):
        h.update(f"dict {len(value)}\n".encode())
        for key in sorted(value):
            h.update(f"key {key}\n".encode())
            feed(h, value[key])
    elif isinstance(value, (list, tuple)):
        h.update(f"seq {len(value)}\n".encode())
        for v in value:
            feed(h, v)
    elif value is None or isinstance(value, (str, int, float, bool)):
        h.update(f"{type(value).__name__} {value!r}\n".encode())
    else:
        raise TypeError(f"cannot hash {type(value)}")


def digest(value) -> str:
    h = hashlib.sha256()
    feed(h, value)
    return h.hexdigest()


def batch_inputs(rng, rows, signal_len, before, after):
    """Padded sequences and maps for encode_signal_kmer_batch: rows of different lengths, the
    padding of each as the entry point expects (-1 bases, maps at signal_len)."""
    lengths = rng.integers(0, 30, size=rows)
    seq = np.full((rows, int(lengths.max()) + before + after), -1, np.int8)
    sig_map = np.full((rows, int(lengths.max()) + 1), signal_len, np.int32)
    for r, n in enumerate(lengths):
        seq[r, : n + before + after] = rng.integers(0, 4, size=n + before + after)
        sig_map[r, : n + 1] = np.sort(rng.integers(0, signal_len + 1, size=n + 1))
    return seq, sig_map


def compute_outputs(root, reads) -> dict:
    """Every case's output, in the order of CASES."""
    kw = {**sr.extraction_inputs(reads), **BASE}
    table = nc.KmerLevels(sr.kmer_table(K, SEED))  # the table the signals were drawn from
    out = {"inputs": [[r.read_id, r.sequence, r.stride, r.moves, r.trim_offset, r.num_samples, r.signal,
                       r.motif_positions] for r in reads]}
    for name, (entry, extra) in EXTRACTIONS.items():
        extra = {**extra, "kmer_table": table} if extra.get("refine_signal_map") else extra
        result = getattr(nc, entry)(str(root), **{**kw, **extra})
        assert result[0] if entry == "extract_training_chunks" else result, f"{name}: no chunks"
        out[name] = result

    rng = np.random.default_rng(SEED)
    seq, sig_map = batch_inputs(rng, 24, 120, 2, 3)
    out["encode_signal_kmer_batch"] = [seq, sig_map, nc.encode_signal_kmer_batch(seq, sig_map, 120, 2, 3)]

    stats = []
    for r in reads[:4]:
        # Signals in normalised units over the read's own base boundaries.
        signal = ((r.signal[r.trim_offset:r.num_samples].astype(np.float32) - 600.0) / 70.0).astype(np.float32)
        stats.append(nc.compute_signal_stats(signal, r.true_map))
    out["compute_signal_stats"] = stats
    return out


@pytest.fixture(scope="module")
def digests(tmp_path_factory):
    reads = sr.synthetic_reads(10, seed=SEED, k=K, min_samples=3_000, max_samples=9_000)
    root = tmp_path_factory.mktemp("golden")
    sr.write_reads(root, reads, files=2, batch_rows=4)
    got = {name: digest(value) for name, value in compute_outputs(root, reads).items()}
    assert list(got) == CASES
    if WRITE:
        DIGESTS.write_text(json.dumps(got, indent=1) + "\n")
    return got


def stored() -> dict:
    return json.loads(DIGESTS.read_text()) if DIGESTS.exists() else {}


def test_stored_cases_are_the_cases_computed(digests):
    assert list(stored()) == CASES, "golden_digests.json is stale: regenerate with NERIT_WRITE_GOLDEN=1"


@pytest.mark.parametrize("case", CASES)
def test_output_bits_match_the_stored_digest(digests, case):
    want = stored().get(case)
    assert want is not None, f"no stored digest for {case}: regenerate with NERIT_WRITE_GOLDEN=1"
    if case != "inputs" and digests["inputs"] != stored()["inputs"]:
        pytest.fail("the synthetic reads themselves changed (NumPy's random streams or the "
                    "read generator), so no output can be compared")
    assert digests[case] == want, f"{case}: the outputs are not the bits of the reference build"
