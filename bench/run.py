#!/usr/bin/env python3
"""Converting a large data file against rewriting it in place with cat and a rename.

Builds the release program, makes a format 1.0 file of 300,000 records (106.5 MB) in a tmpfs folder,
and times pairs of runs pinned to one CPU: the converter on the file, and `cat quodrel.doc > copy`
on the same file followed by a rename of copy over quodrel.doc, done by this script inside the
timed span, so that the baseline starts one process as the converter does. Prints the median ratio
of the pairs and its spread, and the converter's peak resident memory on the large file and on a
3-record one. A benchmark, not a test: nothing here passes or fails.

    python3 bench/run.py [--pairs N] [--records N] [--folder DIR] [--cpu N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPY = ["cat", "quodrel.doc"]  # into "copy", which is then renamed over quodrel.doc


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quodconv", "make_datafile"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quodconv"), os.path.join(build_dir, "make_datafile")


def timed(command, folder, original, cpu, into_copy=False):
    """Seconds that `command` takes in `folder`, on a fresh copy of `original` as quodrel.doc. With
    `into_copy`, its output goes to the file "copy", which is then renamed over quodrel.doc, all
    inside the timed span. No shell: taskset starts the command itself, for both alike."""
    data = os.path.join(folder, "quodrel.doc")
    copy = os.path.join(folder, "copy")
    shutil.copyfile(original, data)
    start = time.perf_counter()
    with open(copy if into_copy else os.devnull, "wb") as output:
        subprocess.run(["taskset", "-c", str(cpu)] + command, cwd=folder, check=True, stdout=output)
    if into_copy:
        os.rename(copy, data)
    return time.perf_counter() - start


def peak_memory_kib(quodconv, folder, original):
    shutil.copyfile(original, os.path.join(folder, "quodrel.doc"))
    result = subprocess.run(["/usr/bin/time", "-f", "%M", quodconv], cwd=folder, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--records", type=int, default=300_000)
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go; a tmpfs by default")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    args = parser.parse_args()

    quodconv, make_datafile = build(os.path.join(ROOT, "build-bench"))
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="quodconv-bench-") as folder:
        large = os.path.join(folder, "large.doc")
        small = os.path.join(folder, "small.doc")
        subprocess.run([make_datafile, large, str(args.records)], check=True)
        subprocess.run([make_datafile, small, "3"], check=True)
        work = os.path.join(folder, "work")
        os.mkdir(work)

        convert = [quodconv]
        timed(convert, work, large, args.cpu)  # warm the caches once, unmeasured
        ratios, converter_times, copy_times = [], [], []
        for pair in range(args.pairs):
            # Alternate which goes first, so that neither always runs on a warmer machine.
            if pair % 2 == 0:
                converter = timed(convert, work, large, args.cpu)
                copy = timed(COPY, work, large, args.cpu, into_copy=True)
            else:
                copy = timed(COPY, work, large, args.cpu, into_copy=True)
                converter = timed(convert, work, large, args.cpu)
            converter_times.append(converter)
            copy_times.append(copy)
            ratios.append(converter / copy)

        peak_large = peak_memory_kib(quodconv, work, large)
        peak_small = peak_memory_kib(quodconv, work, small)

    quartiles = statistics.quantiles(ratios, n=4)
    size_mb = args.records * 355 / 1e6
    print(f"file: {args.records} records, {size_mb:.1f} MB, in {args.folder}; CPU {args.cpu}")
    print(f"pairs: {args.pairs}")
    print(f"converter: median {statistics.median(converter_times) * 1e3:.1f} ms")
    print(f"cat and rename: median {statistics.median(copy_times) * 1e3:.1f} ms")
    print(f"ratio: median {statistics.median(ratios):.3f}, quartiles {quartiles[0]:.3f} to "
          f"{quartiles[2]:.3f}, range {min(ratios):.3f} to {max(ratios):.3f}")
    print(f"peak resident memory: {peak_large} KiB at {args.records} records, {peak_small} KiB at "
          f"3 records, difference {peak_large - peak_small} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
