"""The chunk-extraction entry points end to end on POD5 files written by our writer."""
import gc
import threading
import time

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr

CTX = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
           compute_features=True, reverse_signal=False)


def onehot(bases):
    out = np.zeros((4, len(bases)), np.float32)
    for m, b in enumerate(bases):
        if b in "ACGT":
            out["ACGT".index(b), m] = 1
    return out


def cut_by_hand(read, position, seq_encoding):
    """The chunk at `position`, built from the diagnostic and encoding entry points."""
    signal, sig_map, _, feats = nc._test_process_read(read.signal.tolist(), read.moves.tobytes(), read.stride,
                                                      read.trim_offset, read.num_samples, reverse_signal=False)
    L, R, T, k = CTX["signal_context_left"], CTX["signal_context_right"], CTX["signal_len"], CTX["kmer_context"]
    anchor = int((sig_map[position] + sig_map[position + 1]) / 2)
    ws, we = anchor - L, anchor + R  # T == L + R: no crop
    chunk = np.zeros(T, np.float32)
    for j in range(T):
        if 0 <= ws + j < min(len(signal), we):
            chunk[j] = signal[ws + j]
    padded = "N" * k + read.sequence + "N" * k
    if seq_encoding == "base_onehot":
        enc = onehot(padded[position: position + 2 * k + 1])
    else:
        before = after = 4
        s = max(ws, 0)
        i0 = max(int(np.searchsorted(sig_map, s, side="right")) - 1, 0)
        h = min(len(signal), we)
        i1 = min(len(sig_map) - 1, int(np.searchsorted(sig_map, h, side="left")), len(read.sequence))
        offsets = (sig_map[i0: i1 + 1] - ws).astype(np.int64)
        offsets[0], offsets[-1] = 0, T
        seq = "".join(read.sequence[p] if 0 <= p < len(read.sequence) else "N" for p in range(i0 - before, i1 + after))
        codes = np.array(["ACGT".find(c) for c in seq], np.int8)
        enc = nc.encode_signal_kmer(codes, offsets, T, before, after)
    B = len(sig_map) - 1
    feat = np.zeros((9, 2 * k + 1), np.float32)
    for col, j in enumerate(range(position - k, position + k + 1)):
        if 0 <= j < B:
            feat[:, col] = feats[:, j]
    return chunk, enc, feat


@pytest.mark.parametrize("seq_encoding", ["base_onehot", "signal_kmer"])
def test_chunks_equal_cutting_by_hand(dataset, seq_encoding):
    root, reads = dataset
    reads = reads[:15]
    chunks = nc.extract_inference_chunks(str(root), **sr.extraction_inputs(reads), **CTX, seq_encoding=seq_encoding)
    expected = [(r, p) for r in reads for p in r.motif_positions]
    assert [(c[3], c[4]) for c in chunks] == [(r.read_id, p) for r, p in expected]
    for (read, p), (signal, enc, feats, _, _) in zip(expected, chunks):
        want_sig, want_enc, want_feat = cut_by_hand(read, p, seq_encoding)
        np.testing.assert_array_equal(signal, want_sig)
        np.testing.assert_array_equal(enc, want_enc)
        np.testing.assert_array_equal(feats, want_feat)
        assert signal.base is not None and enc.base is not None  # adopted, not copied


def test_preloaded_and_training_agree_with_inference(dataset):
    root, reads = dataset
    reads = reads[:20]
    kw = {**sr.extraction_inputs(reads), **CTX}
    ids = kw["read_ids"]
    direct = nc.extract_inference_chunks(str(root), **kw)
    handle = nc.preload_pod5_signals(str(root), ids)
    for _ in range(2):  # the handle is borrowed, not consumed
        pre = nc.extract_chunks_from_preloaded(handle, **kw)
        assert len(pre) == len(direct)
        for a, b in zip(direct, pre):
            for x, y in zip(a[:3], b[:3]):
                np.testing.assert_array_equal(x, y)
            assert a[3:] == b[3:]
    train, missing = nc.extract_training_chunks(str(root), **kw)
    assert missing == 0 and len(train) == len(direct)
    keys = ["signal", "sequence", "read_id", "base_idx", "focus_signal_pos", "run_id", "flow_cell_id", "dwell",
            "features"]
    for d, c in zip(train, direct):
        assert list(d)[:9] == keys
        assert set(d) - set(keys) <= {"seq_to_sig_map", "sequence_with_kmer_context"}
        np.testing.assert_array_equal(d["signal"], c[0])
        np.testing.assert_array_equal(d["features"], c[2])
        assert d["read_id"] == c[3] and d["base_idx"] == c[4]
        assert d["focus_signal_pos"] == CTX["signal_context_left"]
        assert d["run_id"] == "acq-0" and d["flow_cell_id"] == "FC0001"
        assert len(d["sequence"]) == 5 and d["dwell"].shape == (5,)


