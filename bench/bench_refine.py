"""The cost of signal-map refinement: extract_inference_chunks with refine_signal_map=True against
the same call without it, on the same 512 reads (~20,000 samples, 10 motif positions each) with
the default settings (contexts 150/250, kmer_context 2, signal_len 400, features on, reversal
on) and a k=5 level table. Both calls are timed alike in this process by the harness: a
warm-up call each, then interleaved rounds; the figures are the medians. Then the banded
aligner's own rate against plain loops over the same cells, from the C++ program bench_dp."""
import nerit_core as nc
import synthetic_reads as sr
from datasets import synthetic_dir
from harness import interleaved

N_READS = 512
ROUNDS = 7
GOAL = 24.0  # refined / plain at most
DEFAULTS = dict(signal_context_left=150, signal_context_right=250, kmer_context=2, signal_len=400,
                compute_features=True)


def main():
    root, reads = synthetic_dir(N_READS, min_samples=16_000, max_samples=24_000)
    table = nc.KmerLevels(sr.kmer_table(5, 7))
    kw = {**sr.extraction_inputs(reads), **DEFAULTS, "kmer_table": table, "kmer_len": 5}

    def plain():
        return nc.extract_inference_chunks(str(root), **kw, refine_signal_map=False)

    def refined():
        return nc.extract_inference_chunks(str(root), **kw, refine_signal_map=True)

    # The refinement must run and move maps, or the figure would time nothing.
    a, b = plain(), refined()
    assert len(a) == len(b) > 0
    moved = sum(not (x[0] == y[0]).all() for x, y in zip(a, b))
    assert moved > len(a) // 10, f"refinement changed only {moved} of {len(a)} chunks"

    t = interleaved({"plain": plain, "refined": refined}, rounds=ROUNDS)
    t_plain, t_refined = t["plain"], t["refined"]
    ratio = t_refined / t_plain
    per_read = (t_refined - t_plain) / len(reads) * 1e3
    verdict = "met" if ratio <= GOAL else "NOT met"
    print(f"{'extraction with refinement, ' + str(len(reads)) + ' reads':<44} with {t_refined * 1e3:.1f} ms, "
          f"without {t_plain * 1e3:.1f} ms (medians of {ROUNDS}): ratio {ratio:.2f}× "
          f"(goal ≤ {GOAL:g}×: {verdict}); refinement {per_read:.3f} ms per read (wall, all cores)", flush=True)

    from run import run_program

    run_program("bench_dp")


if __name__ == "__main__":
    main()
