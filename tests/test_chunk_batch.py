"""extract_chunk_batch against the list-returning entry points, stacked: the same chunks, bit for
bit, in the same order, over the configurations of the extraction tests."""
import uuid

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr
from test_extraction import CTX

TABLE = nc.KmerLevels(sr.kmer_table(5, 11))  # the table the synthetic signal was drawn from

CONFIGS = {
    "default": {},
    "no_features": dict(compute_features=False),
    "signal_kmer": dict(seq_encoding="signal_kmer"),
    "feature_window": dict(feature_start=-1, feature_end=3),
    "refined_two_channels": dict(refine_signal_map=True, kmer_table=TABLE, kmer_len=5, signal_in_channels=2),
    "context_in_bases": dict(signal_context_bases_left=3, signal_context_bases_right=3),
    # A window that ends before it starts touches no base: inference drops every chunk for lack
    # of k-mer inputs, training keeps them with a zero encoding.
    "kmer_window_without_bases": dict(seq_encoding="signal_kmer", signal_context_left=-300,
                                      signal_context_right=100),
}


def mixed_inputs(reads):
    """Ten reads, then a repeat with other positions, an unknown id, an id in upper case, a read
    without moves and one whose positions all fall outside it."""
    picked = reads[:10] + [reads[0], reads[1], reads[2], reads[3], reads[4]]
    kw = sr.extraction_inputs(picked)
    kw["motif_positions"][10] = reads[0].motif_positions[::-1][:2]
    kw["read_ids"][11] = str(uuid.UUID(int=7))
    kw["read_ids"][12] = reads[2].read_id.upper()
    kw["mv_arrays"][13] = np.zeros_like(reads[3].moves)
    kw["motif_positions"][14] = [-1, len(reads[4].sequence), 10**9]
    return kw


@pytest.fixture(scope="module")
def sources(dataset):
    root, reads = dataset
    kw = mixed_inputs(reads)
    return root, kw, nc.preload_pod5_signals(str(root), kw["read_ids"])


def read_indices(ids_positions, kw):
    """The request each chunk came from: chunks follow the requests in order, and a request's
    chunks are a subsequence of its motif positions."""
    out, r, used = [], 0, 0
    for read_id, position in ids_positions:
        while not (kw["read_ids"][r] == read_id and position in kw["motif_positions"][r][used:]):
            r, used = r + 1, 0
        used = kw["motif_positions"][r].index(position, used) + 1
        out.append(r)
    return np.array(out, np.int32)


def stacked_inference(chunks, kw, channels, signal_len, enc_shape):
    n = len(chunks)
    out = {
        "signal": np.stack([c[0] for c in chunks]).reshape(n, channels, signal_len) if n else
        np.zeros((0, channels, signal_len), np.float32),
        "encoding": np.stack([c[1] for c in chunks]) if n else np.zeros((0, *enc_shape), np.float32),
        "position": np.array([c[4] for c in chunks], np.int64),
        "read_index": read_indices([(c[3], c[4]) for c in chunks], kw),
    }
    if n and chunks[0][2] is not None:
        out["features"] = np.stack([c[2] for c in chunks])
    return out


def stacked_training(dicts, kw, channels, f_shape):
    def ragged(values, dtype):
        offsets = np.concatenate([[0], np.cumsum([len(v) for v in values])]).astype(np.int64)
        return (np.concatenate(values).astype(dtype) if values else np.zeros(0, dtype)), offsets

    out = {
        "signal": np.stack([np.stack([d["signal"], d["signal_residual"]]) if channels == 2 else d["signal"][None]
                            for d in dicts]),
        "position": np.array([d["base_idx"] for d in dicts], np.int64),
        "read_index": read_indices([(d["read_id"], d["base_idx"]) for d in dicts], kw),
        "focus_signal_pos": np.array([d["focus_signal_pos"] for d in dicts], np.int64),
        "dwell": np.stack([d["dwell"] for d in dicts]),
        "sequence": np.stack([np.frombuffer(d["sequence"].encode("latin-1"), np.uint8) for d in dicts]),
    }
    if f_shape is not None:
        out["features"] = np.stack([d["features"].reshape(f_shape) for d in dicts])
    out["seq_to_sig_map"], out["seq_to_sig_map_offsets"] = ragged(
        [d.get("seq_to_sig_map", np.zeros(0, np.int64)) for d in dicts], np.int64)
    out["sequence_with_kmer_context"], out["sequence_with_kmer_context_offsets"] = ragged(
        [np.frombuffer(d.get("sequence_with_kmer_context", "").encode(), np.uint8) for d in dicts], np.uint8)
    return out


