"""POD5 sources that change on disk, are not regular files, or hold one damaged file among good
ones. Every call either delivers the right reads or raises OSError naming the file; none kills
the interpreter or hangs. Scenarios that crashed or hung run in a child interpreter, so that a
regression fails the test instead of taking pytest down with it."""
import json
import os
import signal
import socket
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr
from pod5_writer import Read, write_pod5

TESTS = Path(__file__).resolve().parent
CTX = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
           compute_features=False, reverse_signal=False)


def run_isolated(function, *args, timeout=120):
    """Runs function(*args) of this module in a fresh interpreter and fails on any abnormal end."""
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import test_pod5_odd_files as t; "
            f"t.{function}(*json.loads(sys.argv[2]))")
    try:
        proc = subprocess.run([sys.executable, "-c", code, str(TESTS), json.dumps(args)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{function}{args} did not finish within {timeout} s: {e.stderr}")
    if proc.returncode < 0:
        pytest.fail(f"{function}{args} died of {signal.Signals(-proc.returncode).name}:\n{proc.stderr}")
    assert proc.returncode == 0, proc.stderr


def write_file(path, reads, seed=0):
    """Reads of synthetic_reads written (VBZ, several reads-table batches, several signal rows
    per read) to path."""
    write_pod5(path, [Read(signal=r.signal, read_id=uuid.UUID(r.read_id), read_number=i,
                           calibration_offset=-240.0, calibration_scale=0.18)
                      for i, r in enumerate(reads)],
               batch_rows=4, signal_chunk=3000, seed=seed)


def call(entry, source, reads):
    """One entry point on source for these reads, reduced to {read id: what identifies its samples}."""
    if entry == "read":
        return {k: v[0].tobytes() for k, v in nc.read_pod5_batch(source, [r.read_id for r in reads]).items()}
    if entry == "preload":
        handle = nc.preload_pod5_signals(source, [r.read_id for r in reads])
        chunks = nc.extract_chunks_from_preloaded(handle, **sr.extraction_inputs(reads), **CTX)
        return {c[3]: len(handle) for c in chunks}
    kw = dict(**sr.extraction_inputs(reads), **CTX)
    if entry == "inference":
        return {c[3]: c[0].tobytes() for c in nc.extract_inference_chunks(source, **kw)}
    chunks, _missing = nc.extract_training_chunks(source, **kw)
    return {c["read_id"]: c["signal"].tobytes() for c in chunks}


# ----------------------------------------------------------------------------- changed on disk

CHANGES = ["truncate", "rewrite_shorter", "replace", "delete"]


def change_file(path: Path, how: str, new_reads) -> None:
    if how == "truncate":  # cut short in place, as by a copy that is still running
        os.truncate(path, path.stat().st_size // 2)
    elif how == "rewrite_shorter":  # same inode, new and shorter content
        other = path.with_name("other.bin")
        write_file(other, new_reads, seed=7)
        data = other.read_bytes()
        other.unlink()
        assert len(data) < path.stat().st_size
        with open(path, "r+b") as f:
            f.write(data)
            f.truncate()
    elif how == "replace":  # a new file renamed over the old one
        write_file(path.with_name("next.tmp"), new_reads, seed=7)
        os.replace(path.with_name("next.tmp"), path)
    else:
        path.unlink()


def changed_file_scenario(root: str, how: str) -> None:
    """Child side: each entry point, on a file source and on a directory source, sees a file
    change after a first successful call."""
    # The new content is shorter, so that a rewrite in place leaves the old map reaching past it.
    long_reads = sr.synthetic_reads(16, seed=5, min_samples=8_000, max_samples=12_000)
    old, other = long_reads[:8], long_reads[8:]
    new = sr.synthetic_reads(8, seed=6, min_samples=3_000, max_samples=6_000)
    for entry in ["read", "preload", "inference", "training"]:
        for on_dir in [False, True]:
            d = Path(root) / f"{entry}_{'dir' if on_dir else 'file'}"
            d.mkdir()
            target = d / "a.pod5"
            write_file(target, old)
            if on_dir:
                write_file(d / "b.pod5", other, seed=1)
            source = str(d if on_dir else target)
            where = f"{how} {entry} {source}"
            wanted = old + other + new if on_dir else old + new

            first = call(entry, source, wanted)
            expected_ids = {r.read_id for r in (old + other if on_dir else old)}
            assert set(first) <= expected_ids and len(first) >= 4, where
            change_file(target, how, new)

            # The next call notices the change before it touches the file's bytes.
            try:
                call(entry, source, wanted)
                raise AssertionError(f"{where}: no error after the change")
            except OSError as e:
                msg = str(e)
            prefix = f"Failed to open POD5 source {source}: "
            assert msg.startswith(prefix), (where, msg)
            if on_dir:
                assert msg[len(prefix):].startswith(f"{target}: "), (where, msg)
            assert "changed on disk since it was opened" in msg, (where, msg)

            # The call after that opens the file afresh: new content, or the file's own error.
            if how == "truncate":
                with_path = f"{target}: " if on_dir else ""
                try:
                    call(entry, source, wanted)
                    raise AssertionError(f"{where}: a truncated file was read")
                except OSError as e:
                    assert str(e) == prefix + with_path + \
                        "File signature mismatch - file may be truncated or corrupted", (where, str(e))
            elif how == "delete" and not on_dir:
                with pytest.raises(OSError, match="No such file or directory"):
                    call(entry, source, wanted)
            else:
                again = call(entry, source, wanted)
                now = (other if on_dir else []) + ([] if how == "delete" else new)
                assert set(again) <= {r.read_id for r in now} and len(again) >= 4, (where, sorted(again))
                if entry == "read":
                    for r in now:
                        assert again[r.read_id] == r.signal.tobytes(), where
            # Unchanged from here on: the following call succeeds as well.
            if how != "truncate" and (on_dir or how != "delete"):
                assert call(entry, source, wanted) == again, where


@pytest.mark.parametrize("how", CHANGES)
def test_a_file_changed_on_disk_is_reported_then_opened_afresh(tmp_path, how):
    run_isolated("changed_file_scenario", str(tmp_path), how)


def only_owning_files_scenario(root: str) -> None:
    """Child side: a directory call reads only the files that own the wanted reads. A file cut
    short, or one with an unreadable sidecar, stops the calls that need its reads, naming it,
    and no other call."""
    reads = sr.synthetic_reads(12, seed=11, min_samples=6_000, max_samples=9_000)
    d = Path(root) / "src"
    d.mkdir()
    parts = {"a.pod5": reads[:4], "b.pod5": reads[4:8], "c.pod5": reads[8:]}
    for k, (name, rs) in enumerate(parts.items()):
        write_file(d / name, rs, seed=k)
    (d / "c.pod5.p5s").write_bytes(b"not a sidecar")
    a_ids = [r.read_id for r in parts["a.pod5"]]
    first = nc.read_pod5_batch(str(d), a_ids + [parts["b.pod5"][0].read_id])
    assert len(first) == 5
    os.truncate(d / "b.pod5", (d / "b.pod5").stat().st_size // 2)
    for _ in range(2):  # the same outcome on a second call
        got = nc.read_pod5_batch(str(d), a_ids)
        assert sorted(got) == sorted(a_ids)
        assert all(got[r.read_id][0].tobytes() == r.signal.tobytes() for r in parts["a.pod5"])
    # (The changed file last: the call after its report opens the directory afresh, b included.)
    for name, stage, text in [("c.pod5", "Failed to look up reads", ""),
                              ("b.pod5", f"Failed to open POD5 source {d}", "I/O error: file changed on disk")]:
        with pytest.raises(OSError) as info:
            nc.read_pod5_batch(str(d), a_ids + [parts[name][-1].read_id])
        assert str(info.value).startswith(f"{stage}: {d / name}: {text}"), str(info.value)


def test_a_directory_call_reads_only_the_files_owning_its_reads(tmp_path):
    run_isolated("only_owning_files_scenario", str(tmp_path))


def changing_between_threaded_calls_scenario(root: str) -> None:
    """Child side: several threads keep reading a directory while its files are truncated and
    rewritten between their calls. Every call either delivers exact samples or raises OSError."""
    import threading

    reads = sr.synthetic_reads(16, seed=8, min_samples=4_000, max_samples=9_000)
    d = Path(root) / "src"
    d.mkdir()
    write_file(d / "a.pod5", reads[:8])
    write_file(d / "b.pod5", reads[8:], seed=1)
    ids = [r.read_id for r in reads]
    outcomes = []

    def reader(n):
        for _ in range(n):
            try:
                got = nc.read_pod5_batch(str(d), ids)
                outcomes.append(len(got) == len(reads) and
                                all(got[r.read_id][0].tobytes() == r.signal.tobytes() for r in reads))
            except OSError as e:
                outcomes.append("changed on disk" in str(e) or "File signature mismatch" in str(e))

    # The threads run only between changes: a file truncated while a call is reading it is the
    # one race the module cannot close.
    for step in range(6):
        threads = [threading.Thread(target=reader, args=(3,)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        name = d / ("a.pod5" if step % 2 else "b.pod5")
        if step % 3 == 0:
            os.truncate(name, name.stat().st_size // 3)
        else:
            write_file(name, reads[:8] if name.name == "a.pod5" else reads[8:], seed=step)
    assert outcomes and all(outcomes), outcomes


def test_files_changing_between_threaded_calls(tmp_path):
    run_isolated("changing_between_threaded_calls_scenario", str(tmp_path))


# ----------------------------------------------------------------------------- not regular files

def non_regular_scenario(root: str) -> None:
    """Child side: a FIFO, a socket and a device reached as POD5 files, directly and in a walk."""
    reads = sr.synthetic_reads(4, seed=9, min_samples=2_000, max_samples=3_000)
    root = Path(root)
    fifo_dir, sock_dir = root / "fifo", root / "sock"
    for d in (fifo_dir, sock_dir):
        d.mkdir()
        write_file(d / "good.pod5", reads)
    fifo = fifo_dir / "waiting.pod5"
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_dir / "listening.pod5"))
    sock.listen()
    os.symlink("/dev/zero", root / "zero.pod5")

    cases = [
        (str(fifo), "", "a FIFO"),
        (str(fifo_dir), f"{fifo}: ", "a FIFO"),
        (str(sock_dir), f"{sock_dir / 'listening.pod5'}: ", None),
        (str(root / "zero.pod5"), "", "a character device"),
    ]
    for source, named, kind in cases:
        for entry in ["read", "preload", "inference"]:
            try:
                call(entry, source, reads)
                raise AssertionError(f"{entry} {source}: no error")
            except OSError as e:
                msg = str(e)
            prefix = f"Failed to open POD5 source {source}: {named}"
            assert msg.startswith(prefix), (entry, msg)
            if kind is not None:
                assert msg == prefix + f"I/O error: not a regular file ({kind})", (entry, msg)

    # A FIFO where the sidecar of a good file would be: refused as well, without waiting.
    side = root / "side"
    side.mkdir()
    write_file(side / "good.pod5", reads)
    os.mkfifo(side / "good.pod5.p5s")
    with_sidecar_fifo = str(side / "good.pod5")
    try:
        nc.read_pod5_batch(with_sidecar_fifo, [reads[0].read_id])
        raise AssertionError("a FIFO sidecar was accepted")
    except OSError as e:
        sidecar = os.path.realpath(side / "good.pod5") + ".p5s"
        assert str(e) == f"Failed to look up reads: I/O error: {sidecar}: not a regular file (a FIFO)", str(e)
    sock.close()


def test_non_regular_files_are_refused_without_blocking(tmp_path):
    run_isolated("non_regular_scenario", str(tmp_path), timeout=60)


# ----------------------------------------------------------------------------- errors name the file

def test_errors_in_a_directory_name_the_file(tmp_path):
    reads = sr.synthetic_reads(12, seed=10, min_samples=2_000, max_samples=3_000)
    cases = []  # (directory, damaged file, stage + message after the path)

    def directory(name, bad_name, damage, expected):
        d = tmp_path / name
        (d / "sub").mkdir(parents=True)
        write_file(d / "a.pod5", reads[:4])
        write_file(d / "sub" / "c.pod5", reads[8:], seed=2)
        bad = d / "sub" / bad_name
        write_file(bad, reads[4:8], seed=1)
        damage(bad)
        cases.append((d, bad, expected))

    def zero_signature(p):
        data = bytearray(p.read_bytes())
        data[:8] = bytes(8)
        p.write_bytes(bytes(data))

    def cut(p):
        os.truncate(p, p.stat().st_size - 100)

    def break_signal(p):
        # The signal rows sit before the reads table: corrupt the VBZ bytes of the first read.
        data = bytearray(p.read_bytes())
        frame = data.find(b"\x28\xb5\x2f\xfd")  # the first zstd frame
        assert frame > 0
        data[frame:frame + 4] = b"\0\0\0\0"
        p.write_bytes(bytes(data))

    directory("signature", "b.pod5", zero_signature, ("Failed to open POD5 source", "Invalid POD5 signature"))
    directory("truncated", "b.pod5", cut, ("Failed to open POD5 source",
                                           "File signature mismatch - file may be truncated or corrupted"))
    directory("signal", "b.pod5", break_signal, ("Signal extraction failed", "Decompression error: "))
    for d, bad, (stage, text) in cases:
        for _ in range(2):  # the same text on a second call
            with pytest.raises(OSError) as info:
                nc.read_pod5_batch(str(d), [r.read_id for r in reads])
            msg = str(info.value)
            head = f"{stage} {d}: " if stage.startswith("Failed to open") else f"{stage}: "
            assert msg.startswith(head + f"{bad}: {text}"), msg
    # Files are looked up and decoded side by side; with two damaged files the call still names
    # the first in the directory's order.
    d = tmp_path / "two"
    (d / "sub").mkdir(parents=True)
    write_file(d / "a.pod5", reads[:4])
    for name, part, seed in (("b.pod5", reads[4:8], 1), ("c.pod5", reads[8:], 2)):
        write_file(d / "sub" / name, part, seed=seed)
        break_signal(d / "sub" / name)
    for read in (lambda: nc.read_pod5_batch(str(d), [r.read_id for r in reads]),
                 lambda: nc.extract_inference_chunks(str(d), **sr.extraction_inputs(reads), **CTX)):
        with pytest.raises(OSError) as info:
            read()
        assert str(info.value).startswith(f"Signal extraction failed: {d / 'sub' / 'b.pod5'}: "), str(info.value)
    # A single-file source is named by the stage text alone, as before.
    with pytest.raises(OSError) as info:
        nc.read_pod5_batch(str(cases[0][1]), [])
    assert str(info.value) == f"Failed to open POD5 source {cases[0][1]}: Invalid POD5 signature"


def test_bulk_reads_decode_only_the_reads_table_columns_they_use(tmp_path):
    """A bulk read looks at the identifier, signal rows, calibration and run-info key of a row:
    other columns may be missing or of another type; one it uses still fails, naming it."""
    import pyarrow as pa

    reads = sr.synthetic_reads(5, seed=12, min_samples=2_000, max_samples=3_000)
    ids = [r.read_id for r in reads]
    rows = [Read(signal=r.signal, read_id=uuid.UUID(r.read_id)) for r in reads]
    for name, kw in [("no_well", dict(omit_columns=["well", "end_reason"])),
                     ("text_median", dict(column_types={"median_before": pa.string()}))]:
        path = tmp_path / f"{name}.pod5"
        write_pod5(path, rows, batch_rows=2, **kw)
        got = nc.read_pod5_batch(str(path), ids)
        assert {k: v[0].tobytes() for k, v in got.items()} == {r.read_id: r.signal.tobytes() for r in reads}, name
    # Batches of more than a few hundred rows are decoded whole; the same holds for them.
    rng = np.random.default_rng(3)
    many = [Read(signal=rng.integers(-500, 500, 50).astype(np.int16), read_id=uuid.UUID(bytes=rng.bytes(16)))
            for _ in range(600)]
    path = tmp_path / "large_batch.pod5"
    write_pod5(path, many, omit_columns=["well"])
    got = nc.read_pod5_batch(str(path), [str(r.read_id) for r in many])
    assert all(np.array_equal(got[str(r.read_id)][0], r.signal) for r in many)
    path = tmp_path / "no_scale.pod5"
    write_pod5(path, rows, omit_columns=["calibration_scale"])
    with pytest.raises(OSError, match="Failed to look up reads: Missing required field: calibration_scale"):
        nc.read_pod5_batch(str(path), ids)


def test_a_file_that_cannot_be_mapped_is_an_oserror_naming_it_and_the_limit(tmp_path):
    """mmap fails with ENOMEM both at the map-count limit (vm.max_map_count, which only root can
    lower) and at the address-space limit, which a child can set on itself: a sparse file larger
    than the space left makes its map the one request that fails."""
    big = tmp_path / "too_big.pod5"
    with open(big, "wb") as f:
        f.truncate(64 << 30)
    code = """if True:
        import resource, sys
        import nerit_core as nc
        nc.encode_signal_kmer_batch  # the module and its libraries are mapped before the limit
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 30), resource.RLIM_INFINITY))
        try:
            nc.read_pod5_batch(sys.argv[1], ["00000000-0000-0000-0000-000000000000"])
        except OSError as e:
            print(type(e).__name__, e)
    """
    proc = subprocess.run([sys.executable, "-c", code, str(big)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("OSError "), proc.stdout
    assert str(big) in proc.stdout and "cannot map the file" in proc.stdout, proc.stdout
    assert "address space" in proc.stdout, proc.stdout
