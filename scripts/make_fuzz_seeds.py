"""Writes the seed corpora of the POD5 fuzz targets (orvalune-pod5/fuzz/seeds/<target>/).

The seeds are small files made by the test writers, checked in so that every fuzz run starts
from well-formed input of each shape the reader knows. Rerun after a change of the file
layout:  python scripts/make_fuzz_seeds.py
"""

from __future__ import annotations

import struct
import sys
import tempfile
import uuid
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from p5s_writer import entries_for, identity_metadata, write_sidecar  # noqa: E402
from pod5_writer import (READS_TABLE, RUN_INFO_TABLE, SIGNAL_TABLE, RunInfo, random_reads,  # noqa: E402
                         svb16_encode, vbz_compress, write_pod5)

OUT = ROOT / "orvalune-pod5" / "fuzz" / "seeds"

# The identity the sidecar target checks every input against (fuzz_sidecar.cpp).
SIDECAR_FILE_ID = "00112233-4455-6677-8899-aabbccddeeff"
SIDECAR_POD5_SIZE = 4096

# name -> (read count, seed, write_pod5 keyword arguments); a few samples per read keep them small.
FILES = {
    "vbz": (3, 1, {}),
    "raw": (3, 2, {"vbz": False}),
    "batches": (7, 3, {"batch_rows": 3, "signal_batch_rows": 2, "signal_chunk": 16}),
    "scattered_raw": (4, 5, {"vbz": False, "signal_chunk": 10, "shuffle_signal_rows": True,
                             "signal_batch_rows": 3}),
    "v3": (2, 6, {"version": 3, "start_column": "start", "open_pore_column": "open_pore_level",
                  "omit_columns": ["tracked_scaling_scale", "predicted_scaling_scale",
                                   "num_reads_since_mux_change", "selected_read_level"]}),
    "legacy_ipc": (3, 7, {"legacy_ipc": True, "batch_rows": 2, "signal_batch_rows": 2}),
    "no_content_size": (2, 8, {"content_size": False}),
    "run_infos": (3, 10, {"run_infos": [RunInfo(acquisition_id=f"acq-{i}", flow_cell_id=f"FC{i}",
                                                tracking_id={"run_id": f"r{i}"}) for i in range(2)]}),
    "reads_first": (2, 12, {"table_order": ("reads", "run_info", "signal")}),
    "no_run_info": (2, 13, {"include_run_info": False}),
    # Tables as other Arrow writers lay them out.
    "zstd": (5, 14, {"ipc_compression": "zstd", "batch_rows": 2, "signal_batch_rows": 2, "signal_chunk": 16}),
    "raw_lz4": (4, 15, {"vbz": False, "ipc_compression": "lz4", "signal_batch_rows": 3, "signal_chunk": 12}),
    "arro3": (4, 16, {"ipc_writer": "arro3", "ipc_compression": "lz4", "batch_rows": 3, "signal_batch_rows": 3}),
    "offset_slices": (4, 17, {"ipc_writer": "offset-slices", "signal_batch_rows": 2, "signal_chunk": 16}),
    "raw_offset_slices": (4, 18, {"vbz": False, "ipc_writer": "offset-slices", "signal_batch_rows": 3}),
    "small_slices": (6, 19, {"batch_rows": 4, "signal_batch_rows": 4}),
}
OTHER_LAYOUTS = ("zstd", "raw_lz4", "arro3", "offset_slices", "raw_offset_slices", "small_slices")


def write(target: str, name: str, data: bytes) -> None:
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def table_bytes(written, content_type: int) -> bytes:
    offset, length = written.embedded[content_type]
    return written.path.read_bytes()[offset:offset + length]


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        for name, (count, seed, kwargs) in FILES.items():
            ids = [ri.acquisition_id for ri in kwargs.get("run_infos", [RunInfo()])]
            reads = random_reads(count, seed=seed, min_len=8, max_len=40, run_info_ids=ids)
            written = write_pod5(Path(tmp) / f"{name}.pod5", reads, seed=seed, **kwargs)
            pod5 = written.path.read_bytes()
            write("file", name, pod5)
            if name in ("vbz", "no_run_info"):
                write("container", name, pod5)
            if name in ("vbz", "raw", "batches", "scattered_raw", "legacy_ipc") + OTHER_LAYOUTS:
                signal = table_bytes(written, SIGNAL_TABLE)
                # The target's 4-byte header picks the claim mode and its perturbation.
                for mode in range(4) if name == "batches" else (0,):
                    write("arrow_ipc", f"{name}_{mode}", bytes([mode, 1, 0, 0]) + signal)
            if name in ("vbz", "v3", "legacy_ipc", "batches", "zstd", "arro3"):
                write("tables", f"{name}_reads", table_bytes(written, READS_TABLE))
            if name in ("vbz", "run_infos"):
                write("tables", f"{name}_run_info", table_bytes(written, RUN_INFO_TABLE))
            if name in ("vbz", "batches", "zstd"):
                md = identity_metadata(written, file_identifier=SIDECAR_FILE_ID, size=SIDECAR_POD5_SIZE)
                p5s = write_sidecar(Path(tmp) / f"{name}.p5s", entries_for(written), md, batch_rows=2,
                                    compression="zstd" if name == "zstd" else None)
                write("sidecar", name, p5s.read_bytes())

    rng = np.random.default_rng(3)
    for name, n, content_size in (("short", 12, True), ("jumps", 60, True), ("no_size", 30, False)):
        samples = np.cumsum(rng.integers(-300, 300, size=n)).astype(np.int16)
        # sample count (u32 LE) and mode byte (0: VBZ chunk, 1: bare SVB16 stream), then the chunk.
        write("vbz", name, struct.pack("<IB", n, 0) + vbz_compress(samples, content_size=content_size))
    samples = np.array([0, 1, -1, 300, -300, 32767, -32768], dtype=np.int16)
    write("vbz", "svb16", struct.pack("<IB", samples.size, 1) + svb16_encode(samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
