"""nerit_core feeding a PyTorch training loop: an IterableDataset of model-ready chunk batches.

ReadChunks splits its reads first by distributed rank, then by DataLoader worker, so that every
read is cut by exactly one process. Each process takes its reads in groups of --reads-per-call:
one nerit_core.extract_chunk_batch call reads a group's signal and cuts its chunks straight into
a few stacked arrays, on a prefetch thread (the call releases the interpreter lock and spreads
the reads over the module's worker pool) while the loop trains on the previous group's chunks.
Batches of --batch-size are slices of those arrays handed over as tensors by torch.from_numpy,
without a copy; only a batch that straddles two calls is joined from their rows. A batch names
each chunk's read by its index in the dataset's read list (ReadChunks.read_ids gives the ids),
so with --workers N each batch crosses from its worker process as a few arrays.

By default everything runs in the training process (--workers 0): the module's pool already
uses every core. --workers N starts N DataLoader processes, each cutting its own shard the same
way.

Two read orders. By default each process takes its reads in the order they are listed, the order
of the reads table or BAM file, which need not follow the files (the synthetic dataset's list
takes its files in turn): as far as the disk is concerned a random order, each read a seek of
its own. With --shuffle-buffer N it reads them in the order they are stored (file by file, each
front to back, as the reads table's pod5_file and file_position columns or the synthetic
dataset's layout say; without those, in the listed order) and mixes the chunks through a buffer
of N: once N chunks are held, each new chunk takes the place of one drawn at random, which is
emitted. A run larger than the page cache then reads its files at streaming speed instead of
seeking for every read. The mixing is local: no chunk leaves more than N places ahead of its
turn, and most leave within a few N after it, so the buffer should hold the chunks of many reads.
The draws are seeded (--seed, the rank, the worker and the epoch), so a run repeats.

Without --pod5-dir the demo's synthetic dataset is used (written once into a cache directory);
with it, --reads-table names the Parquet reads table of that directory (see example_data.py), or
--bam the basecaller's BAM file of its reads (see bam_reads.py; with --reference, chunks are
anchored on the reference the reads were aligned to). BAM records are checked against themselves
as bam_reads.py lists; the checks against each POD5 read (present, ns within its samples) read
the signal a second time and are bam_to_chunks.py's, not this loader's.

Workers may be started by fork, forkserver or spawn (--start-method): the dataset pickles,
k-mer table included, and each worker opens the POD5 files itself. Python 3.12 and later warn
at a fork once the parent has used nerit_core, whose worker pool is threads (a DeprecationWarning,
shown under pytest or -W default); the module is fork-safe, and forkserver or spawn fork nothing
from the threaded process.

    python examples/torch_loader.py --max-batches 5
    python examples/torch_loader.py --workers 2 --max-batches 5 --start-method spawn
    python examples/torch_loader.py --pod5-dir pod5/ --bam calls.bam --reference ref.fa
    GLOO_SOCKET_IFNAME=lo torchrun --standalone --nproc_per_node=2 examples/torch_loader.py --workers 1
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import torch
import torch.distributed as dist
from torch.utils.data import DataLoader, IterableDataset, get_worker_info

sys.path.insert(0, str(Path(__file__).resolve().parent))

import nerit_core as nc  # noqa: E402
from example_data import (Location, default_cache, extraction_inputs, kmer_table,  # noqa: E402
                          read_reads_table, synthetic_dataset, synthetic_locations, table_locations)

Batch = dict[str, torch.Tensor]
# What a DataLoader worker process hands over: the same fields as NumPy arrays, pickled through the
# worker's pipe as a few byte strings; as_tensors makes them a Batch in the training process.
WorkerBatch = dict[str, np.ndarray]
# One call's stacked fields, or a batch of their rows: signal, encoding, features (when there are
# feature channels), position and read_index (the read's index in the dataset's read list).
Arrays = dict[str, np.ndarray]
T = TypeVar("T")


class ReadChunks(IterableDataset[Batch]):
    """Chunk batches of the given reads: dicts of tensors "signal" (N, C, signal_len),
    "encoding" (N, rows, width) and "features" (N, F, E) float32 (no "features" without feature
    channels), "position" (N,) int64 and "read_index" (N,) int64, each chunk's read as its index
    in `reads` (read_ids turns a batch's into read ids).

    `settings` are the keyword arguments of nerit_core.extract_chunk_batch, a KmerLevels table
    included: the dataset pickles, table and all, for workers started by fork, forkserver or
    spawn alike, and each process opens the POD5 files afresh, since open files and caches belong
    to the process. Rank and world size are taken when the dataset is made (from
    torch.distributed when it is initialised), before any worker starts.

    With `shuffle_buffer` N > 0 the reads are taken in storage order (sorted by `locations`, one
    (file, position) per read, when given; else as listed) and the chunks are mixed through a
    buffer of N chunks, drawn from a generator seeded by (`seed`, epoch, rank, worker): call
    `set_epoch` before each epoch for a new order; each batch is then gathered from the chunks
    the buffer emits. With N = 0 reads and chunks come as listed.
    """

    def __init__(self, pod5_dir: str | os.PathLike[str], reads: Sequence[Any], *, batch_size: int = 256,
                 reads_per_call: int = 64, rank: int | None = None, world_size: int | None = None,
                 shuffle_buffer: int = 0, locations: Sequence[Location] | None = None, seed: int = 0,
                 **settings: Any) -> None:
        super().__init__()
        if shuffle_buffer < 0:
            raise ValueError("shuffle_buffer must be 0 (no buffer) or more")
        if locations is not None and len(locations) != len(reads):
            raise ValueError("one location per read")
        distributed = dist.is_available() and dist.is_initialized()
        self.pod5_dir = os.fspath(pod5_dir)
        self.reads = list(reads)
        if shuffle_buffer and locations is not None:
            # Sorted before sharding: each shard is then in storage order too, and the shards of
            # all workers advance through the same stretch of each file together.
            order = sorted(range(len(self.reads)), key=lambda i: locations[i])
            self.reads = [self.reads[i] for i in order]
        self.batch_size = batch_size
        self.reads_per_call = reads_per_call
        self.rank = rank if rank is not None else dist.get_rank() if distributed else 0
        self.world_size = world_size if world_size is not None else dist.get_world_size() if distributed else 1
        self.shuffle_buffer = shuffle_buffer
        self.seed = seed
        self.epoch = 0
        self.settings = settings

    def set_epoch(self, epoch: int) -> None:
        """A new chunk order for each epoch, the same one again for the same epoch."""
        self.epoch = epoch

    def read_ids(self, batch: Batch) -> list[str]:
        """The read id of each chunk of a batch."""
        return [self.reads[i].read_id for i in batch["read_index"].tolist()]

    def _worker(self) -> tuple[int, int]:
        info = get_worker_info()
        return (info.id, info.num_workers) if info is not None else (0, 1)

    def _shard_indices(self) -> range:
        worker, workers = self._worker()
        return range(len(self.reads))[self.rank * workers + worker::self.world_size * workers]

    def shard(self) -> list[Any]:
        """The reads of this rank and worker: shards are disjoint and together hold every read."""
        return [self.reads[i] for i in self._shard_indices()]

    def __iter__(self) -> Iterator[Batch]:
        calls = self._calls(self._shard_indices())
        if not self.shuffle_buffer:
            for arrays in batches_of(calls, self.batch_size):
                yield handed_over(arrays)
            return
        rng = np.random.default_rng([self.seed, self.epoch, self.rank, self._worker()[0]])
        rows = ((arrays, i) for arrays in calls for i in range(len(arrays["position"])))
        pending: list[tuple[Arrays, int]] = []
        for row in shuffled(rows, self.shuffle_buffer, rng):
            pending.append(row)
            if len(pending) == self.batch_size:
                yield handed_over(collate(pending))
                pending = []
        if pending:
            yield handed_over(collate(pending))

    def _calls(self, indices: Sequence[int]) -> Iterator[Arrays]:
        """The stacked chunks of `indices`' reads, one extract_chunk_batch call per group of
        reads_per_call, each call made on a prefetch thread while the previous one is consumed."""
        groups = [indices[i:i + self.reads_per_call] for i in range(0, len(indices), self.reads_per_call)]
        if not groups:
            return

        def cut(group: Sequence[int]) -> Arrays:
            got = nc.extract_chunk_batch(self.pod5_dir, **extraction_inputs([self.reads[i] for i in group]),
                                         **self.settings)
            arrays: Arrays = {"signal": got["signal"], "encoding": got["encoding"]}
            if "features" in got:
                arrays["features"] = got["features"]
            arrays["position"] = got["position"]
            arrays["read_index"] = np.asarray(group, np.int64)[got["read_index"]]
            return arrays

        with ThreadPoolExecutor(max_workers=1) as prefetch:
            upcoming = prefetch.submit(cut, groups[0])
            for i in range(len(groups)):
                arrays = upcoming.result()
                if i + 1 < len(groups):
                    upcoming = prefetch.submit(cut, groups[i + 1])  # cut while this one is used
                yield arrays


def batches_of(calls: Iterable[Arrays], size: int) -> Iterator[Arrays]:
    """The rows of the calls' arrays, in order, in batches of `size` (the last one shorter): a
    batch inside one call is a slice of its arrays (no copy), one across calls joins their rows."""
    parts: list[Arrays] = []
    held = 0
    for arrays in calls:
        n = len(arrays["position"])
        start = 0
        while start < n:
            take = min(size - held, n - start)
            part = {k: v[start:start + take] for k, v in arrays.items()}
            start += take
            if held == 0 and take == size:
                yield part
                continue
            parts.append(part)
            held += take
            if held == size:
                yield joined(parts)
                parts, held = [], 0
    if held:
        yield joined(parts)


def joined(parts: list[Arrays]) -> Arrays:
    if len(parts) == 1:
        return parts[0]
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def shuffled(items: Iterable[T], size: int, rng: np.random.Generator) -> Iterator[T]:
    """Every item once, mixed through a buffer of `size`: the buffer fills first, then each new
    item replaces one drawn at random, which is emitted; what is left is emitted shuffled."""
    buffer: list[T] = []
    for item in items:
        if len(buffer) < size:
            buffer.append(item)
            continue
        j = int(rng.integers(size))
        yield buffer[j]
        buffer[j] = item
    rng.shuffle(buffer)
    yield from buffer


def collate(rows: list[tuple[Arrays, int]]) -> Arrays:
    """One batch of rows of several calls: each field gathered once into a new array."""
    return {k: np.stack([arrays[k][i] for arrays, i in rows]) for k in rows[0][0]}


def handed_over(arrays: Arrays) -> Any:
    """A batch as the process that made it hands it on: tensors sharing the arrays' memory in the
    training process; the arrays themselves in a DataLoader worker. Torch would move every tensor
    of every batch into a shared-memory segment of its own and send its descriptor; a few arrays
    pickled through the worker's pipe cost about half as much per chunk (in our runs, two workers
    delivered 91,000 chunks/s this way against 47,000 as tensors)."""
    if get_worker_info() is not None:
        return arrays
    return {k: torch.from_numpy(v) for k, v in arrays.items()}


def keep_arrays(batch: Any) -> Any:
    """The DataLoader's collate_fn: a worker's batch crosses as it is (no conversion in the worker)."""
    return batch


def as_tensors(batch: Batch | WorkerBatch) -> Batch:
    """A batch from the DataLoader as tensors: a worker's arrays become tensors over the unpickled
    arrays' memory, without a copy; tensors pass through."""
    return {k: torch.from_numpy(v) if isinstance(v, np.ndarray) else v for k, v in batch.items()}


