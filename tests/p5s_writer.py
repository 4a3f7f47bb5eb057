""".p5s sidecar index files for tests, next to POD5 files written by pod5_writer.

A sidecar is an Arrow IPC file with the columns read_id (binary(16)), batch_idx
and row_idx (uint32) and schema metadata under "orvalune:" keys that tie it to
one POD5 file (its identifier and exact size). Everything a reader must refuse
can be produced here: stale identity, wrong or missing version, collection
sidecars, mistyped columns, corrupt bytes, rows that point at the wrong reads.

Python use::

    from pod5_writer import random_reads, write_pod5
    from p5s_writer import write_sidecar_for
    written = write_pod5(path, random_reads(10))
    write_sidecar_for(written)                  # path + ".p5s"

Command line (for the C++ tests)::

    python tests/p5s_writer.py scenario <name> <out_dir>
    python tests/p5s_writer.py scenarios         # lists the names

Each scenario writes its files into out_dir together with ``manifest.txt``, a
line format that needs no JSON parser::

    pod5 <relative path> <file identifier> <file size> <reads batch rows, comma-separated>
    read <relative path of its file> <uuid> <batch> <row> <calibration_offset> <calibration_scale> <run_id> <flow_cell_id> <sample count>
    samples <int16 samples...>          (only in scenarios that list samples)
    sidecar <relative path> <what it is>

Empty texts are written as "-".
"""

from __future__ import annotations

import argparse
import os
import sys
import uuid
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pod5_writer import Read, RunInfo, WrittenFile, random_reads  # noqa: E402
from pod5_writer import write_pod5 as _write_pod5  # noqa: E402

KEY_VERSION = "orvalune:p5s_version"
KEY_MEMBERS = "orvalune:members"
KEY_FILE_ID = "orvalune:file_identifier"
KEY_SIZE = "orvalune:pod5_size"
KEY_READ_COUNT = "orvalune:read_count"
KEY_SOURCE = "orvalune:source_name"
KEY_WRITER = "orvalune:writer"
KEY_SIGNAL_ROWS = "orvalune:signal_batch_rows"


# --------------------------------------------------------------------------- entries and metadata


def write_pod5(path, reads, *, seed: int = 0, **kwargs) -> WrittenFile:
    """write_pod5 with a file identifier of its own per seed, so that sidecars of different
    files never share an identity by accident."""
    kwargs.setdefault("file_identifier", uuid.UUID(bytes=np.random.default_rng([seed, 77]).bytes(16)))
    return _write_pod5(path, reads, seed=seed, **kwargs)


def entries_for(written: WrittenFile) -> list:
    """(read id bytes, batch, row) for every read, from where write_pod5 put it."""
    out = []
    k = 0
    for batch, rows in enumerate(written.reads_batch_rows):
        for row in range(rows):
            out.append((written.reads[k].read_id.bytes, batch, row))
            k += 1
    return out


def run_length(rows: list) -> str:
    """3x1000,1x250 style text of a list of row counts."""
    items = []
    for r in rows:
        if items and items[-1][1] == r:
            items[-1][0] += 1
        else:
            items.append([1, r])
    return ",".join(f"{c}x{r}" for c, r in items)


def identity_metadata(written: WrittenFile, *, version="2", file_identifier=None, size=None,
                      provenance=True, signal_batch_rows=True, read_count=None) -> dict:
    """Metadata that a sidecar of `written` carries; each value may be overridden (None keeps it)."""
    md = {
        KEY_VERSION: version,
        KEY_FILE_ID: str(written.file_identifier) if file_identifier is None else file_identifier,
        KEY_SIZE: str(written.path.stat().st_size) if size is None else str(size),
    }
    if provenance:
        md[KEY_READ_COUNT] = str(len(written.reads)) if read_count is None else str(read_count)
        md[KEY_SOURCE] = written.path.name
        md[KEY_WRITER] = "p5s_writer test"
    if signal_batch_rows is True:
        md[KEY_SIGNAL_ROWS] = run_length(written.signal_batch_rows)
    elif signal_batch_rows:
        md[KEY_SIGNAL_ROWS] = signal_batch_rows
    return {k: v for k, v in md.items() if v is not None}


# --------------------------------------------------------------------------- writing