def assert_fields_equal(got, want):
    for key, value in want.items():
        assert got[key].dtype == value.dtype, key
        assert got[key].shape == value.shape, key
        assert np.array_equal(got[key], value), key


@pytest.mark.parametrize("preloaded", [False, True], ids=["path", "preloaded"])
@pytest.mark.parametrize("config", CONFIGS, ids=list(CONFIGS))
def test_batch_equals_stacked_chunks(sources, config, preloaded):
    root, kw, handle = sources
    args = {**kw, **CTX, **CONFIGS[config]}
    source = handle if preloaded else str(root)
    if preloaded:
        chunks = nc.extract_chunks_from_preloaded(handle, **args)
    else:
        chunks = nc.extract_inference_chunks(str(root), **args)
    batch = nc.extract_chunk_batch(source, **args)
    channels = 2 if config == "refined_two_channels" else 1
    expected = stacked_inference(chunks, kw, channels, args["signal_len"], batch["encoding"].shape[1:])
    assert batch["count"] == len(chunks)
    assert ("features" in batch) == ("features" in expected or (args["compute_features"] and not chunks))
    assert_fields_equal(batch, expected)
    assert set(batch) == {*expected, "count"} | ({"features"} if "features" in batch else set())

    dicts, missing = nc.extract_training_chunks(str(root), **args)
    train = nc.extract_chunk_batch(source, **args, training=True)
    assert dicts and train["count"] == len(dicts)
    f_shape = batch["features"].shape[1:] if "features" in batch else None
    assert_fields_equal(train, stacked_training(dicts, kw, channels, f_shape))
    assert train["missing"] == missing == 2
    labels = {d["read_id"]: (d["run_id"], d["flow_cell_id"]) for d in dicts}
    for r, read_id in enumerate(kw["read_ids"]):
        want = ("", "") if preloaded else labels.get(read_id, ("", ""))
        if not preloaded and read_id not in labels:
            continue  # a read without chunks: its labels are not in the dicts to compare with
        assert (train["run_id"][r], train["flow_cell_id"][r]) == want
    # Training keeps every inference chunk, with its encoding; the others have a zero encoding.
    j = 0
    for i in range(train["count"]):
        if j < batch["count"] and (train["read_index"][i], train["position"][i]) == (
                batch["read_index"][j], batch["position"][j]):
            assert np.array_equal(train["encoding"][i], batch["encoding"][j])
            j += 1
        else:
            assert not train["encoding"][i].any()
    assert j == batch["count"]
    assert (j < train["count"]) == (config == "kmer_window_without_bases")


@pytest.mark.parametrize("training", [False, True])
@pytest.mark.parametrize("gap", ["unknown_id", "outside_the_read"])
def test_a_gap_before_many_reads_closes_as_if_its_request_were_not_there(sources, gap, training):
    """A first request that reserves many rows and cuts none: every later read's rows move up,
    several reads at a time."""
    root, kw, handle = sources
    plain = {k: v[:10] for k, v in kw.items()}
    first = {k: v[:1] for k, v in kw.items()}
    if gap == "unknown_id":
        first["read_ids"] = [str(uuid.UUID(int=9))]
        first["motif_positions"] = [list(range(0, 400, 5))]
    else:
        first["motif_positions"] = [[-5 - i for i in range(80)]]
    gapped = {k: first[k] + plain[k] for k in plain}
    for source in (str(root), handle):
        want = nc.extract_chunk_batch(source, **plain, **CTX, training=training)
        got = nc.extract_chunk_batch(source, **gapped, **CTX, training=training)
        assert got["count"] == want["count"] > 80
        assert np.array_equal(got["read_index"], want["read_index"] + 1)
        for key in set(want) - {"read_index", "run_id", "flow_cell_id", "missing"}:
            assert np.array_equal(got[key], want[key]), key


@pytest.mark.parametrize("training", [False, True])
def test_empty_batches(sources, training):
    root, kw, handle = sources
    empty = {k: [] for k in kw}
    for source in (str(root), handle):
        got = nc.extract_chunk_batch(source, **empty, **CTX, seq_encoding="signal_kmer", training=training)
        assert got["count"] == 0
        assert got["signal"].shape == (0, 1, 400) and got["encoding"].shape == (0, 36, 400)
        assert got["features"].shape == (0, 9, 5) and got["read_index"].dtype == np.int32
        if training:
            assert got["missing"] == 0 and got["run_id"] == []
            assert got["sequence"].shape == (0, 5) and list(got["seq_to_sig_map_offsets"]) == [0]
    # Reads found but yielding nothing: no chunk, nothing missing.
    none = {**kw, "motif_positions": [[] for _ in kw["read_ids"]]}
    got = nc.extract_chunk_batch(str(root), **none, **CTX, training=training)
    assert got["count"] == 0 and got["position"].shape == (0,)


