"""Forked loader workers: four processes forked from one whose pool had started (as a DataLoader
forks its workers), pinned to two cores, each reading batches of random reads of one file. The
same work with each worker's pool at its default size (affinity and CPU quota: two threads each,
eight on two cores) and with NERIT_NUM_THREADS=1 set in each worker (one thread each), timed in
interleaved rounds; every worker's samples are checked against a single-process read.

The figure is the throughput of one thread per worker over the default: above 1 means the
workers' own threads only compete with each other for the two cores.
"""
import os
import time

import numpy as np

import nerit_core as nc
from datasets import random_walk_file
from harness import fmt, interleaved, line

WORKERS = 4
BATCHES = 6
BATCH = 64


def cores():
    allowed = sorted(os.sched_getaffinity(0))
    return set(allowed[:2])


class ForkedWorkers:
    """One round: fork WORKERS children that each read BATCHES batches; the time until all exit."""

    def __init__(self, path, batches, want, threads):
        self.path, self.batches, self.want, self.threads = path, batches, want, threads

    def worker(self, k):
        if self.threads is not None:
            os.environ["NERIT_NUM_THREADS"] = str(self.threads)  # read when the child's pool starts
        os.sched_setaffinity(0, cores())
        for b in range(k, len(self.batches), WORKERS):
            got = nc.read_pod5_batch(self.path, self.batches[b])
            if not all(np.array_equal(got[i][0], self.want[i]) for i in self.batches[b]):
                return 1
        return 0

    def time_round(self):
        t0 = time.perf_counter()
        pids = []
        for k in range(WORKERS):
            pid = os.fork()
            if pid == 0:
                code = 2
                try:
                    code = self.worker(k)
                finally:
                    os._exit(code)
            pids.append(pid)
        for pid in pids:
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(f"worker failed: status {status}")
        return time.perf_counter() - t0


def main():
    path, ids, _ = random_walk_file(n_reads=4_000, samples=10_000, name="workers")
    path = str(path)
    rng = np.random.default_rng(7)
    batches = [[ids[i] for i in rng.choice(len(ids), BATCH, replace=False)] for _ in range(BATCHES * WORKERS)]
    wanted = sorted({i for b in batches for i in b})
    whole = nc.read_pod5_batch(path, wanted)  # also starts this process's pool, as a loader's would
    want = {i: whole[i][0] for i in wanted}
    env_before = os.environ.pop("NERIT_NUM_THREADS", None)
    try:
        times = interleaved({
            "default": ForkedWorkers(path, batches, want, None),
            "one": ForkedWorkers(path, batches, want, 1),
        })
    finally:
        if env_before is not None:
            os.environ["NERIT_NUM_THREADS"] = env_before
    reads = len(batches) * BATCH
    line(f"{WORKERS} forked workers on 2 cores: 1 thread each vs default", times["default"] / times["one"], None,
         f"NERIT_NUM_THREADS=1 {reads / times['one']:.0f} reads/s ({fmt(times['one'])} per round), "
         f"default {reads / times['default']:.0f} reads/s ({fmt(times['default'])} per round)")
