"""The PyTorch loader example as a training job uses it: DataLoader worker processes started by
fork (after the parent already used the module), forkserver or spawn, and two torchrun ranks that
split the reads between them."""
import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

import nerit_core as nc

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import example_data  # noqa: E402
import torch_loader  # noqa: E402

SETTINGS = dict(signal_context_left=60, signal_context_right=90, kmer_context=2, signal_len=150,
                compute_features=True, reverse_signal=False)


def by_key(chunks):
    """(read id, position) -> (signal, encoding, features), refusing duplicate keys."""
    keys = Counter((c[3], c[4]) for c in chunks)
    assert max(keys.values(), default=1) == 1, "a chunk was delivered twice"
    return {(c[3], c[4]): c[:3] for c in chunks}


def unbatch(ds, batches):
    """The batches' chunks as the list-returning entry points give them (signal flattened)."""
    out = []
    for b in batches:
        n = len(b["position"])
        feats = b["features"].numpy() if "features" in b else [None] * n
        out += zip(b["signal"].numpy().reshape(n, -1), b["encoding"].numpy(), feats, ds.read_ids(b),
                   b["position"].tolist())
    return out


@pytest.fixture(scope="module")
def refined(dataset):
    """Settings with a k-mer table and refinement (so that a table damaged on its way to a worker
    shows in the chunks), and the chunks of one direct call with them, by key."""
    import synthetic_reads as sr

    root, reads = dataset
    settings = dict(SETTINGS, kmer_table=nc.KmerLevels(sr.kmer_table(5, 11)), kmer_len=5,
                    refine_signal_map=True)
    # The parent uses the module (pool, caches, open files) before any worker starts.
    expected = by_key(nc.extract_inference_chunks(str(root), **example_data.extraction_inputs(reads), **settings))
    assert len(expected) > 200
    return settings, expected


@pytest.mark.parametrize("start_method", [None, "fork", "forkserver", "spawn"])
def test_worker_processes_yield_exactly_the_chunks_of_one_process(dataset, refined, start_method):
    root, reads = dataset
    settings, expected = refined
    ds = torch_loader.ReadChunks(Path(root), reads, batch_size=64, reads_per_call=8, **settings)
    workers = 0 if start_method is None else 2
    # As the script builds its loader: a worker's batches cross as arrays, made tensors here.
    batches = list(map(torch_loader.as_tensors,
                       DataLoader(ds, batch_size=None, num_workers=workers, multiprocessing_context=start_method,
                                  collate_fn=torch_loader.keep_arrays)))

    assert all(len(b["position"]) <= 64 for b in batches)
    assert all(b["signal"].dtype == torch.float32 and b["position"].dtype == torch.int64 for b in batches)
    assert all(b["read_index"].dtype == torch.int64 for b in batches)
    got = by_key(unbatch(ds, batches))
    assert got.keys() == expected.keys()
    for key, (signal, encoding, features) in got.items():
        want = expected[key]
        assert np.array_equal(signal, want[0]) and np.array_equal(encoding, want[1])
        assert np.array_equal(features, want[2])
    # Each worker batches its own shard: full batches except at most one per worker.
    assert sum(len(b["position"]) < 64 for b in batches) <= max(workers, 1)


def test_the_default_path_gives_a_direct_calls_arrays_in_batches(dataset, refined):
    root, reads = dataset
    settings, _ = refined
    direct = nc.extract_chunk_batch(str(root), **example_data.extraction_inputs(reads), **settings)
    ds = torch_loader.ReadChunks(Path(root), reads, batch_size=64, reads_per_call=7, **settings)
    batches = list(ds)
    assert [len(b["position"]) for b in batches[:-1]] == [64] * (len(batches) - 1)
    assert set(batches[0]) == {"signal", "encoding", "features", "position", "read_index"}
    for key in batches[0]:
        got = torch.cat([b[key] for b in batches]).numpy()
        want = direct[key].astype(np.int64) if key == "read_index" else direct[key]
        assert got.dtype == want.dtype and np.array_equal(got, want), key


