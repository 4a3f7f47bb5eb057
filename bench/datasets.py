"""Benchmark datasets, written once and cached outside the source tree."""
from __future__ import annotations

import json
import os
import uuid
from pathlib import Path

import numpy as np

import synthetic_reads as sr
from pod5_writer import Read, write_pod5


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    d = Path(base) / "nerit_core" / "bench"
    d.mkdir(parents=True, exist_ok=True)
    return d


def _stamped(path: Path, recipe: dict, write) -> None:
    stamp = path.with_name(path.name + ".json")
    if path.exists() and stamp.exists() and json.loads(stamp.read_text()).get("recipe") == recipe:
        return
    print(f"  (writing {path.name} once: {recipe})", flush=True)
    tmp = path.with_name(path.name + ".tmp")
    info = write(tmp)
    tmp.replace(path)
    stamp.write_text(json.dumps({"recipe": recipe, **info}))


def random_walk_file(n_reads: int = 20_000, samples: int = 20_000, seed: int = 1, name: str = "walk"):
    """One VBZ file of random-walk reads (small steps, as real signal). Returns (path, ids, info).
    Files of another `name` are copies of their own (same reads, another inode)."""
    path = cache_dir() / f"{name}_{n_reads}x{samples}.pod5"
    recipe = {"n": n_reads, "samples": samples, "seed": seed, "v": 1}

    def write(tmp):
        rng = np.random.default_rng(seed)
        reads = []
        for _ in range(n_reads):
            n = int(rng.integers(samples * 3 // 4, samples * 5 // 4))
            walk = np.cumsum(rng.integers(-6, 7, size=n)) + 500
            reads.append(Read(signal=walk.astype(np.int16), read_id=uuid.UUID(bytes=rng.bytes(16), version=4)))
        w = write_pod5(tmp, reads, batch_rows=1000, signal_batch_rows=1000, signal_chunk=102_400)
        return {"ids": [str(r.read_id) for r in reads], "embedded": {str(k): v for k, v in w.embedded.items()}}

    _stamped(path, recipe, write)
    info = json.loads(path.with_name(path.name + ".json").read_text())
    return path, info["ids"], {int(k): tuple(v) for k, v in info["embedded"].items()}


def synthetic_dir(n_reads: int, *, min_samples: int, max_samples: int, seed: int = 7, files: int = 2):
    """Realistic synthetic reads (k-mer levels, matching move tables) in a POD5 directory."""
    root = cache_dir() / f"synthetic_{n_reads}_{min_samples}_{max_samples}_{seed}"
    reads = sr.synthetic_reads(n_reads, seed=seed, k=5, min_samples=min_samples, max_samples=max_samples)
    stamp = root / "complete.json"
    recipe = {"n": n_reads, "min": min_samples, "max": max_samples, "seed": seed, "files": files, "v": 1}
    if not (stamp.exists() and json.loads(stamp.read_text()) == recipe):
        print(f"  (writing {root.name} once)", flush=True)
        root.mkdir(parents=True, exist_ok=True)
        for old in root.rglob("*.pod5"):
            old.unlink()
        sr.write_reads(root, reads, files=files)
        stamp.write_text(json.dumps(recipe))
    return root, reads


def many_files_dataset(n_files: int = 1_200, reads_per_file: int = 100, samples: int = 1_000):
    """The same reads twice: a directory of n_files files of reads_per_file reads each, and one
    file holding them all. Returns (directory, single file, ids)."""
    root = cache_dir() / f"many_{n_files}x{reads_per_file}x{samples}"
    directory, single = root / "files", root / "all.pod5"
    stamp = root / "complete.json"
    recipe = {"files": n_files, "reads": reads_per_file, "samples": samples, "v": 1}
    if not (stamp.exists() and json.loads(stamp.read_text())["recipe"] == recipe):
        print(f"  (writing {root.name} once)", flush=True)
        directory.mkdir(parents=True, exist_ok=True)
        everything = []
        for f in range(n_files):
            rng = np.random.default_rng(1000 + f)
            reads = [Read(signal=(np.cumsum(rng.integers(-6, 7, size=samples)) + 500).astype(np.int16),
                          read_id=uuid.UUID(bytes=rng.bytes(16), version=4)) for _ in range(reads_per_file)]
            write_pod5(directory / f"reads_{f:04d}.pod5", reads, batch_rows=1000, signal_batch_rows=1000,
                       signal_chunk=102_400)
            everything += reads
        tmp = single.with_name(single.name + ".tmp")
        write_pod5(tmp, everything, batch_rows=1000, signal_batch_rows=1000, signal_chunk=102_400)
        tmp.replace(single)
        stamp.write_text(json.dumps({"recipe": recipe, "ids": [str(r.read_id) for r in everything]}))
    return directory, single, json.loads(stamp.read_text())["ids"]


def _scale_file(args):
    path, seed, reads_per_file = args
    rng = np.random.default_rng(seed)
    reads = [Read(signal=(np.cumsum(rng.integers(-6, 7, size=int(n))) + 500).astype(np.int16),
                  read_id=uuid.UUID(bytes=rng.bytes(16), version=4))
             for n in rng.integers(100, 300, size=reads_per_file)]
    tmp = path.with_name(path.name + ".tmp")
    write_pod5(tmp, reads, batch_rows=1000, signal_batch_rows=1000, seed=seed)
    tmp.replace(path)
    return [str(r.read_id) for r in reads]


def scale_dirs(sizes=(100, 400), reads_per_file: int = 4_000):
    """Directories of many files of short reads, the shape of a real run: directory k holds the first
    sizes[k] files of the largest (hard links, so the smaller is the larger's prefix). Returns
    {files: (directory, ids of its reads)}."""
    root = cache_dir() / f"scale_{reads_per_file}"
    most = max(sizes)
    stamp = root / "complete.json"
    recipe = {"files": most, "reads": reads_per_file, "v": 1}
    if not (stamp.exists() and json.loads(stamp.read_text())["recipe"] == recipe):
        import concurrent.futures
        print(f"  (writing {most} files of {reads_per_file:,} reads once into {root})", flush=True)
        full = root / f"files_{most}"
        full.mkdir(parents=True, exist_ok=True)
        jobs = [(full / f"run_{f:05d}.pod5", 50_000 + f, reads_per_file) for f in range(most)]
        with concurrent.futures.ProcessPoolExecutor(os.cpu_count()) as pool:
            ids = list(pool.map(_scale_file, jobs, chunksize=4))
        stamp.write_text(json.dumps({"recipe": recipe, "ids": ids}))
    ids = json.loads(stamp.read_text())["ids"]
    out = {}
    for n in sizes:
        d = root / f"files_{n}"
        if n != most:
            d.mkdir(exist_ok=True)
            for f in range(n):
                link = d / f"run_{f:05d}.pod5"
                if not link.exists():
                    os.link(root / f"files_{most}" / link.name, link)
        out[n] = (d, [i for file_ids in ids[:n] for i in file_ids])
    return out
