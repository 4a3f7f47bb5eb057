"""read_pod5_batch, preload_pod5_signals and PreloadedSignals on files our writer produced."""
import os
import pathlib
import threading
import uuid

import numpy as np
import pytest

import nerit_core as nc
from pod5_writer import Read, random_reads, write_pod5


def test_round_trip_over_a_nested_directory(dataset):
    root, reads = dataset
    got = nc.read_pod5_batch(str(root), [r.read_id for r in reads])
    assert set(got) == {r.read_id for r in reads}
    for r in reads:
        samples, offset, scale = got[r.read_id]
        assert samples.dtype == np.int16 and samples.flags.writeable and samples.flags.c_contiguous
        np.testing.assert_array_equal(samples, r.signal)
        assert offset == pytest.approx(-240.0) and scale == pytest.approx(0.18)
    handle = nc.preload_pod5_signals(str(root), [r.read_id for r in reads])
    assert isinstance(handle, nc.PreloadedSignals) and len(handle) == len(reads)


def test_preloaded_signals_pickle_with_their_samples(dataset):
    import pickle

    import synthetic_reads as sr

    root, reads = dataset
    handle = nc.preload_pod5_signals(str(root), [r.read_id for r in reads[:10]])
    again = pickle.loads(pickle.dumps(handle))
    assert type(again) is nc.PreloadedSignals and len(again) == 10
    state = again.__reduce__()[1][0]
    assert set(state) == {r.read_id for r in reads[:10]}
    for r in reads[:10]:  # one copy of each read's samples, little-endian int16
        np.testing.assert_array_equal(np.frombuffer(state[r.read_id], "<i2"), r.signal)

    settings = dict(signal_context_left=60, signal_context_right=90, kmer_context=2, signal_len=150,
                    compute_features=True, reverse_signal=False)
    inputs = sr.extraction_inputs(reads[:10])
    want = nc.extract_chunks_from_preloaded(handle, **inputs, **settings)
    got = nc.extract_chunks_from_preloaded(again, **inputs, **settings)
    assert len(want) == len(got) > 0
    for w, g in zip(want, got):
        assert w[3:] == g[3:] and np.array_equal(w[0], g[0]) and np.array_equal(w[1], g[1])


@pytest.mark.parametrize("state, error", [
    ({}, None),
    ({"r": b"", "s": b"\x01\x00\xff\xff"}, None),
    ([("r", b"")], TypeError),                 # not a dict
    ({1: b""}, TypeError),                     # id not text
    ({"r": bytearray(2)}, TypeError),          # samples not bytes
    ({"r": np.zeros(2, np.int16)}, TypeError),
    ({"r": b"\x01\x00\x02"}, ValueError),      # half a sample
])
def test_a_pickled_handle_is_checked_when_rebuilt(state, error):
    if error is not None:
        with pytest.raises(error):
            nc.PreloadedSignals._from_pickle(state)
        return
    handle = nc.PreloadedSignals._from_pickle(state)
    assert len(handle) == len(state) and handle.__reduce__()[1][0] == state


def test_identifier_forms_and_absent_reads(tmp_path):
    reads = random_reads(6, seed=3)
    write_pod5(tmp_path / "a.pod5", reads, vbz=True, batch_rows=2, signal_chunk=60)
    u = reads[2].read_id
    forms = [str(u).upper(), u.hex, "{" + str(u) + "}", "urn:uuid:" + str(u)]
    absent = [str(uuid.uuid4()), "not-a-uuid", ""]
    got = nc.read_pod5_batch(str(tmp_path / "a.pod5"), forms + absent)
    assert list(got) == [str(u)]
    np.testing.assert_array_equal(got[str(u)][0], reads[2].signal)
    assert got[str(u)][1] == pytest.approx(reads[2].calibration_offset, rel=1e-6)
    assert nc.read_pod5_batch(str(tmp_path / "a.pod5"), []) == {}
    assert len(nc.preload_pod5_signals(str(tmp_path / "a.pod5"), [])) == 0


