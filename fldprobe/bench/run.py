#!/usr/bin/env python3
"""fldprobe against the hand-written loop: time and peak memory.

Builds fldprobe, the record generator, the hand-written loop (baseline.cpp)
and the measuring launcher in a build tree of their own, generates the inputs
once, checks with cmp that the two programs print byte-identical output, then
alternates them on the large input (a warm-up each, then --runs timed runs
each, output to /dev/null) and prints the medians and their ratio, and the
peak RSS of both programs on the small and the large input.

    fldprobe/bench/run.py [--records N] [--small N] [--runs N] [--cpu N]

Wall-clock and user+sys CPU time are both printed; on a busy machine the CPU
time is the steadier of the two, and --cpu pins every run to one processor.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def build(build_dir, build_type):
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
             f"-DCMAKE_BUILD_TYPE={build_type}", "-DRS_BUILD_TESTS=OFF"],
            check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "fldprobe_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    bench = build_dir / "fldprobe" / "bench"
    return (build_dir / "fldprobe" / "fldprobe", bench / "fldprobe_baseline",
            bench / "fldprobe_records_gen", bench / "fldprobe_measure")


def run_once(measure, program, input_path):
    """Runs program through the launcher with input_path on stdin and stdout
    to /dev/null.  Returns (wall seconds, user+sys seconds, peak RSS in KiB).
    The small launcher, not this interpreter, is the program's parent: a
    child's peak RSS includes its parent's size up to the exec."""
    with open(input_path, "rb") as stdin, open(os.devnull, "wb") as stdout:
        child = subprocess.run([str(measure), str(program)], stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE, text=True)
    if child.returncode != 0:
        sys.exit(f"{program.name} exited with status {child.returncode}: {child.stderr}")
    report = child.stderr.strip().splitlines()[-1].split()
    if len(report) != 4 or report[0] != "measure:":
        sys.exit(f"unexpected report from the launcher: {child.stderr}")
    return float(report[1]), float(report[2]), int(report[3])


def same_output(first, second, input_path):
    """cmp of the two programs' output on input_path, streamed."""
    command = "cmp <({} < {}) <({} < {})".format(
        shlex.quote(str(first)), shlex.quote(str(input_path)),
        shlex.quote(str(second)), shlex.quote(str(input_path)))
    return subprocess.run(["bash", "-c", command]).returncode == 0


def alternate(measure, programs, input_path, runs):
    """A warm-up of each program, then runs rounds of each in turn."""
    results = {name: [] for name in programs}
    for program in programs.values():
        run_once(measure, program, input_path)
    for _ in range(runs):
        for name, program in programs.items():
            results[name].append(run_once(measure, program, input_path))
    return results


def median(samples, index):
    return statistics.median(sample[index] for sample in samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000,
                        help="records in the timed input (default 1000000)")
    parser.add_argument("--small", type=int, default=10_000,
                        help="records in the small input, for peak RSS (default 10000)")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed runs of each program after the warm-up (default 7)")
    parser.add_argument("--cpu", type=int, help="pin every run to this processor")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "fldprobe-bench",
                        help="build tree (default build/fldprobe-bench)")
    parser.add_argument("--build-type", default="RelWithDebInfo",
                        help="CMAKE_BUILD_TYPE of a new build tree (default RelWithDebInfo)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    fldprobe, baseline, generator, measure = build(args.build_dir, args.build_type)
    programs = {"fldprobe": fldprobe, "baseline": baseline}
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="fldprobe-bench-", dir=scratch) as work:
        inputs = {}
        for count in (args.small, args.records):
            path = Path(work) / f"records-{count}.txt"
            with open(path, "wb") as out:
                subprocess.run([str(generator), str(count)], stdout=out, check=True)
            inputs[count] = path
        large = inputs[args.records]
        print(f"input: {args.records} records ({large.stat().st_size / 1e6:.1f} MB), "
              f"{args.small} records ({inputs[args.small].stat().st_size / 1e6:.2f} MB)")

        for count, path in inputs.items():
            if not same_output(fldprobe, baseline, path):
                sys.exit(f"fldprobe and the baseline print different output for {count} records")
        print("output: byte-identical (cmp) on both inputs")

        timed = alternate(measure, programs, large, args.runs)
        small = alternate(measure, programs, inputs[args.small], args.runs)

    print(f"\n{args.records} records, output to /dev/null, "
          f"{args.runs} runs each after a warm-up:")
    print(f"{'':10} {'wall s':>8} {'(min)':>8} {'cpu s':>8} {'(min)':>8}")
    for name, samples in timed.items():
        print(f"{name:10} {median(samples, 0):8.3f} {min(s[0] for s in samples):8.3f} "
              f"{median(samples, 1):8.3f} {min(s[1] for s in samples):8.3f}")
    wall_ratio = median(timed["fldprobe"], 0) / median(timed["baseline"], 0)
    cpu_ratio = median(timed["fldprobe"], 1) / median(timed["baseline"], 1)
    print(f"fldprobe / baseline, medians: {wall_ratio:.3f} wall, {cpu_ratio:.3f} cpu "
          "(target: at most 1.0)")

    print("\npeak RSS, KiB (median):")
    print(f"{'':10} {args.small:>10} {args.records:>10}")
    for name in programs:
        print(f"{name:10} {median(small[name], 2):>10.0f} {median(timed[name], 2):>10.0f}")
    growth = median(timed["fldprobe"], 2) - median(small["fldprobe"], 2)
    print(f"fldprobe from {args.small} to {args.records} records: {growth:+.0f} KiB "
          "(target: flat)")


if __name__ == "__main__":
    main()