def share_cores(worker_id: int) -> None:
    """DataLoader workers split the cores: each worker's calls run on its share of them, so that
    N workers do not run N pools of one thread per core. The module sizes a process's pool at its
    first call, from NERIT_NUM_THREADS when that is set (a value the user set is kept)."""
    info = get_worker_info()
    if info is not None and "NERIT_NUM_THREADS" not in os.environ:
        os.environ["NERIT_NUM_THREADS"] = str(max(1, len(os.sched_getaffinity(0)) // info.num_workers))


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pod5-dir", type=Path, help="POD5 file or directory (default: the demo's synthetic dataset)")
    p.add_argument("--reads-table", type=Path, help="Parquet reads table of --pod5-dir (default: its reads.parquet)")
    p.add_argument("--bam", type=Path, help="the basecaller's BAM file of --pod5-dir's reads, instead of a reads table")
    p.add_argument("--reference", type=Path, help="with --bam: the FASTA the reads were aligned to; anchor on it")
    p.add_argument("--motif", default="CG", help="with --bam: chunks are centred on every occurrence")
    p.add_argument("--workers", type=int, default=0,
                   help="DataLoader worker processes (default 0: batches are cut in this process)")
    p.add_argument("--start-method", choices=["fork", "forkserver", "spawn"],
                   help="how workers start (default: the platform's)")
    p.add_argument("--max-batches", type=int, help="stop after this many batches per rank")
    p.add_argument("--batch-size", type=int, default=256, help="chunks per batch")
    p.add_argument("--reads-per-call", type=int, default=64, help="reads read and cut per native call")
    p.add_argument("--reads", type=int, default=3000, help="number of synthetic reads")
    p.add_argument("--files", type=int, default=6, help="POD5 files of the synthetic dataset")
    p.add_argument("--shuffle-buffer", type=int, default=0, metavar="N",
                   help="read in storage order and mix chunks through a buffer of N (0: reads as listed)")
    p.add_argument("--seed", type=int, default=2026, help="of the synthetic reads and the shuffle buffer")
    p.add_argument("--save-keys", type=Path,
                   help="write each rank's (read id, position) pairs to this path plus .rank<N>.json")
    args = p.parse_args(argv)
    if args.bam is not None and args.pod5_dir is None:
        p.error("--bam needs --pod5-dir, the POD5 files of its reads")
    if args.shuffle_buffer < 0:
        p.error("--shuffle-buffer takes 0 or more chunks")

    if "RANK" in os.environ and "WORLD_SIZE" in os.environ:  # started by torchrun
        dist.init_process_group("gloo")
    rank = dist.get_rank() if dist.is_initialized() else 0

    table = None
    locations: list[Location] | None = None  # None: the listed order is taken as storage order
    if args.pod5_dir is None:
        root = default_cache()
        if rank == 0:
            root.mkdir(parents=True, exist_ok=True)
            reads = synthetic_dataset(root, args.reads, args.files, args.seed)
        if dist.is_initialized():
            dist.barrier()  # rank 0 writes the dataset once; the others wait for it
        if rank != 0:
            reads = synthetic_dataset(root, args.reads, args.files, args.seed)
        table = kmer_table(args.seed)
        locations = synthetic_locations(len(reads), args.files)
    elif args.bam is not None:
        from bam_reads import BamReads  # pysam is needed for BAM input only

        root = args.pod5_dir
        bam = BamReads(args.bam, motif=args.motif, reference=args.reference)
        reads = list(bam)
        if bam.skipped and rank == 0:
            print("BAM records skipped: " + ", ".join(f"{n} {why}" for why, n in sorted(bam.skipped.items())))
    else:
        root = args.pod5_dir
        basecalls = read_reads_table(args.reads_table or root / "reads.parquet")
        locations = table_locations(basecalls)
        reads = basecalls

    settings: dict[str, Any] = dict(signal_context_left=150, signal_context_right=250, kmer_context=2,
                                    signal_len=400, compute_features=True, reverse_signal=False)
    if table is not None:
        settings.update(kmer_table=nc.KmerLevels(table), kmer_len=5)
    if args.bam is not None and args.reference is not None:
        settings.update(anchor="reference")
    dataset = ReadChunks(root, reads, batch_size=args.batch_size, reads_per_call=args.reads_per_call,
                         shuffle_buffer=args.shuffle_buffer, locations=locations, seed=args.seed,
                         **settings)
    # The dataset batches; persistent workers would keep their caches across epochs.
    loader = DataLoader(dataset, batch_size=None, num_workers=args.workers,
                        multiprocessing_context=args.start_method if args.workers > 0 else None,
                        worker_init_fn=share_cores if args.workers > 0 else None, collate_fn=keep_arrays)

    bar = None
    if rank == 0 and sys.stderr.isatty():
        from tqdm import tqdm
        bar = tqdm(unit=" chunks", desc="loading")
    n_chunks, n_batches, shapes = 0, 0, ""
    keys: list[tuple[str, int]] = []
    t0 = time.perf_counter()
    for batch in map(as_tensors, loader):
        # A training step would go here: model(batch["signal"], batch["encoding"], ...).
        n = len(batch["position"])
        n_chunks += n
        n_batches += 1
        if not shapes:
            shapes = ", ".join(f"{k} {tuple(v.shape)}" for k, v in batch.items() if isinstance(v, torch.Tensor))
        if args.save_keys:
            keys += zip(dataset.read_ids(batch), batch["position"].tolist())
        if bar is not None:
            bar.update(n)
        if args.max_batches is not None and n_batches >= args.max_batches:
            break
    elapsed = time.perf_counter() - t0
    if bar is not None:
        bar.close()
    if args.save_keys:
        Path(f"{args.save_keys}.rank{rank}.json").write_text(json.dumps(keys))

    total = torch.tensor([n_chunks, n_batches], dtype=torch.int64)
    if dist.is_initialized():
        dist.all_reduce(total)
    if rank == 0:
        world = dist.get_world_size() if dist.is_initialized() else 1
        print(f"POD5 source   {root} ({len(reads)} reads)")
        started = f", started by {args.start_method}" if args.start_method and args.workers else ""
        print(f"processes     {world} rank(s) x {args.workers} DataLoader worker(s){started}")
        print(f"batch shapes  {shapes or 'no batches'}")
        print(f"chunks        {int(total[0])} in {int(total[1])} batches")
        print(f"throughput    {int(total[0]) / elapsed:,.0f} chunks/s ({elapsed:.2f} s on rank 0)")
    if dist.is_initialized():
        dist.destroy_process_group()
    return 0


if __name__ == "__main__":
    sys.exit(main())