def out_arrays(batch, rows, keys, fill=-7):
    return {k: np.full((rows, *batch[k].shape[1:]), fill, batch[k].dtype) for k in keys}


FIXED = ["signal", "encoding", "features", "position", "read_index"]


def _bigger(b):
    return out_arrays(b, b["count"] + 3, FIXED)


def _whole_reservation(b, reserved):
    return out_arrays(b, reserved + 2, FIXED)


def _exact_subset(b):
    return out_arrays(b, b["count"], ["signal", "read_index"])


def _wrong_dtype(b):
    return {**_bigger(b), "signal": np.zeros((b["count"], 1, 400), np.float64)}


def _byte_swapped(b):
    return {"position": np.zeros(b["count"], ">i8")}


def _too_small(b):
    return out_arrays(b, b["count"] - 1, FIXED)


def _one_too_small(b):
    return {**_bigger(b), "encoding": out_arrays(b, b["count"] - 1, ["encoding"])["encoding"]}


def _not_contiguous(b):
    return {"signal": out_arrays(b, 2 * b["count"], ["signal"])["signal"][::2]}


def _other_row_shape(b):
    return {"encoding": np.zeros((b["count"], 4, 7), np.float32)}


def _read_only(b):
    a = out_arrays(b, b["count"], ["position"])
    a["position"].flags.writeable = False
    return a


def _shared(b):
    block = np.zeros(b["count"] * 2000 + 20 * b["count"], np.float32)
    return {"signal": block[:b["count"] * 400].reshape(-1, 1, 400), "encoding": block[200:200 + b["count"] * 20].reshape(-1, 4, 5)}


def _unknown_key(b):
    return {"bogus": np.zeros(b["count"])}


def _training_key(b):
    return {"dwell": np.zeros((b["count"], 5), np.float32)}


def _not_an_array(b):
    return {"position": [0] * b["count"]}


OUT_CASES = [
    # name, builder, exception, message
    ("bigger", _bigger, None, None),
    # Room for a chunk per motif position: cut in place, then the gaps of the reads that gave
    # fewer chunks (missing, outside the read) are closed inside the caller's arrays.
    ("whole_reservation", _whole_reservation, None, None),
    ("exact_subset", _exact_subset, None, None),
    ("wrong_dtype", _wrong_dtype, ValueError, r'^out\["signal"\]: expected dtype float32'),
    ("byte_swapped", _byte_swapped, ValueError, r'^out\["position"\]: expected dtype int64'),
    ("too_small", _too_small, ValueError, r'holds \d+ chunks, the batch has \d+$'),
    ("one_too_small", _one_too_small, ValueError, r'^out\["encoding"\] holds'),
    ("not_contiguous", _not_contiguous, ValueError, "not contiguous"),
    ("other_row_shape", _other_row_shape, ValueError, r"expected shape \(n, 4, 5\), got \(\d+, 4, 7\)"),
    ("read_only", _read_only, ValueError, "not writeable"),
    ("shared_memory", _shared, ValueError, "share memory"),
    ("unknown_key", _unknown_key, ValueError, '"bogus" is not a field'),
    ("training_key_without_training", _training_key, ValueError, '"dwell" is not a field'),
    ("not_an_array", _not_an_array, TypeError, "expected numpy.ndarray, got list"),
]


@pytest.mark.parametrize("name, build, error, message", OUT_CASES, ids=[c[0] for c in OUT_CASES])
def test_out_arrays(sources, name, build, error, message):
    root, kw, handle = sources
    args = {**kw, **CTX}
    plain = nc.extract_chunk_batch(handle, **args)
    n = plain["count"]
    reserved = sum(map(len, kw["motif_positions"]))
    assert n < reserved  # the mixed inputs leave gaps to close
    out = build(plain, reserved) if build is _whole_reservation else build(plain)
    before = {k: v.copy() for k, v in out.items() if isinstance(v, np.ndarray)}
    if error is not None:
        with pytest.raises(error, match=message):
            nc.extract_chunk_batch(handle, **args, out=out)
        for k, v in before.items():  # refused before anything was written
            assert np.array_equal(out[k], v), k
        return
    got = nc.extract_chunk_batch(handle, **args, out=out)
    assert got["count"] == n and set(got) == set(plain)
    for k in plain:
        if k == "count":
            continue
        assert np.array_equal(got[k], plain[k]), k
        if k in out:
            assert got[k].base is out[k] and np.shares_memory(got[k], out[k])
            # Rows past the batch are untouched, or past the reservation when the arrays hold it.
            kept = reserved if all(len(v) >= reserved for v in out.values()) else n
            assert np.array_equal(out[k][kept:], before[k][kept:]), k
    with pytest.raises(TypeError, match="^argument 'out'"):
        nc.extract_chunk_batch(handle, **args, out=list(out.items()))