def write_sidecar(path, entries, metadata: dict | None, *, read_id_type=pa.binary(16),
                  batch_type=pa.uint32(), row_type=pa.uint32(), batch_rows: int | None = None,
                  order=("read_id", "batch_idx", "row_idx"), extra_column: bool = False,
                  shuffle_seed: int | None = None, compression: str | None = None) -> Path:
    """Write one sidecar: entries as (id bytes, batch, row), in the given column order and types.

    read_id_type of another width truncates or pads the identifiers; shuffle_seed stores the
    rows in a seeded random order; batch_rows splits them into several record batches (zero-copy
    slices); compression ("lz4" or "zstd") compresses their bodies.
    """
    entries = list(entries)
    if shuffle_seed is not None:
        perm = np.random.default_rng(shuffle_seed).permutation(len(entries))
        entries = [entries[i] for i in perm]
    width = getattr(read_id_type, "byte_width", 16)
    ids = [(e[0] + b"\0" * width)[:width] for e in entries]
    columns = {
        "read_id": pa.array(ids, type=read_id_type),
        "batch_idx": pa.array([e[1] for e in entries], type=pa.uint32()).cast(batch_type),
        "row_idx": pa.array([e[2] for e in entries], type=pa.uint32()).cast(row_type),
    }
    names = list(order)
    arrays = [columns[n] for n in names]
    if extra_column:
        names.insert(1, "note")
        arrays.insert(1, pa.array(["x"] * len(entries), type=pa.string()))
    schema = pa.schema([pa.field(n, a.type) for n, a in zip(names, arrays)],
                       metadata=None if metadata is None else {k: v for k, v in metadata.items()})
    table = pa.Table.from_arrays(arrays, schema=schema)
    path = Path(path)
    with ipc.new_file(str(path), schema, options=ipc.IpcWriteOptions(compression=compression)) as writer:
        for batch in table.to_batches(max_chunksize=batch_rows) if batch_rows else table.to_batches():
            writer.write_batch(batch)
    return path


def write_sidecar_for(written: WrittenFile, path=None, *, entries=None, **metadata_overrides) -> Path:
    """The sidecar of `written` at its path + ".p5s" (or `path`), rows shuffled."""
    path = Path(str(written.path) + ".p5s") if path is None else Path(path)
    return write_sidecar(path, entries_for(written) if entries is None else entries,
                         identity_metadata(written, **metadata_overrides), shuffle_seed=5)


# --------------------------------------------------------------------------- scenarios


def _manifest_pod5(lines, root: Path, written: WrittenFile) -> None:
    rel = written.path.relative_to(root)
    rows = ",".join(str(r) for r in written.reads_batch_rows) or "-"
    lines.append(f"pod5 {rel} {written.file_identifier} {written.path.stat().st_size} {rows}")


def _manifest_reads(lines, root: Path, written: WrittenFile, with_samples: bool) -> None:
    rel = written.path.relative_to(root)
    run = {ri.acquisition_id: ri for ri in written.run_infos}
    for (rid, batch, row), read in zip(entries_for(written), written.reads):
        ri = run.get(read.run_info)
        run_id = ri.acquisition_id if ri else "-"
        flow_cell = (ri.flow_cell_id or "-") if ri else "-"
        lines.append(f"read {rel} {uuid.UUID(bytes=rid)} {batch} {row} {read.calibration_offset!r} "
                     f"{read.calibration_scale!r} {run_id} {flow_cell} {read.signal.size}")
        if with_samples:
            lines.append("samples " + " ".join(map(str, read.signal.tolist())))


