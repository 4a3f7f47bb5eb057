"""Forked workers of a reading process: a child forked while two threads of its parent are inside
the module's readers (the GIL released, caches and per-file locks held by turns) reads its own
reads; and a child sizes its own pool from NERIT_NUM_THREADS. Each child is killed by an alarm
if it hangs, so a lock left held across the fork fails the test instead of hanging it."""
import os
import signal
import sys
import threading

import numpy as np
import pytest

import nerit_core as nc
from emulation import skip_if_forked_child_starts_threads

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="fork semantics of Linux")

FORKS = 1000


def run_child(fn, seconds=20):
    """fn() in a forked child that exits 0 when it returns True; the child's exit code."""
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            signal.alarm(seconds)
            code = 0 if fn() else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_children_forked_while_threads_read_can_read(dataset):
    skip_if_forked_child_starts_threads()
    root, reads = dataset
    ids = [r.read_id for r in reads]
    want = {r.read_id: np.asarray(r.signal) for r in reads}
    one = ids[len(ids) // 2]
    stop = threading.Event()
    faults = []

    def read_loop(k):
        while not stop.is_set():
            batch = ids[k::7]
            got = nc.read_pod5_batch(str(root), batch)
            if len(got) != len(batch):
                faults.append(k)

    threads = [threading.Thread(target=read_loop, args=(k,)) for k in (0, 3)]
    for t in threads:
        t.start()
    try:
        codes = [run_child(lambda: np.array_equal(nc.read_pod5_batch(str(root), [one])[one][0], want[one]))
                 for _ in range(FORKS)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert codes == [0] * FORKS, sorted(set(codes))
    assert faults == []


@pytest.mark.parametrize("setting", ["1", "3", "0", "many"])
def test_child_reads_with_its_own_thread_setting(dataset, setting):
    if setting != "1":  # a pool of one thread is the calling thread alone
        skip_if_forked_child_starts_threads()
    root, reads = dataset
    ids = [r.read_id for r in reads]
    nc.read_pod5_batch(str(root), ids[:5])  # the parent's pool starts

    def child():
        os.environ["NERIT_NUM_THREADS"] = setting  # invalid values are ignored, not fatal
        got = nc.read_pod5_batch(str(root), ids)
        return all(np.array_equal(got[r.read_id][0], np.asarray(r.signal)) for r in reads)

    assert run_child(child) == 0
