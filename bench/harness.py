"""Timing harness shared by the benchmarks.

Fair comparisons on a shared, noisy machine: every contender is warmed up, then the contenders
take turns round after round (interleaved, so a burst of load hits all of them alike), and each
figure is the median of its rounds. Contenders that need their own process (a CPU affinity, a
fresh interpreter, environment variables) run in a `Child` that stays alive between rounds, so
they are interleaved with the others in the same way.

Every comparison prints one line: both times, the ratio and the goal it is held to.
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

ROUNDS = int(os.environ.get("NERIT_BENCH_ROUNDS", "7"))


def calibrate(fn, min_time: float) -> int:
    """Calls of fn per round so that a round lasts at least min_time (1 for slow calls)."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t0 >= min_time or n >= 1 << 20:
            return n
        n *= 2


def interleaved(contenders: dict, *, rounds: int = ROUNDS, min_time: float = 0.0,
                cpu_times: dict | None = None) -> dict:
    """Median per-call time of each contender over `rounds` interleaved rounds, after a warm-up.

    A contender is a callable (timed here, enough calls per round that a round lasts at least
    min_time) or an object with a `time_round()` method returning the seconds of one call (a
    Child, or anything timing itself). When `cpu_times` is a dict, it receives the median CPU
    seconds per call (all threads of this process) of each callable contender: on a shared
    machine the wall times include waiting for the processor, the CPU times do not."""
    plans, cpu = {}, {}
    for name, c in contenders.items():
        if hasattr(c, "time_round"):
            c.time_round()  # warm-up
            plans[name] = (c.time_round, 1)
        else:
            c()  # warm-up
            n = calibrate(c, min_time) if min_time > 0 else 1

            def one(c=c, n=n, name=name):
                c0, t0 = time.process_time(), time.perf_counter()
                for _ in range(n):
                    c()
                dt = (time.perf_counter() - t0) / n
                cpu.setdefault(name, []).append((time.process_time() - c0) / n)
                return dt

            plans[name] = (one, n)
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        # Alternate the order so that neither side always runs right after the other.
        for name in (names if r % 2 == 0 else names[::-1]):
            times[name].append(plans[name][0]())
    if cpu_times is not None:
        # The warm-up's calibration rounds are not among the timed rounds.
        cpu_times.update({name: statistics.median(ts[-rounds:]) for name, ts in cpu.items()})
    return {name: statistics.median(ts) for name, ts in times.items()}


class Child:
    """A Python process that runs `setup` once, then times `call` once per round on request.

    cpus pins the process (os.sched_setaffinity); env adds environment variables. Both strings
    are executed in the child's globals; sys.argv[1:] are `args`. `faults` collects the page
    faults (minor, whole process) of every timed call."""

    SCRIPT = r"""
import resource, sys, time, pyarrow
sys.path[:0] = sys.argv[1].split(__import__("os").pathsep)
setup, call = sys.stdin.readline(), sys.stdin.readline()
g = {"__name__": "__bench_child__"}
sys.argv = [sys.argv[0]] + sys.argv[2:]
exec(compile(eval(setup), "<setup>", "exec"), g)
code = compile(eval(call), "<call>", "exec")
print("ready", flush=True)
for line in sys.stdin:
    f = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter(); exec(code, g); dt = time.perf_counter() - t
    print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f, flush=True)
"""

    def __init__(self, setup: str, call: str, *, cpus=None, env=None, args=()):
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.pathsep.join([here, os.path.join(os.path.dirname(here), "tests")])
        self.proc = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT, path, *map(str, args)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})},
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.faults = []
        self.proc.stdin.write(repr(setup) + "\n" + repr(call) + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("benchmark child failed to start")

    def time_round(self) -> float:
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("benchmark child died")
        seconds, faults = line.split()
        self.faults.append(int(faults))
        return float(seconds)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@dataclass
class Goal:
    """A goal on a ratio: 'at least' (speed-ups, efficiencies) or 'at most' (costs)."""
    op: str          # ">=" or "<="
    value: float

    def met(self, ratio: float) -> bool:
        return ratio >= self.value if self.op == ">=" else ratio <= self.value

    def __str__(self):
        return f"{'≥' if self.op == '>=' else '≤'} {self.value:g}"


def at_least(v: float) -> Goal:
    return Goal(">=", v)


def at_most(v: float) -> Goal:
    return Goal("<=", v)


def line(name: str, ratio: float, goal: Goal | None, detail: str = "") -> float:
    """One result line: name, ratio, the goal and whether it is met, then the measured figures."""
    verdict = "goal: none (information)" if goal is None else \
        f"goal {goal}: {'met' if goal.met(ratio) else 'NOT met'}"
    print(f"{name:<50} ratio {ratio:8.2f}   {verdict}", flush=True)
    if detail:
        print(f"{'':<52}{detail}", flush=True)
    return ratio


def report(name: str, ours: float, baseline: float, *, baseline_name: str, goal: Goal | None = None,
           unit: str = "s", target: float | None = None) -> float:
    """Speed-up line: baseline time ÷ our time, with both times (target: shorthand for
    goal=at_least(target))."""
    if goal is None and target is not None:
        goal = at_least(target)
    return line(name, baseline / ours, goal, f"ours {fmt(ours, unit)}, {baseline_name} {fmt(baseline, unit)}")


def best_time(fn, *, repeat: int = 5, min_time: float = 0.2) -> float:
    """Best per-call time over `repeat` rounds, each lasting at least min_time. Kept for
    measures that have no baseline to interleave with; comparisons use `interleaved`."""
    fn()
    n = calibrate(fn, min_time)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def fmt(seconds: float, unit: str = "s") -> str:
    if unit != "s":
        return f"{seconds:.3g} {unit}"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"