def test_failures_raise_ioerror_and_later_calls_work(tmp_path):
    with pytest.raises(OSError, match="^Failed to open POD5 source"):
        nc.read_pod5_batch(str(tmp_path / "missing.pod5"), [])
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(OSError, match=r"no POD5 files found matching '\.pod5' in: .*empty"):
        nc.preload_pod5_signals(str(empty), [])
    bad = tmp_path / "bad.pod5"
    bad.write_bytes(b"\x8bPOD\r\n\x1a\n" + b"\0" * 40)
    with pytest.raises(OSError):
        nc.read_pod5_batch(str(bad), [str(uuid.uuid4())])
    reads = random_reads(2, seed=4)
    write_pod5(tmp_path / "good.pod5", reads)
    got = nc.read_pod5_batch(str(tmp_path / "good.pod5"), [str(reads[0].read_id)])
    np.testing.assert_array_equal(got[str(reads[0].read_id)][0], reads[0].signal)


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'read_ids': a str cannot be extracted into a list"):
        nc.read_pod5_batch("x.pod5", "abc")
    with pytest.raises(TypeError, match="^argument 'pod5_path': expected str, bytes or os.PathLike object, not int$"):
        nc.preload_pod5_signals(42, [])
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        nc.read_pod5_batch(**{"pod5_path\0x": "x.pod5", "read_ids": []})  # not a spelling of pod5_path
    with pytest.raises(TypeError):
        nc.PreloadedSignals()


def test_concurrent_readers_and_the_interpreter_keeps_running(dataset, tmp_path):
    root, reads = dataset
    other = random_reads(30, seed=9, min_len=2000, max_len=6000)
    write_pod5(tmp_path / "other.pod5", other, batch_rows=7)
    ids = [r.read_id for r in reads]
    other_ids = [str(r.read_id) for r in other]
    results, errors = {}, []

    def work(k):
        try:
            for _ in range(5):
                if k % 2:
                    got = nc.read_pod5_batch(str(root), ids)
                    assert all(np.array_equal(got[r.read_id][0], r.signal) for r in reads)
                else:
                    h = nc.preload_pod5_signals(str(tmp_path / "other.pod5"), other_ids)
                    assert len(h) == len(other)
            results[k] = True
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    ticks = 0
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        ticks += 1  # this thread runs while the readers work
        threading.Event().wait(0.001)
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(results) == 4 and ticks > 0