def test_missing_reads_duplicates_and_order(dataset):
    root, reads = dataset
    a, b = reads[0], reads[1]
    upper = b.read_id.upper()  # looked up exactly as given: not found
    picked = [a, b, a]
    kw = sr.extraction_inputs(picked)
    kw["read_ids"][1] = upper
    kw["motif_positions"][2] = a.motif_positions[:1]
    chunks = nc.extract_inference_chunks(str(root), **kw, **CTX)
    assert [(c[3], c[4]) for c in chunks] == [(a.read_id, p) for p in a.motif_positions] + [
        (a.read_id, a.motif_positions[0])]
    train, missing = nc.extract_training_chunks(str(root), **kw, **CTX)
    assert missing == 1 and len(train) == len(chunks)
    ghost = sr.extraction_inputs([a, b])
    ghost["read_ids"] = ["00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"]
    assert nc.extract_training_chunks(str(root), **ghost, **CTX) == ([], 2)
    empty = {k: [] for k in sr.extraction_inputs([])}
    assert nc.extract_inference_chunks(str(root), **empty, **CTX) == []
    assert nc.extract_training_chunks(str(root), **empty, **CTX) == ([], 0)


def test_an_array_outlives_the_rest_of_its_chunk(dataset):
    """A chunk's arrays share one block: keeping one keeps the block, whatever else is freed."""
    root, reads = dataset
    chunks = nc.extract_inference_chunks(str(root), **sr.extraction_inputs(reads[:3]), **CTX)
    kept = [c[1] for c in chunks]
    expected = [k.copy() for k in kept]
    block = sum(a.size for a in chunks[0][:3] if a is not None)
    del chunks
    gc.collect()
    scratch = [np.full(block, -7.0, np.float32) for _ in range(4000)]  # takes up freed blocks
    assert all(np.array_equal(k, e, equal_nan=True) for k, e in zip(kept, expected)) and scratch


def test_shapes_for_the_configurations(dataset):
    root, reads = dataset
    kw = {**sr.extraction_inputs(reads[:3]), **CTX}
    table = nc.KmerLevels(sr.kmer_table(5, 11))
    cases = [
        (dict(compute_features=False), (400,), (4, 5), None),
        (dict(seq_encoding="signal_kmer"), (400,), (36, 400), (9, 5)),
        (dict(feature_start=-1, feature_end=3), (400,), (4, 5), (9, 5)),
        (dict(refine_signal_map=True, kmer_table=table, kmer_len=5, signal_in_channels=2), (800,), (4, 5), (12, 5)),
        (dict(signal_context_bases_left=3, signal_context_bases_right=3), (400,), (4, 5), (9, 5)),
    ]
    for extra, sig_shape, enc_shape, feat_shape in cases:
        chunks = nc.extract_inference_chunks(str(root), **{**kw, **extra})
        assert chunks, extra
        for c in chunks:
            assert c[0].shape == sig_shape and c[1].shape == enc_shape, extra
            assert (c[2] is None) if feat_shape is None else c[2].shape == feat_shape, extra
            assert all(a.dtype == np.float32 for a in c[:3] if a is not None)
    train, _ = nc.extract_training_chunks(str(root), **{**kw, **cases[3][0]})
    assert all(d["signal_residual"].shape == (400,) for d in train)
    train, _ = nc.extract_training_chunks(str(root), **{**kw, "compute_features": False})
    assert all(d["features"].shape == (0, 0) for d in train)