# Calls of these many chunks, cut into batches of 4: the rows in order, every batch full but the
# last; a batch of one call's rows is a view of its arrays (call, first row, end), one across
# calls a copy (None).
BATCH_CASES = [
    ("one call", [10], [(0, 0, 4), (0, 4, 8), (0, 8, 10)]),
    ("straddling, empty call, exact call", [5, 3, 0, 4, 2], [(0, 0, 4), None, (3, 0, 4), (4, 0, 2)]),
    ("small calls", [1, 1, 1, 1, 1], [None, (4, 0, 1)]),
    ("nothing", [0, 0], []),
]


@pytest.mark.parametrize("sizes, views", [c[1:] for c in BATCH_CASES], ids=[c[0] for c in BATCH_CASES])
def test_batches_are_slices_of_the_calls_arrays_except_across_calls(sizes, views):
    first = np.cumsum([0, *sizes])
    calls = [{"signal": np.arange(a, b, dtype=np.float32)[:, None] * np.ones(3, np.float32),
              "position": np.arange(a, b, dtype=np.int64)} for a, b in zip(first, first[1:])]
    batches = list(torch_loader.batches_of(iter(calls), 4))
    assert [len(b["position"]) for b in batches] == [4] * (first[-1] // 4) + ([first[-1] % 4] if first[-1] % 4 else [])
    assert np.array_equal(np.concatenate([b["position"] for b in batches] or [np.zeros(0, np.int64)]),
                          np.arange(first[-1]))
    assert len(batches) == len(views)
    for batch, view in zip(batches, views):
        assert np.array_equal(batch["signal"][:, 0], batch["position"])
        for key in batch:
            if view is None:
                assert not any(np.shares_memory(batch[key], c[key]) for c in calls), key
            else:
                call, a, b = view
                assert batch[key].base is calls[call][key] and np.shares_memory(batch[key], calls[call][key][a:b])


@pytest.mark.parametrize("workers", [0, 1, 3])
def test_rank_and_worker_shards_are_disjoint_and_cover_every_read(workers, monkeypatch):
    reads = [example_data.Basecall(f"r{i}", "", 5, np.zeros(0, np.uint8), 0, 0, []) for i in range(23)]
    shards = []
    for rank in range(2):
        ds = torch_loader.ReadChunks("unused", reads, rank=rank, world_size=2)
        for worker in range(max(workers, 1)):
            info = SimpleNamespace(id=worker, num_workers=workers) if workers else None
            monkeypatch.setattr(torch_loader, "get_worker_info", lambda: info)
            shards.append([r.read_id for r in ds.shard()])
    flat = [r for s in shards for r in s]
    assert sorted(flat) == sorted(r.read_id for r in reads)
    assert max(map(len, shards)) - min(map(len, shards)) <= 1


def test_two_torchrun_ranks_read_disjoint_shards_that_cover_every_chunk(dataset, tmp_path):
    root, reads = dataset
    table = tmp_path / "reads.parquet"
    example_data.write_reads_table(table, reads)
    assert [r.read_id for r in example_data.read_reads_table(table)] == [r.read_id for r in reads]

    keys = tmp_path / "keys"
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo", OMP_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
         str(EXAMPLES / "torch_loader.py"), "--pod5-dir", str(root), "--reads-table", str(table),
         "--workers", "1", "--batch-size", "32", "--reads-per-call", "16", "--save-keys", str(keys)],
        env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    ranks = [[tuple(k) for k in json.loads(Path(f"{keys}.rank{r}.json").read_text())] for r in range(2)]
    assert ranks[0] and ranks[1]
    assert not set(ranks[0]) & set(ranks[1])
    assert {r for r, _ in ranks[0]}.isdisjoint({r for r, _ in ranks[1]})  # whole reads per rank

    expected = nc.extract_inference_chunks(
        str(root), **example_data.extraction_inputs(reads), signal_context_left=150, signal_context_right=250,
        kmer_context=2, signal_len=400, compute_features=True, reverse_signal=False)
    assert Counter(ranks[0] + ranks[1]) == Counter((c[3], c[4]) for c in expected)
    assert f"chunks        {len(expected)} in" in out.stdout