def scenario_sidecars(out: Path, lines: list) -> None:
    """base.pod5 (23 reads in batches of 5, 6 signal batches) and one sidecar per variant.

    The sidecars are written under names of their own; tests copy the one they need to
    base.pod5.p5s. other.pod5 is a second file whose sidecar is the copied-sidecar case.
    """
    written = write_pod5(out / "base.pod5", random_reads(23, seed=21), batch_rows=5,
                         signal_batch_rows=4, signal_chunk=120, seed=21)
    other = write_pod5(out / "other.pod5", random_reads(3, seed=22), seed=22)
    _manifest_pod5(lines, out, written)
    _manifest_reads(lines, out, written, with_samples=True)
    _manifest_pod5(lines, out, other)
    entries = entries_for(written)
    ident = str(written.file_identifier)
    upper_simple = ident.replace("-", "").upper()

    def side(name, what, **kw):
        path = out / f"{name}.p5s"
        md = kw.pop("metadata", None)
        if md is None:
            md = identity_metadata(written, **kw.pop("identity", {}))
        write_sidecar(path, kw.pop("entries", entries), md, shuffle_seed=kw.pop("shuffle_seed", 3), **kw)
        lines.append(f"sidecar {name}.p5s {what}")

    side("good", "valid, rows shuffled over several record batches", batch_rows=7)
    side("good_v1_braced", "valid, version 1, identifier braced in upper case",
         identity={"version": "1", "file_identifier": "{" + ident.upper() + "}"})
    side("good_simple_extra", "valid, identifier as 32 digits, extra column, other column order",
         identity={"file_identifier": upper_simple, "provenance": False, "signal_batch_rows": None},
         order=("row_idx", "read_id", "batch_idx"), extra_column=True)
    side("stale_id", "identity of another file, with provenance",
         identity={"file_identifier": str(other.file_identifier)})
    side("stale_size", "size off by one, no provenance",
         identity={"size": written.path.stat().st_size + 1, "provenance": False})
    side("version3", "version 3", identity={"version": "3"})
    side("version_blank", "version ' 2'", identity={"version": " 2"})
    md = identity_metadata(written)
    md["orvalune:members"] = "a.pod5,b.pod5"
    side("collection", "collection sidecar, otherwise valid", metadata=md)
    md = identity_metadata(written)
    del md[KEY_VERSION]
    side("no_version", "no version key", metadata=md)
    side("no_metadata", "no schema metadata at all", metadata={})
    side("bad_file_id", "file identifier not a UUID", identity={"file_identifier": "not-a-uuid"})
    side("bad_size", "size not a decimal", identity={"size": "-5"})
    side("read_id_width8", "read_id binary(8)", read_id_type=pa.binary(8))
    side("batch_idx_i32", "batch_idx int32", batch_type=pa.int32())
    side("row_idx_u64", "row_idx uint64", row_type=pa.uint64())
    side("no_row_idx", "row_idx column missing", order=("read_id", "batch_idx"))
    side("claims_wrong", "read count 999 and signal batch rows 1x7 claimed",
         identity={"read_count": 999, "signal_batch_rows": "1x7"})
    side("claims_bad_text", "read count and batch rows that do not parse",
         identity={"read_count": "12a", "signal_batch_rows": "2x5,"})
    # Identity valid, rows stale: the first read's row past its batch, the second read pointing
    # at the third read's row.
    past = [(rid, b, (99 if k == 0 else r)) for k, (rid, b, r) in enumerate(entries)]
    side("row_past_batch", "rows of read 0 point past its batch", entries=past)
    swapped = list(entries)
    swapped[1] = (entries[1][0], entries[2][1], entries[2][2])
    side("row_other_read", "read 1 points at the row of read 2", entries=swapped)
    far = [(rid, (40 if k == 0 else b), r) for k, (rid, b, r) in enumerate(entries)]
    side("batch_past_table", "read 0 points at batch 40", entries=far)
    # Identity valid, signal batch rows stale in ways the first and last headers cannot show:
    # batch 2 keeps its count but starts one row early (total right), and one middle count is
    # too large (total wrong).
    rows = written.signal_batch_rows
    shifted = rows[:1] + [rows[1] - 1, rows[2], rows[3] + 1] + rows[4:]
    side("signal_rows_shifted", "signal batch rows 1 and 3 off by one each, first, last and total right",
         identity={"signal_batch_rows": ",".join(f"1x{r}" for r in shifted)})
    grown = rows[:2] + [rows[2] + 2] + rows[3:]
    side("signal_rows_grown", "signal batch row 3 two too many, first and last right",
         identity={"signal_batch_rows": ",".join(f"1x{r}" for r in grown)})
    (out / "corrupt.p5s").write_bytes(b"P5I\x01 legacy index " + bytes(range(64)))
    lines.append("sidecar corrupt.p5s not an Arrow file")
    good = (out / "good.p5s").read_bytes()
    (out / "truncated.p5s").write_bytes(good[: len(good) - 40])
    lines.append("sidecar truncated.p5s good.p5s without its last 40 bytes")


