"""The module's published surface and the argument conventions every entry point shares."""
import os
import subprocess
import sys

import numpy as np
import pytest

import nerit_core as nc

PUBLISHED = [
    "__version__",
    "encode_signal_kmer",
    "encode_signal_kmer_batch",
    "compute_signal_stats",
    "read_pod5_batch",
    "preload_pod5_signals",
    "PreloadedSignals",
    "KmerLevels",
    "extract_inference_chunks",
    "extract_chunks_from_preloaded",
    "_test_process_read",
    "_test_ref_to_signal",
    "extract_training_chunks",
    "extract_chunk_batch",
]


def test_version_and_all_in_published_order():
    assert nc.__version__ == "0.16.0"
    assert nc.__all__ == PUBLISHED
    for name in nc.__all__:
        assert hasattr(nc, name), name


@pytest.mark.parametrize(
    "func, signature",
    [
        (nc.compute_signal_stats, "(signal, seq_to_sig_map)"),
        (nc.encode_signal_kmer, "(sequence_ints, seq_to_sig_map, signal_len, kmer_before, kmer_after)"),
        (nc._test_ref_to_signal, "(query_to_sig, cigar_ops)"),
    ],
)
def test_text_signatures(func, signature):
    assert func.__text_signature__ == signature
    assert func.__doc__.strip()


def test_import_in_fresh_process_without_library_path():
    # The Arrow library is found through the module's RPATH, not the environment.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run(
        [sys.executable, "-c", "import nerit_core; print(nerit_core.__version__)"],
        env=env, capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "0.16.0"


def test_items_name_the_package_not_its_extension():
    # The extension is the package's private submodule: reprs, help() and pickles by reference
    # must name what users import.
    import pickle

    for name in ["compute_signal_stats", "read_pod5_batch", "extract_chunk_batch", "KmerLevels",
                 "PreloadedSignals"]:
        item = getattr(nc, name)
        assert item.__module__ == "nerit_core", name
        assert pickle.loads(pickle.dumps(item)) is item, name


def test_argument_matching_errors():
    sig = np.zeros(4, np.float32)
    m = np.array([0, 2, 4], np.int64)
    cases = [
        (lambda: nc.compute_signal_stats(sig), "missing required argument 'seq_to_sig_map'"),
        (lambda: nc.compute_signal_stats(sig, m, m), "at most 2"),
        (lambda: nc.compute_signal_stats(sig, m, bogus=1), "unexpected keyword argument 'bogus'"),
        (lambda: nc.compute_signal_stats(sig, signal=sig), "multiple values for argument 'signal'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError, match=text):
            call()
    # Keywords work in any order.
    a = nc.compute_signal_stats(seq_to_sig_map=m, signal=sig)
    b = nc.compute_signal_stats(sig, m)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_conversion_errors_name_the_parameter():
    m = np.array([0, 2], np.int64)
    with pytest.raises(TypeError, match=r"^argument 'signal': .*float32"):
        nc.compute_signal_stats(np.zeros(3, np.float64), m)
    with pytest.raises(TypeError, match=r"^argument 'seq_to_sig_map': .*1-dimensional"):
        nc.compute_signal_stats(np.zeros(3, np.float32), m.reshape(1, 2))
    with pytest.raises(TypeError, match=r"^argument 'raw_signal': a str cannot be extracted into a list"):
        nc._test_process_read("abc", b"\x01", 1, 0, 3)
    with pytest.raises(TypeError, match=r"^argument 'mv_array': a str cannot be extracted into a list"):
        nc._test_process_read([1, 2, 3], "x", 1, 0, 3)
    with pytest.raises(TypeError, match=r"^argument 'stride'"):
        nc._test_process_read([1, 2, 3], b"\x01", 1.5, 0, 3)
    with pytest.raises(TypeError, match=r"^argument 'reverse_signal'"):
        nc._test_process_read([1, 2, 3], b"\x01", 1, 0, 3, reverse_signal=None)


@pytest.mark.parametrize(
    "value, text",
    [(32768, "number too large to fit in target type"), (-32769, "number too small to fit in target type")],
)
def test_sixteen_bit_overflow_messages(value, text):
    with pytest.raises(OverflowError, match=text):
        nc._test_process_read([0, value], b"\x01\x01", 1, 0, 2)


def test_internal_failure_is_not_an_exception():
    sig = np.arange(10, dtype=np.float32)
    m = np.array([0, 5, 10], np.int64)
    with pytest.raises(BaseException) as info:
        nc.compute_signal_stats(sig[::2], m)
    err = info.value
    assert not isinstance(err, Exception)
    assert type(err).__bases__ == (BaseException,)
    assert str(err) == "signal must be contiguous"
    # The process keeps working afterwards.
    assert len(nc.compute_signal_stats(sig, m)[0]) == 2


def test_zero_size_arrays_pass_the_layout_check_in_any_layout():
    empty_view = np.zeros(6, np.float32)[6:][::2]
    out = nc.compute_signal_stats(empty_view, np.zeros(0, np.int64)[::3])
    assert [a.shape for a in out] == [(0,)] * 6
