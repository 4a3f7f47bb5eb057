"""read_pod5_batch, preload_pod5_signals and PreloadedSignals on files our writer produced."""
import threading
import uuid

import numpy as np
import pytest

import nerit_core as nc
from pod5_writer import random_reads, write_pod5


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
    with pytest.raises(TypeError, match="^argument 'pod5_path'"):
        nc.preload_pod5_signals(b"x.pod5", [])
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