def test_errors_are_those_of_the_existing_entry_points(tmp_path, sources):
    root, kw, handle = sources
    reads = sr.synthetic_reads(2, seed=5, min_samples=2000, max_samples=3000)
    good = {**sr.extraction_inputs(reads), **CTX}
    missing = str(tmp_path / "nothing.pod5")
    cases = [
        {"sequences": good["sequences"][:1]},
        {"mv_arrays": [np.repeat(reads[0].moves, 2)[::2], reads[1].moves]},
        {"anchor": "nowhere"},
        {"base_justify": "middle"},
        {"feature_channels": ["dwell", "nope"]},
        {"anchor": None},
        {"kmer_len": -1},
        {"mv_arrays": [m.astype(np.int8) for m in good["mv_arrays"]]},
        {},  # the file does not exist
    ]
    for extra in cases:
        args = {**good, **extra}
        for training, existing in ((False, nc.extract_inference_chunks), (True, nc.extract_training_chunks)):
            with pytest.raises(Exception) as want:
                existing(missing, **args)
            with pytest.raises(Exception) as got:
                # out is checked after the other arguments and before any I/O
                nc.extract_chunk_batch(missing, **args, training=training, out={"bogus": None} if extra else None)
            assert (got.type, str(got.value)) == (want.type, str(want.value)), extra
        if not extra:
            continue  # preloaded signals need no file
        with pytest.raises(Exception) as want:
            nc.extract_chunks_from_preloaded(handle, **args)
        with pytest.raises(Exception) as got:
            nc.extract_chunk_batch(handle, **args)
        assert (got.type, str(got.value)) == (want.type, str(want.value)), extra
    with pytest.raises(TypeError, match="^argument 'source'"):
        nc.extract_chunk_batch(3, **good)
    with pytest.raises(TypeError, match="^argument 'training'"):
        nc.extract_chunk_batch(missing, **good, training=None)
    with pytest.raises(TypeError, match="takes at most 32 positional arguments"):
        nc.extract_chunk_batch(missing, *[good[k] for k in list(good)[:12]], *[None] * 20, False)


def test_signature_and_documentation():
    sig = nc.extract_chunk_batch.__text_signature__
    assert sig.startswith("(source, read_ids, sequences,")
    assert sig.endswith("feature_channels=None, *, training=False, out=None)")
    assert sig.replace("(source,", "(pod5_path,").replace(", *, training=False, out=None", "") == \
        nc.extract_inference_chunks.__text_signature__
    doc = nc.extract_chunk_batch.__doc__
    for word in ["read_index", "seq_to_sig_map_offsets", "missing", "count", "out", "ValueError"]:
        assert word in doc, word


SPARE_CHILD = r"""
import resource, sys, numpy as np, pyarrow, nerit_core as nc
sys.path.insert(0, sys.argv[2])
import synthetic_reads as sr
from test_extraction import CTX
reads = sr.synthetic_reads(120, seed=11, min_samples=2_000, max_samples=12_000)

def batch(n):
    kw = {k: v[:n] for k, v in sr.extraction_inputs(reads).items()}
    return nc.extract_chunk_batch(sys.argv[1], **kw, **CTX, seq_encoding="signal_kmer")

batch(int(sys.argv[3]))  # warms the caches and the worker threads
first = batch(120)
del first  # a loader drops the batch before it asks for the next
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
second = batch(int(sys.argv[3]))
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
print(second["encoding"].nbytes // 4096, faults)
"""


@pytest.mark.parametrize("second_reads, reused", [(120, True), (60, False)])
def test_a_batch_too_big_for_the_pool_reuses_the_pages_of_the_one_before(dataset, second_reads, reused):
    # With a pool of 1 MiB, every k-mer encoding block of these batches is over its cap. The next
    # batch of about the same size takes the dropped one's block: (almost) no fresh pages. One of
    # half the size gets a block of its own, fresh, which shows the count sees them.
    import os
    import subprocess
    import sys

    root, _ = dataset
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}, "ORVALUNE_SAMPLE_POOL_MB": "1"}
    out = subprocess.run([sys.executable, "-c", SPARE_CHILD, str(root), os.path.dirname(__file__), str(second_reads)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    pages, faults = map(int, out.stdout.split())
    assert pages > 5000
    if reused:
        assert faults < pages // 10, (faults, pages)
    else:
        assert faults > pages // 2, (faults, pages)