def chunk_keys(ds, batches):
    return [k for b in batches for k in zip(ds.read_ids(b), b["position"].tolist())]


@pytest.mark.parametrize("workers", [0, 2])
def test_the_shuffle_buffer_delivers_every_chunk_once_in_another_order_that_repeats(dataset, workers):
    root, reads = dataset
    stored = example_data.synthetic_locations(len(reads), 4)  # how the dataset fixture wrote them

    def keys(**order):
        ds = torch_loader.ReadChunks(Path(root), reads, batch_size=32, reads_per_call=8, **SETTINGS, **order)
        return chunk_keys(ds, DataLoader(ds, batch_size=None, num_workers=workers))

    listed = keys()
    buffered = keys(shuffle_buffer=40, locations=stored, seed=3)
    assert len(set(listed)) == len(listed) > 200
    assert Counter(buffered) == Counter(listed)
    assert buffered != listed
    assert keys(shuffle_buffer=40, locations=stored, seed=3) == buffered  # seeded: a run repeats
    assert keys(shuffle_buffer=40, locations=stored, seed=4) != buffered


@pytest.mark.parametrize("size", [1, 7, 100, 250])
def test_a_shuffle_buffer_emits_each_item_once_and_never_more_than_its_size_early(size):
    items = list(range(200))
    out = list(torch_loader.shuffled(iter(items), size, np.random.default_rng(size)))
    assert sorted(out) == items
    at = {item: i for i, item in enumerate(out)}
    # Item i arrives after i - size + 1 items have left: it cannot leave before them. So memory
    # stays at `size` items, and a buffer of one changes nothing.
    assert all(at[i] >= i - size + 1 for i in items)
    assert (out == items) == (size == 1)


def test_with_a_shuffle_buffer_each_worker_reads_its_files_front_to_back(monkeypatch):
    reads = [example_data.Basecall(f"r{i}", "", 5, np.zeros(0, np.uint8), 0, 0, []) for i in range(23)]
    stored = example_data.synthetic_locations(len(reads), 3)
    where = {r.read_id: loc for r, loc in zip(reads, stored)}
    ds = torch_loader.ReadChunks("unused", reads, shuffle_buffer=8, locations=stored, rank=0, world_size=1)
    seen = []
    for worker in range(2):
        monkeypatch.setattr(torch_loader, "get_worker_info", lambda: SimpleNamespace(id=worker, num_workers=2))
        shard = [where[r.read_id] for r in ds.shard()]
        assert shard == sorted(shard)
        seen += shard
    assert sorted(seen) == sorted(stored)


def test_the_script_reads_a_located_reads_table_through_the_buffer(dataset, tmp_path):
    root, reads = dataset
    stored = example_data.synthetic_locations(len(reads), 4)
    table = tmp_path / "reads.parquet"
    example_data.write_reads_table(table, reads, stored)
    assert example_data.table_locations(example_data.read_reads_table(table)) == stored

    keys = tmp_path / "keys"
    assert torch_loader.main(["--pod5-dir", str(root), "--reads-table", str(table), "--workers", "0",
                              "--shuffle-buffer", "64", "--save-keys", str(keys)]) == 0
    saved = [tuple(k) for k in json.loads(Path(f"{keys}.rank0.json").read_text())]
    expected = nc.extract_inference_chunks(
        str(root), **example_data.extraction_inputs(reads), signal_context_left=150, signal_context_right=250,
        kmer_context=2, signal_len=400, compute_features=True, reverse_signal=False)
    listed = [(c[3], c[4]) for c in expected]
    assert Counter(saved) == Counter(listed) and saved != listed
