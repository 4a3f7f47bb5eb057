"""The cost of signal-map refinement: extraction with refine_signal_map=True against the same call
without it, on the same reads (~20,000 samples each), and the banded aligner's rate in segment
candidates per second (measured by the C++ program bench_dp when it has been built)."""
import nerit_core as nc
import synthetic_reads as sr
from bench_extraction import SETTINGS, dataset
from harness import best_time


def main():
    root, reads = dataset()
    reads = reads[:256]
    table = nc.KmerLevels(sr.kmer_table(5, 7))
    kw = {**sr.extraction_inputs(reads), **SETTINGS, "kmer_table": table, "kmer_len": 5}
    plain = best_time(lambda: nc.extract_inference_chunks(str(root), **kw, refine_signal_map=False), repeat=3)
    refined = best_time(lambda: nc.extract_inference_chunks(str(root), **kw, refine_signal_map=True), repeat=3)
    print(f"{'extraction, ' + str(len(reads)) + ' reads':<44} with refinement {refined:.2f} s, without "
          f"{plain:.3f} s: ratio {refined / plain:.2f}× ({(refined - plain) / len(reads) * 1e3:.2f} ms "
          f"of refinement per read)")

    from run import run_program

    run_program("bench_dp")


if __name__ == "__main__":
    main()
