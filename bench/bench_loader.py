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


if __name__ == "__main__":
    main()
