"""Threads and forks: many Python threads mixing reading, preloading and extraction over several
directories must each get exactly the serial results, and a process forked while another thread
is inside a call must still be able to make calls of its own."""
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr

CTX = dict(signal_context_left=100, signal_context_right=150, kmer_context=2, signal_len=250,
           compute_features=True, reverse_signal=False)
THREADS = 8
SOAK_SECONDS = 2.0
CHILD_TIMEOUT = 60.0  # generous for a loaded machine: a deadlock never finishes at all


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Three directories of two files each, with the serial results of every kind of call."""
    out = []
    for d in range(3):
        root = tmp_path_factory.mktemp(f"soak{d}")
        reads = sr.synthetic_reads(40, seed=40 + d, min_samples=1_500, max_samples=4_000)
        sr.write_reads(root, reads, files=2, batch_rows=16)
        kw = {**sr.extraction_inputs(reads), **CTX}
        chunks = nc.extract_inference_chunks(str(root), **kw)
        assert chunks, "the reads must yield chunks for the soak to check anything"
        out.append((str(root), reads, kw, chunks))
    return out


def same_chunks(got, want):
    if len(got) != len(want):
        return False
    for a, b in zip(got, want):
        if a[3:] != b[3:] or not all(np.array_equal(x, y) for x, y in zip(a[:3], b[:3])):
            return False
    return True


def one_call(kind, source):
    """One call of the given kind; returns whether its result equals the serial one."""
    root, reads, kw, chunks = source
    if kind == 0:
        got = nc.read_pod5_batch(root, kw["read_ids"])
        return len(got) == len(reads) and all(np.array_equal(got[r.read_id][0], r.signal) for r in reads)
    if kind == 1:
        handle = nc.preload_pod5_signals(root, kw["read_ids"])
        return len(handle) == len(reads) and same_chunks(nc.extract_chunks_from_preloaded(handle, **kw), chunks)
    return same_chunks(nc.extract_inference_chunks(root, **kw), chunks)


def run_threads(sources, stop, inside=None):
    """THREADS threads, each cycling through call kinds and sources until `stop` is set. `inside`
    counts the threads currently inside a call."""
    errors, calls = [], [0] * THREADS

    def work(k):
        i = k
        try:
            while not stop.is_set():
                if inside is not None:
                    inside.enter()
                try:
                    ok = one_call(i % 3, sources[(i // 3) % len(sources)])
                finally:
                    if inside is not None:
                        inside.leave()
                if not ok:
                    errors.append(f"thread {k}: call {i % 3} on source {(i // 3) % len(sources)} differs")
                calls[k] += 1
                i += 1
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(f"thread {k}: {e!r}")

    threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(THREADS)]
    for t in threads:
        t.start()
    return threads, errors, calls


def test_eight_threads_mixing_calls_get_the_serial_results(sources):
    stop = threading.Event()
    threads, errors, calls = run_threads(sources, stop)
    time.sleep(SOAK_SECONDS)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread never finished its call"
    assert not errors, errors
    assert all(c > 0 for c in calls), calls


class Inside:
    """Counts the threads inside a call; wait() blocks until there is one."""

    def __init__(self):
        self.cond = threading.Condition()
        self.n = 0

    def enter(self):
        with self.cond:
            self.n += 1
            self.cond.notify_all()

    def leave(self):
        with self.cond:
            self.n -= 1

    def wait(self, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.n > 0, timeout)


def wait_child(pid, timeout):
    """The child's exit status, or None after killing a child that did not finish in time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_another_thread_is_inside_a_call(sources):
    inside, stop = Inside(), threading.Event()
    threads, errors, _ = run_threads(sources, stop, inside)
    statuses = []
    try:
        for _ in range(3):
            assert inside.wait(timeout=30), "no thread entered a call"
            with warnings.catch_warnings():
                # Python warns that forking a threaded process may deadlock: that is what we test.
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                # The child: every kind of call, each on another source, against the serial results.
                code = 1
                try:
                    ok = all(one_call(kind, sources[kind % len(sources)]) for kind in range(3))
                    code = 0 if ok else 2
                finally:
                    os._exit(code)
            statuses.append(wait_child(pid, CHILD_TIMEOUT))
            time.sleep(0.1)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
    assert None not in statuses, f"a forked child hung (killed after {CHILD_TIMEOUT} s): {statuses}"
    assert all(os.waitstatus_to_exitcode(s) == 0 for s in statuses), \
        [os.waitstatus_to_exitcode(s) for s in statuses]
    assert not errors, errors
