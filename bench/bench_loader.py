"""What a training loader pays per chunk: extract_chunk_batch (the batch's chunks stacked into a
few arrays) against the extraction alone of the list-returning entry points (one tuple of arrays
per chunk, not stacked), on the same reads with the same settings, from the POD5 path and from
preloaded signals, for the one-hot and the signal k-mer encodings.

Both sides give the same chunks: the list's, stacked, and the batch's arrays have equal digests
before anything is timed. Each figure is a median of interleaved rounds; a batch's arrays are
dropped before the next call, as a loader drops each batch, so both sides reuse freed memory.
"""
import hashlib

import numpy as np

import nerit_core as nc
import synthetic_reads as sr
from bench_extraction import SETTINGS, dataset
from harness import at_most, interleaved, line

N_READS = 256  # of the extraction benchmark's reads: about 2,500 chunks per call
ENCODINGS = {"base_onehot": {}, "signal_kmer": dict(seq_encoding="signal_kmer")}


def digest_of_list(chunks) -> str:
    h = hashlib.sha256()
    for key, pick in (("signal", 0), ("encoding", 1), ("features", 2)):
        h.update(key.encode())
        for c in chunks:
            h.update(np.ascontiguousarray(c[pick]).tobytes())
    h.update(np.array([c[4] for c in chunks], np.int64).tobytes())
    return h.hexdigest()


def digest_of_batch(batch) -> str:
    h = hashlib.sha256()
    for key in ("signal", "encoding", "features"):
        h.update(key.encode())
        h.update(batch[key].tobytes())
    h.update(batch["position"].tobytes())
    return h.hexdigest()


def main():
    per_chunk()
    example_loader()


def per_chunk():
    root, reads = dataset()
    reads = reads[:N_READS]
    base = {**sr.extraction_inputs(reads), **SETTINGS}
    handle = nc.preload_pod5_signals(str(root), base["read_ids"])
    sources = {"path": (str(root), nc.extract_inference_chunks),
               "preloaded": (handle, nc.extract_chunks_from_preloaded)}
    for enc_name, enc in ENCODINGS.items():
        kw = {**base, **enc}
        for src_name, (source, listed) in sources.items():
            chunks = listed(source, **kw)
            batch = nc.extract_chunk_batch(source, **kw)
            n = batch["count"]
            assert n == len(chunks) and digest_of_batch(batch) == digest_of_list(chunks), (enc_name, src_name)
            del chunks, batch
            t = interleaved({"batch": lambda: nc.extract_chunk_batch(source, **kw),
                             "list": lambda: listed(source, **kw)})
            line(f"loader batch, {enc_name}, {src_name}: time per chunk", t["batch"] / t["list"], at_most(1.0),
                 f"extract_chunk_batch {n / t['batch']:,.0f} chunks/s, {listed.__name__} (not stacked) "
                 f"{n / t['list']:,.0f} chunks/s; {N_READS} reads, {n} chunks")


# extract_chunk_batch alone over the example loader's reads, in its groups and with its settings:
# what the loader could at most hand its loop on these cores.
ALONE = r"""
import json, sys, time
sys.path[:0] = sys.argv[1].split(":")
import nerit_core as nc
from example_data import default_cache, extraction_inputs, kmer_table, synthetic_dataset
n_reads, files, seed, per_call, keys_out = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
root = default_cache()
reads = synthetic_dataset(root, n_reads, files, seed)
# The example's settings (examples/torch_loader.py, main).
settings = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
                compute_features=True, reverse_signal=False, kmer_table=nc.KmerLevels(kmer_table(seed)), kmer_len=5)
groups = [reads[i:i + per_call] for i in range(0, len(reads), per_call)]
keys, n = [], 0
t0 = time.perf_counter()
for group in groups:
    got = nc.extract_chunk_batch(str(root), **extraction_inputs(group), **settings)
    n += got["count"]
    if keys_out != "-":
        ids = [r.read_id for r in group]
        keys += [(ids[i], int(p)) for i, p in zip(got["read_index"].tolist(), got["position"].tolist())]
dt = time.perf_counter() - t0
if keys_out != "-":
    json.dump(keys, open(keys_out, "w"))
print(f"throughput    {n / dt:,.0f} chunks/s")
"""


def example_loader():
    """Chunks per second reaching the example loader's loop, by its default path (in the training
    process) and with two DataLoader worker processes, against extract_chunk_batch alone on the
    same reads; the three cut the same chunks (their (read, position) keys are compared)."""
    import json
    import os
    import subprocess
    import sys
    import tempfile
    from pathlib import Path

    from harness import at_least
    here = Path(__file__).resolve().parent
    examples = here.parent / "examples"
    n_reads, files, seed, per_call = 20_000, 20, 2026, 64
    common = ["--reads", str(n_reads), "--files", str(files), "--seed", str(seed), "--reads-per-call", str(per_call)]
    env = {**os.environ, "PYTHONWARNINGS": "ignore"}

    def rate(out: str) -> float:
        line_ = next(l for l in out.splitlines() if l.startswith("throughput"))
        return float(line_.split()[1].replace(",", ""))

    with tempfile.TemporaryDirectory() as tmp:
        alone = [sys.executable, "-c", ALONE, f"{examples}:{here.parent / 'tests'}", str(n_reads), str(files),
                 str(seed), str(per_call)]
        loader = [sys.executable, str(examples / "torch_loader.py"), *common, "--workers"]
        # Once with the chunks' keys written, to check that the three cut the same chunks; the
        # timed rounds write none, so that the loop does no more than a training loop would.
        for argv in (alone + [f"{tmp}/alone.json"], loader + ["0", "--save-keys", f"{tmp}/w0"],
                     loader + ["2", "--save-keys", f"{tmp}/w2"]):
            subprocess.run(argv, check=True, capture_output=True, text=True, env=env)
        runs = {"alone": alone + ["-"], "workers0": loader + ["0"], "workers2": loader + ["2"]}
        rates = {name: [] for name in runs}
        for r in range(3):
            for name, argv in (runs.items() if r % 2 == 0 else reversed(runs.items())):
                out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
                rates[name].append(rate(out))
        keys = {name: sorted(map(tuple, json.loads(Path(p).read_text())))
                for name, p in (("alone", f"{tmp}/alone.json"), ("workers0", f"{tmp}/w0.rank0.json"),
                                ("workers2", f"{tmp}/w2.rank0.json"))}
    assert keys["workers0"] == keys["alone"] and keys["workers2"] == keys["alone"], "the loaders cut other chunks"
    med = {name: sorted(v)[1] for name, v in rates.items()}
    line("loader example, default (in the training process) ÷ extract_chunk_batch alone", med["workers0"] / med["alone"],
         at_least(0.8), f"{med['workers0']:,.0f} chunks/s reach the loop; the calls alone {med['alone']:,.0f} chunks/s "
         f"({n_reads:,} reads, {len(keys['alone']):,} chunks; medians of 3 fresh processes)")
    line("loader example, --workers 2 ÷ extract_chunk_batch alone", med["workers2"] / med["alone"], at_least(0.6),
         f"{med['workers2']:,.0f} chunks/s reach the loop (worker start included)")


if __name__ == "__main__":
    main()
