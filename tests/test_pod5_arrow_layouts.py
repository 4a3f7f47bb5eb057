"""Embedded tables as other Arrow writers lay them out, read exactly through every entry point.

Each variant holds the same reads as a plain file written by pyarrow: compressed record-batch
bodies (LZ4 frame, zstd), zero-copy slices that keep whole buffers or whose signal offsets start
past 0, a second Arrow implementation (arro3), and sidecars written the same ways. Every entry
point must give the same results for a variant as for the plain file, and read_pod5_batch the
reads' own samples.
"""
import uuid
from pathlib import Path

import numpy as np
import pytest

import nerit_core as nc
import synthetic_reads as sr
from p5s_writer import entries_for, identity_metadata, write_sidecar
from pod5_writer import Read, write_pod5

CTX = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
           compute_features=True, reverse_signal=False)

SLICED = dict(batch_rows=3, signal_batch_rows=4)  # batches are slices of the written tables
VARIANTS = {
    "pyarrow-slices": SLICED,
    "pyarrow-slices-raw": dict(SLICED, vbz=False, signal_chunk=1500),
    "pyarrow-zstd": dict(SLICED, ipc_compression="zstd", signal_chunk=1500),
    "pyarrow-lz4-raw": dict(SLICED, ipc_compression="lz4", vbz=False),
    "arro3-lz4": dict(SLICED, ipc_writer="arro3", ipc_compression="lz4", signal_chunk=1500),
    "arro3-zstd-raw": dict(ipc_writer="arro3", ipc_compression="zstd", vbz=False, signal_chunk=1500),
    "arro3-uncompressed": dict(SLICED, ipc_writer="arro3"),
    "offset-slices": dict(ipc_writer="offset-slices", signal_batch_rows=4, signal_chunk=1500),
    "offset-slices-raw": dict(ipc_writer="offset-slices", vbz=False, signal_batch_rows=3),
    "zstd-sidecar": dict(SLICED, ipc_compression="zstd", sidecar=dict(compression="zstd", batch_rows=3)),
    "lz4-sidecar": dict(ipc_writer="arro3", ipc_compression="lz4", sidecar=dict(compression="lz4", batch_rows=2)),
}


@pytest.fixture(scope="module")
def reads():
    return sr.synthetic_reads(8, seed=31, min_samples=2_000, max_samples=6_000)


@pytest.fixture(scope="module")
def pod5(tmp_path_factory, reads):
    """variant name (or "plain") -> path of a file of the reads written that way; each written once."""
    root = tmp_path_factory.mktemp("layouts")
    written = {}

    def path(variant):
        if variant not in written:
            kwargs = dict(VARIANTS.get(variant, {}))
            sidecar = kwargs.pop("sidecar", None)
            info = write_pod5(root / f"{variant}.pod5",
                              [Read(signal=r.signal, read_id=uuid.UUID(r.read_id), read_number=i,
                                    calibration_offset=-240.0 + i, calibration_scale=0.18)
                               for i, r in enumerate(reads)], seed=7, **kwargs)
            if sidecar:
                # A sidecar that cannot be read fails the lookup: reading at all shows it was read.
                write_sidecar(Path(str(info.path) + ".p5s"), entries_for(info), identity_metadata(info),
                              shuffle_seed=5, **sidecar)
            written[variant] = info.path
        return written[variant]

    return path


def read_batch(path, reads):
    got = nc.read_pod5_batch(str(path), [r.read_id for r in reads])
    for i, r in enumerate(reads):  # the reads' own samples and calibration
        samples, offset, scale = got[r.read_id]
        np.testing.assert_array_equal(samples, r.signal)
        assert (offset, scale) == (np.float32(-240.0 + i), np.float32(0.18))
    return [got[r.read_id] for r in reads]


def preloaded(path, reads):
    handle = nc.preload_pod5_signals(str(path), [r.read_id for r in reads])
    return nc.extract_chunks_from_preloaded(handle, **sr.extraction_inputs(reads), **CTX)


def inference(path, reads):
    return nc.extract_inference_chunks(str(path), **sr.extraction_inputs(reads), **CTX)


def training(path, reads):
    chunks, missing = nc.extract_training_chunks(str(path), **sr.extraction_inputs(reads), **CTX)
    assert missing == 0
    return chunks


ENTRY_POINTS = [read_batch, preloaded, inference, training]


def assert_same(a, b):
    """Equal results: the same nesting of sequences and dicts, equal arrays and values."""
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    else:
        assert a == b


@pytest.mark.parametrize("entry_point", ENTRY_POINTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("variant", VARIANTS)
def test_every_layout_reads_exactly_through_every_entry_point(pod5, reads, variant, entry_point):
    want = entry_point(pod5("plain"), reads)
    assert len(want) >= len(reads)  # every read gives something to compare
    # Twice: the first call builds the file's caches (footer, read index), the second uses them.
    for _ in range(2):
        assert_same(entry_point(pod5(variant), reads), want)