def scenario_tree(out: Path, lines: list) -> None:
    """A nested directory of six POD5 files, 2,400 reads in all, with every sample listed.

    Files differ in layout (VBZ and raw signal, several batches, reads split over scattered
    signal rows, two run-info records with one read pointing past them). sub/b.pod5 has a
    valid sidecar. Files not ending in ".pod5" are scattered around and must be ignored.
    """
    layouts = [
        ("a.pod5", 500, {"batch_rows": 128, "signal_batch_rows": 100}),
        ("sub/b.pod5", 400, {"batch_rows": 50, "signal_chunk": 150, "shuffle_signal_rows": True,
                             "signal_batch_rows": 90}),
        ("sub/c.pod5", 300, {"vbz": False, "batch_rows": 100}),
        ("sub/deep/d.pod5", 450, {"signal_chunk": 200, "signal_batch_rows": 64}),
        ("sub/deep/e.pod5", 350, {"version": 3, "start_column": "start", "legacy_ipc": True,
                                  "batch_rows": 64}),
        ("z/f.pod5", 400, {"batch_rows": 400}),
    ]
    for k, (rel, n, kwargs) in enumerate(layouts):
        path = out / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        run_infos = [RunInfo(acquisition_id=f"acq-{k}-{j}", flow_cell_id=f"FC{k}{j}") for j in range(2)]
        reads = random_reads(n, seed=100 + k, min_len=20, max_len=300,
                             run_info_ids=(run_infos[0].acquisition_id, run_infos[1].acquisition_id))
        if k == 2:
            reads[7].run_info = "acq-not-in-table"
        written = write_pod5(path, reads, run_infos=run_infos, seed=100 + k, **kwargs)
        if rel == "sub/b.pod5":
            write_sidecar_for(written)
            lines.append(f"sidecar {rel}.p5s valid")
        _manifest_pod5(lines, out, written)
        _manifest_reads(lines, out, written, with_samples=True)
    (out / "notes.txt").write_text("not a pod5 file")
    (out / "sub" / "upper.POD5").write_bytes(b"ignored: upper-case extension")
    (out / "sub" / "deep" / "d.pod5.bak").write_bytes(b"ignored: further suffix")


def scenario_small(out: Path, lines: list) -> None:
    """One small file (12 reads, batches of 5), no sidecar; an empty-reads file; a file without
    a reads table; a file whose footer identifier is not a UUID."""
    written = write_pod5(out / "small.pod5", random_reads(12, seed=31), batch_rows=5, seed=31)
    _manifest_pod5(lines, out, written)
    _manifest_reads(lines, out, written, with_samples=True)
    empty = write_pod5(out / "empty.pod5", [], seed=32)
    _manifest_pod5(lines, out, empty)
    no_reads = write_pod5(out / "no_reads_table.pod5", random_reads(2, seed=33), seed=33,
                          table_order=("signal", "run_info"))
    _manifest_pod5(lines, out, no_reads)
    bad = _write_pod5(out / "bad_ident.pod5", random_reads(2, seed=34), seed=34, file_identifier="not-a-uuid")
    lines.append(f"pod5 bad_ident.pod5 not-a-uuid {bad.path.stat().st_size} 2")


def scenario_spread(out: Path, lines: list) -> None:
    """One file of 40 reads of 6,000-9,000 samples, each a few pages of VBZ frames: every fourth
    read lies far enough from the next that reading it needs pages of its own."""
    written = write_pod5(out / "spread.pod5", random_reads(40, seed=41, min_len=6_000, max_len=9_000),
                         batch_rows=10, seed=41)
    _manifest_pod5(lines, out, written)
    _manifest_reads(lines, out, written, with_samples=True)


def scenario_duplicates(out: Path, lines: list) -> None:
    """Two files holding the same 30 read identifiers with different signals, calibrations and
    signal-row layouts: 1.pod5 in one signal row per read, 2.pod5 with each read split over
    scattered rows. A reader must take each read's rows from the file it found them in."""
    first = random_reads(30, seed=41)
    second = random_reads(30, seed=42)
    for a, b in zip(first, second):
        b.read_id = a.read_id
    for rel, reads, kwargs in (("1.pod5", first, {}),
                               ("2.pod5", second[::-1], {"signal_chunk": 40, "shuffle_signal_rows": True,
                                                          "batch_rows": 8})):
        written = write_pod5(out / rel, reads, seed=len(rel) + len(kwargs), **kwargs)
        _manifest_pod5(lines, out, written)
        _manifest_reads(lines, out, written, with_samples=True)


SCENARIOS = {"sidecars": scenario_sidecars, "tree": scenario_tree, "small": scenario_small,
             "duplicates": scenario_duplicates, "spread": scenario_spread}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write .p5s sidecar test scenarios.")
    sub = parser.add_subparsers(dest="command", required=True)
    sc = sub.add_parser("scenario", help="write a named scenario and its manifest")
    sc.add_argument("name", choices=sorted(SCENARIOS))
    sc.add_argument("out")
    sub.add_parser("scenarios", help="list the scenario names")
    args = parser.parse_args(argv)
    if args.command == "scenarios":
        print("\n".join(sorted(SCENARIOS)))
        return 0
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    lines: list = []
    SCENARIOS[args.name](out, lines)
    (out / "manifest.txt").write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
