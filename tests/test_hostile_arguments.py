"""Arguments whose conversion runs Python code that empties or refills the list being converted.

Each case runs in a child process: a converter that keeps reading the list's freed storage crashes
the interpreter (or quietly builds its result from freed memory), and a crash must fail one case,
not the whole test session. The child uses the interpreter's debug allocator, which overwrites
freed memory, so such a read fails every time rather than by chance. A case passes when the call with hostile items returns exactly what
the same call with plain integers returns, and every hostile item really did clear its list.
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest


class Clears:
    """An integer whose conversion empties `victim` and refills it with fresh objects of another
    kind, so that the list's old item storage and its old items are freed while being converted."""

    def __init__(self, value):
        self.value = value
        self.victim = None
        self.fired = False

    def __index__(self):
        if self.victim is not None:
            victim, self.victim = self.victim, None
            victim.clear()
            victim.extend(f"garbage {i}" * 3 for i in range(300))
            self.fired = True
        return self.value


QUERY = [0, 10, 20, 30, 40]
CIGAR = [(0, 2), (2, 1), (0, 2)]
RAW = [5, 9, 2, 7, 1, 8, 3, 6, 4, 0, 2, 9]
MOVES = [1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0]


def with_item(values, index, h):
    out = list(values)
    out[index] = h(out[index])
    return out


def extraction_call(reads, h, param):
    """The arguments of an extraction call with a hostile item in `param`, and the list it clears."""
    import synthetic_reads as sr

    kw = sr.extraction_inputs(reads)
    kw.update(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
              compute_features=True, reverse_signal=False)
    if param in ("mv_strides", "num_samples_list", "trim_offsets"):
        kw[param] = with_item(kw[param], 1, h)
        return kw, kw[param]
    if param.startswith("motif_positions"):
        positions = [list(p) for p in kw["motif_positions"]]
        positions[1] = with_item(positions[1], 1, h)
        kw["motif_positions"] = positions
        return kw, positions if param == "motif_positions" else positions[1]
    if param.startswith("cigar_tuples"):
        pair = [h(0), len(reads[1].sequence) - 5]
        cigars = [[(0, len(r.sequence))] for r in reads]
        cigars[1] = [pair, (0, 5)]
        kw.update(anchor="reference", cigar_tuples=cigars, reference_sequences=[r.sequence for r in reads])
        return kw, {"cigar_tuples": cigars, "cigar_tuples[1]": cigars[1], "cigar_tuples[1][0]": pair}[param]
    assert param == "signal_kmer_context"
    context = [h(3), 2]
    kw.update(seq_encoding="signal_kmer", signal_kmer_context=context)
    return kw, context


def ref_to_signal(h, _, param):
    if param == "query_to_sig":
        query = with_item(QUERY, 2, h)
        return (query, CIGAR), {}, query
    if param == "cigar_ops":
        ops = [(0, 2), (h(2), 1), (0, 2)]
        return (QUERY, ops), {}, ops
    pair = [h(2), 1]  # cigar_ops[1]: the pair itself is cleared
    return (QUERY, [(0, 2), pair, (0, 2)]), {}, pair


def process_read(h, _, param):
    raw = with_item(RAW, 3, h) if param == "raw_signal" else RAW
    moves = with_item(MOVES, 2, h) if param == "mv_array" else bytes(MOVES)
    return (raw, moves, 1, 0, len(RAW), False), {}, raw if param == "raw_signal" else moves


def extraction(h, source, param):
    kw, victim = extraction_call(source[1], h, param)
    return (source[0],), kw, victim


# (entry point, builder, parameter): the builder returns (args, kwargs, list the hostile items clear).
CASES = [("_test_ref_to_signal", ref_to_signal, p) for p in ("query_to_sig", "cigar_ops", "cigar_ops[1]")]
CASES += [("_test_process_read", process_read, p) for p in ("raw_signal", "mv_array")]
CASES += [("extract_inference_chunks", extraction, p)
          for p in ("mv_strides", "num_samples_list", "trim_offsets", "motif_positions", "motif_positions[1]",
                    "cigar_tuples", "cigar_tuples[1]", "cigar_tuples[1][0]", "signal_kmer_context")]
CASES += [("extract_training_chunks", extraction, "motif_positions[1]"),
          ("extract_training_chunks", extraction, "mv_strides")]
CASE_NAMES = {f"{fn} {param}": (fn, build, param) for fn, build, param in CASES}


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def run_case(name, directory):
    """Child process: the call with hostile items must equal the call with plain ones."""
    import synthetic_reads as sr
    import nerit_core as nc

    fn, build, param = CASE_NAMES[name]
    reads = sr.synthetic_reads(3, seed=21, min_samples=2_000, max_samples=4_000)
    sr.write_reads(directory, reads)
    source = (str(directory), reads)

    def call(hostile):
        made = []

        def h(value):
            if hostile:
                made.append(Clears(value))
                return made[-1]
            return value

        args, kwargs, victim = build(h, source, param)
        for m in made:
            m.victim = victim
        return getattr(nc, fn)(*args, **kwargs), made

    plain, _ = call(hostile=False)
    got, made = call(hostile=True)
    assert made and all(m.fired for m in made), "the hostile item was never converted"
    assert same(got, plain), "the result differs from the call with plain items"
    if fn.startswith("extract_"):
        assert len(plain[0] if fn == "extract_training_chunks" else plain) > 0, "no chunk to compare"
    print("ok")


@pytest.mark.parametrize("name", list(CASE_NAMES))
def test_hostile_items_that_clear_the_list_being_converted(name, tmp_path):
    proc = subprocess.run([sys.executable, __file__, name, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, cwd=Path(__file__).parent, env={**os.environ, "PYTHONMALLOC": "debug"})
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (
        f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    run_case(sys.argv[1], Path(sys.argv[2]))