def test_validation_errors_come_before_any_io(tmp_path):
    reads = sr.synthetic_reads(2, seed=5, min_samples=2000, max_samples=3000)
    kw = {**sr.extraction_inputs(reads), **CTX}
    missing = str(tmp_path / "nothing.pod5")
    with pytest.raises(ValueError, match="^All input arrays must have the same length$"):
        nc.extract_inference_chunks(missing, **{**kw, "sequences": kw["sequences"][:1]})
    strided = [np.repeat(reads[0].moves, 2)[::2], reads[1].moves]
    with pytest.raises(ValueError) as info:
        nc.extract_inference_chunks(missing, **{**kw, "mv_arrays": strided})
    assert str(info.value) == (f'mv_arrays[0] (read_id="{reads[0].read_id}") is not contiguous: '
                               "The given array is not contiguous or is misaligned.")
    with pytest.raises(ValueError):
        nc.extract_inference_chunks(missing, **{**kw, "anchor": "nowhere"})
    with pytest.raises(TypeError, match="^argument 'anchor'"):
        nc.extract_inference_chunks(missing, **{**kw, "anchor": None})
    with pytest.raises(TypeError, match="^argument 'kmer_table'"):
        nc.extract_inference_chunks(missing, **{**kw, "kmer_table": {"A": 1.0}})
    with pytest.raises(TypeError, match="^argument 'mv_arrays'"):
        nc.extract_inference_chunks(missing, **{**kw, "mv_arrays": [m.astype(np.int8) for m in kw["mv_arrays"]]})
    with pytest.raises(TypeError, match="^argument 'preloaded'"):
        nc.extract_chunks_from_preloaded(missing, **kw)
    with pytest.raises(OSError, match="^Failed to open POD5 source"):
        nc.extract_inference_chunks(missing, **kw)


def test_text_signatures():
    sig = nc.extract_inference_chunks.__text_signature__
    assert sig.startswith("(pod5_path, read_ids, sequences, mv_strides, mv_arrays, num_samples_list,")
    assert sig.endswith('base_justify="center", signal_context_bases_left=None, '
                        "signal_context_bases_right=None, feature_channels=None)")
    assert "kmer_center_idx=...," in sig
    assert nc.extract_chunks_from_preloaded.__text_signature__.startswith("(preloaded, read_ids,")
    assert nc.extract_training_chunks.__text_signature__ == sig
    assert "n_missing_from_pod5" in nc.extract_training_chunks.__doc__


def test_concurrent_calls_match_serial_results_and_release_the_interpreter(dataset):
    root, reads = dataset
    kw = {**sr.extraction_inputs(reads), **CTX}
    table = nc.KmerLevels(sr.kmer_table(5, 11))
    refine = dict(refine_signal_map=True, kmer_table=table, kmer_len=5)
    serial = [nc.extract_inference_chunks(str(root), **kw), nc.extract_training_chunks(str(root), **kw, **refine)[0]]
    results = [None, None]

    def run(k):
        results[k] = (nc.extract_inference_chunks(str(root), **kw) if k == 0
                      else nc.extract_training_chunks(str(root), **kw, **refine)[0])

    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # One large call on this thread: the spinner must advance while it runs.
    before = counter[0]
    nc.extract_inference_chunks(str(root), **kw, **refine)
    advanced = counter[0] - before
    stop.set()
    spinner.join()
    assert advanced > 1000
    assert len(results[0]) == len(serial[0]) and len(results[1]) == len(serial[1])
    for a, b in zip(results[0], serial[0]):
        np.testing.assert_array_equal(a[0], b[0])
        assert a[3:] == b[3:]
    for a, b in zip(results[1], serial[1]):
        np.testing.assert_array_equal(a["signal"], b["signal"])
        np.testing.assert_array_equal(a["features"], b["features"])


def test_refinement_runs_end_to_end_and_is_deterministic(dataset):
    root, reads = dataset
    kw = {**sr.extraction_inputs(reads[:10]), **CTX}
    table = nc.KmerLevels(sr.kmer_table(5, 11))  # the table the synthetic signal was drawn from
    base = dict(kmer_table=table, kmer_len=5, feature_channels=["dwell", "kmer_residual_abs"])
    plain = nc.extract_inference_chunks(str(root), **kw, **base)
    refined = nc.extract_inference_chunks(str(root), **kw, **base, refine_signal_map=True)
    again = nc.extract_inference_chunks(str(root), **kw, **base, refine_signal_map=True)
    assert len(plain) == len(refined) == len(again) > 0
    # Refinement moves boundaries off the move table's stride grid on some bases ...
    assert any(not np.array_equal(a[2][0], b[2][0]) for a, b in zip(plain, refined))
    # ... and gives the same chunks every time.
    for a, b in zip(refined, again):
        for x, y in zip(a[:3], b[:3]):
            np.testing.assert_array_equal(x, y)
    # Scale iterations below zero disable refinement; the k-mer channels stay available.
    off = nc.extract_inference_chunks(str(root), **kw, **base, refine_signal_map=True, refine_scale_iters=-1)
    for a, b in zip(plain, off):
        np.testing.assert_array_equal(a[2][0], b[2][0])