class FsPath:
    """A minimal os.PathLike that is neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def extraction_kwargs(reads):
    import synthetic_reads as sr

    return dict(sr.extraction_inputs(reads), signal_context_left=150, signal_context_right=250, kmer_context=2,
                signal_len=400, compute_features=False)


def read_through(entry_point, path, reads):
    """What each POD5 entry point returns for `path`, as comparable plain values."""
    ids = [r.read_id for r in reads]
    if entry_point == "read_pod5_batch":
        return {k: (v[0].tolist(), v[1], v[2]) for k, v in nc.read_pod5_batch(path, ids).items()}
    if entry_point == "preload_pod5_signals":
        handle = nc.preload_pod5_signals(path, ids)
        chunks = nc.extract_chunks_from_preloaded(handle, **extraction_kwargs(reads))
        return len(handle), [(c[0].tolist(), c[3], c[4]) for c in chunks]
    if entry_point == "extract_inference_chunks":
        return [(c[0].tolist(), c[3], c[4]) for c in nc.extract_inference_chunks(path, **extraction_kwargs(reads))]
    chunks, missing = nc.extract_training_chunks(path, **extraction_kwargs(reads))
    return [(c["signal"].tolist(), c["read_id"], c["base_idx"]) for c in chunks], missing


ENTRY_POINTS = ["read_pod5_batch", "preload_pod5_signals", "extract_inference_chunks", "extract_training_chunks"]


@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_every_path_parameter_takes_path_like_and_bytes(dataset, entry_point):
    root, reads = dataset
    reads = reads[:6]
    want = read_through(entry_point, str(root), reads)
    assert want and (want[0] if isinstance(want, tuple) else want)
    for form in (pathlib.Path(root), os.fsencode(str(root)), FsPath(str(root)), FsPath(os.fsencode(str(root)))):
        assert read_through(entry_point, form, reads) == want, type(form)


@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_a_path_with_a_nul_byte_is_refused_not_cut(tmp_path, entry_point):
    reads = random_reads(2, seed=5)
    write_pod5(tmp_path / "a.pod5", reads)
    import synthetic_reads as sr
    extraction_reads = sr.synthetic_reads(1, seed=2, min_samples=2_000, max_samples=3_000)
    sr.write_reads(tmp_path / "x", extraction_reads)
    for path in (f"{tmp_path}/a.pod5\0ignored", f"{tmp_path}/x\0/b.pod5".encode(), pathlib.Path(f"{tmp_path}/x\0")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            read_through(entry_point, path, extraction_reads)


def test_errors_show_the_path_as_text(tmp_path):
    missing = tmp_path / "nowhere" / "reads.pod5"
    for form in (missing, os.fsencode(str(missing))):
        with pytest.raises(OSError, match="^Failed to open POD5 source ") as info:
            nc.read_pod5_batch(form, [])
        assert str(missing) in str(info.value)
    # File-name bytes that are not UTF-8 are shown escaped, not turned into a decoding error.
    odd = os.fsencode(str(tmp_path)) + b"/caf\xe9.pod5"
    with pytest.raises(OSError, match=r"caf\\xe9\.pod5") as info:
        nc.preload_pod5_signals(odd, [])
    with pytest.raises(OSError, match=r"caf\\xe9\.pod5"):
        nc.preload_pod5_signals(os.fsdecode(odd), [])  # the same name as str (surrogate escape)


POOL_CHILD = r"""
import resource, sys, numpy as np, nerit_core as nc
path, ids = sys.argv[1], sys.argv[2:]
first = nc.read_pod5_batch(path, ids)
want = {k: v[0].copy() for k, v in first.items()}
pages = sum(v[0].nbytes for v in first.values()) // 4096
del first  # the arrays go back, as a loader drops a batch
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
second = nc.read_pod5_batch(path, ids)
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
assert second.keys() == want.keys() and all(np.array_equal(second[k][0], want[k]) for k in want)
print(pages, faults)
"""


@pytest.mark.parametrize("pool_mb, recycled", [(None, True), ("0", False)])
def test_a_batch_reuses_the_pages_of_the_batch_before(tmp_path, pool_mb, recycled):
    # The samples of a dropped batch serve the next one: the kernel supplies (almost) no fresh
    # pages for it. With the pool turned off, and malloc made to hand every sample block back to
    # the kernel (left to itself it sometimes keeps them in its heap), the same batch faults in
    # most of its pages again, which shows the count sees them.
    import subprocess
    import sys

    reads = random_reads(200, seed=11, min_len=40_000, max_len=60_000)
    write_pod5(tmp_path / "big.pod5", reads, vbz=True, signal_chunk=100_000)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "ORVALUNE_SAMPLE_POOL"))}
    if pool_mb is not None:
        env["ORVALUNE_SAMPLE_POOL_MB"] = pool_mb
        env["MALLOC_MMAP_THRESHOLD_"] = "65536"  # reads here take 80 to 120 kB
    out = subprocess.run([sys.executable, "-c", POOL_CHILD, str(tmp_path / "big.pod5"),
                          *(str(r.read_id) for r in reads)], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    pages, faults = map(int, out.stdout.split())
    assert pages > 4000
    if recycled:
        assert faults < pages // 10, (faults, pages)
    else:
        assert faults > pages // 5, (faults, pages)


@pytest.mark.parametrize("depth", ["0", "1", "3", "64"])
def test_every_depth_of_requests_delivers_the_written_samples(tmp_path, monkeypatch, depth):
    # Reads cut into many signal rows that lie in several record batches, out of order, over
    # two files; compressed and uncompressed tables; a batch mixing reads in and out of order.
    # Depth 0 decodes from the map, the others read with positioned reads ahead of the decoding.
    monkeypatch.setenv("ORVALUNE_IO_DEPTH", depth)
    reads = random_reads(40, seed=17, max_len=900)
    write_pod5(tmp_path / "a.pod5", reads[:25], batch_rows=6, signal_batch_rows=5, signal_chunk=70,
               shuffle_signal_rows=True, seed=2)
    write_pod5(tmp_path / "b.pod5", reads[25:], vbz=False, batch_rows=4, signal_batch_rows=3, signal_chunk=50)
    rng = np.random.default_rng(5)
    for order in (reads, [reads[i] for i in rng.permutation(len(reads))]):
        ids = [str(r.read_id) for r in order]
        got = nc.read_pod5_batch(str(tmp_path), ids)
        assert set(got) == set(ids)
        for r in order:
            np.testing.assert_array_equal(got[str(r.read_id)][0], r.signal)
    # Cutting chunks as each read is decoded (the sink path) sees the same samples as cutting them
    # from the decoded reads.
    import synthetic_reads as sr

    synthetic = sr.synthetic_reads(12, seed=4, min_samples=1_500, max_samples=4_000)
    write_pod5(tmp_path / "c.pod5", [Read(signal=r.signal, read_id=uuid.UUID(r.read_id)) for r in synthetic],
               batch_rows=5, signal_batch_rows=4, signal_chunk=700, shuffle_signal_rows=True, seed=3)
    kwargs = extraction_kwargs(synthetic)
    direct = nc.extract_inference_chunks(str(tmp_path / "c.pod5"), **kwargs)
    preloaded = nc.extract_chunks_from_preloaded(nc.preload_pod5_signals(str(tmp_path / "c.pod5"),
                                                                         kwargs["read_ids"]), **kwargs)
    assert len(direct) == len(preloaded) > 0
    for a, b in zip(direct, preloaded):
        assert a[3:] == b[3:] and np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
