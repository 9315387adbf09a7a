#!/usr/bin/env python3
"""Converting a large data file against copying it as carefully as the converter does.

Builds the release program, makes a format 1.0 file of 300,000 records (106.5 MB), and times
interleaved pairs of runs pinned to one CPU, in two places:

  tmpfs   (/dev/shm): the converter against `cat quodrel.doc > copy` and a rename of copy over
          quodrel.doc;
  disk    an ext4 image on the machine's disk behind a loop device with direct I/O, made and
          removed by this script (as root; --filesystems ext4,xfs,btrfs for one image of each
          that has its mkfs), or a folder of the disk that --disk names: the
          converter against the durable copy, cat into copy, fsync of copy, the rename and fsync
          of the folder, as the converter makes its new file durable.

Everything but the program's own runs is done by this script inside the timed span, and the
filesystem is synced before each run, outside it. Prints, for each place, the medians of both and
the median and quartiles of their ratio, and the converter's peak resident memory at 3 and at
300,000 records. A benchmark, not a test: nothing here passes or fails.

    python3 bench/run.py [--pairs N] [--records N] [--cpu N] [--disk DIR] [--places tmpfs,disk]
                         [--filesystems ext4,xfs,btrfs] [--program PATH]
"""

import argparse
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_MB = 512


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quodconv", "make_datafile"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quodconv"), os.path.join(build_dir, "make_datafile")


def sync_folder(folder):
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def prepare(folder, original):
    """A fresh quodrel.doc in `folder`, and the filesystem synced, outside the timed span."""
    data = os.path.join(folder, "quodrel.doc")
    shutil.copyfile(original, data)
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(folder, "copy"))
    os.sync()
    return data


def time_converter(quodconv, folder, original, cpu):
    prepare(folder, original)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", str(cpu), quodconv], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def time_copy(folder, original, cpu, durable):
    """cat into a copy and a rename over quodrel.doc; `durable` adds the fsync of the copy before
    the rename and of the folder after it. No shell: taskset starts cat, as it starts the
    converter."""
    data = prepare(folder, original)
    copy = os.path.join(folder, "copy")
    start = time.perf_counter()
    with open(copy, "wb") as output:
        subprocess.run(["taskset", "-c", str(cpu), "cat", "quodrel.doc"], cwd=folder, check=True,
                       stdout=output)
        if durable:
            os.fsync(output.fileno())
    os.rename(copy, data)
    if durable:
        sync_folder(folder)
    return time.perf_counter() - start


def peak_memory_kib(quodconv, folder, original):
    """Through GNU time, whose own child is forked from a small program: a child forked from this
    script would count the script's own memory as the program's."""
    prepare(folder, original)
    result = subprocess.run(["/usr/bin/time", "-f", "%M", quodconv], cwd=folder, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


# How each filesystem is made, quietly and at once in full.
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}


@contextlib.contextmanager
def filesystem_on_loop(place, kind):
    """A filesystem of `kind` on an image in `place`, behind a loop device with direct I/O."""
    image = os.path.join(place, kind + ".img")
    mount = os.path.join(place, "mnt-" + kind)
    os.mkdir(mount)
    with open(image, "wb") as file:
        file.truncate(IMAGE_MB << 20)
    subprocess.run(MKFS[kind] + [image], check=True)
    device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image], check=True,
                            capture_output=True, text=True).stdout.strip()
    try:
        subprocess.run(["mount", "-t", kind, device, mount], check=True)
        try:
            yield mount
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        subprocess.run(["losetup", "-d", device], check=True)


def measure(name, folder, quodconv, large, pairs, cpu, durable):
    work = os.path.join(folder, "work")
    os.mkdir(work)
    time_converter(quodconv, work, large, cpu)  # warms the caches once, unmeasured
    converter_times, copy_times, ratios = [], [], []
    for pair in range(pairs):
        # Alternately first, so that neither always runs on a warmer machine.
        if pair % 2 == 0:
            converter = time_converter(quodconv, work, large, cpu)
            copy = time_copy(work, large, cpu, durable)
        else:
            copy = time_copy(work, large, cpu, durable)
            converter = time_converter(quodconv, work, large, cpu)
        converter_times.append(converter)
        copy_times.append(copy)
        ratios.append(converter / copy)
    quartiles = statistics.quantiles(ratios, n=4)
    baseline = "the durable copy" if durable else "cat and rename"
    print(f"{name}: {folder}")
    print(f"  converter: median {statistics.median(converter_times) * 1e3:.1f} ms")
    print(f"  {baseline}: median {statistics.median(copy_times) * 1e3:.1f} ms")
    print(f"  ratio: median {statistics.median(ratios):.3f}, quartiles {quartiles[0]:.3f} to "
          f"{quartiles[2]:.3f}, range {min(ratios):.3f} to {max(ratios):.3f}", flush=True)
    shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--records", type=int, default=300_000)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--disk", help="a folder on the disk to use instead of an ext4 image")
    parser.add_argument("--places", default="tmpfs,disk")
    parser.add_argument("--filesystems", default="ext4",
                        help="the images to measure the disk on: ext4, xfs, btrfs")
    parser.add_argument("--program", help="measure this build of quodconv instead")
    args = parser.parse_args()
    places = args.places.split(",")

    quodconv, make_datafile = build(os.path.join(ROOT, "build-bench"))
    if args.program:
        quodconv = os.path.abspath(args.program)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None,
                                     prefix="quodconv-bench-") as files:
        large = os.path.join(files, "large.doc")
        small = os.path.join(files, "small.doc")
        subprocess.run([make_datafile, large, str(args.records)], check=True)
        subprocess.run([make_datafile, small, "3"], check=True)
        print(f"file: {args.records} records, {args.records * 355 / 1e6:.1f} MB; CPU {args.cpu}; "
              f"{args.pairs} pairs")

        if "tmpfs" in places:
            with tempfile.TemporaryDirectory(dir=files) as folder:
                measure("tmpfs", folder, quodconv, large, args.pairs, args.cpu, durable=False)
                if os.access("/usr/bin/time", os.X_OK):
                    memory = os.path.join(folder, "memory")
                    os.mkdir(memory)
                    peak_large = peak_memory_kib(quodconv, memory, large)
                    peak_small = peak_memory_kib(quodconv, memory, small)
                    print(f"  peak resident memory: {peak_large} KiB at {args.records} records, "
                          f"{peak_small} KiB at 3 records, difference {peak_large - peak_small} "
                          "KiB")
                else:
                    print("  peak resident memory: needs /usr/bin/time (package time)")

        if "disk" in places:
            if args.disk:
                with tempfile.TemporaryDirectory(dir=args.disk, prefix="quodconv-bench-") as d:
                    measure("disk", d, quodconv, large, args.pairs, args.cpu, durable=True)
            elif os.geteuid() == 0 and shutil.which("losetup"):
                for kind in args.filesystems.split(","):
                    if not shutil.which(MKFS[kind][0]):
                        print(f"{kind}: skipped; {MKFS[kind][0]} is not installed")
                        continue
                    with tempfile.TemporaryDirectory(dir=os.path.join(ROOT, "build-bench"),
                                                     prefix="disk-") as place:
                        with filesystem_on_loop(place, kind) as mount:
                            measure(f"{kind} behind a loop device with direct I/O", mount,
                                    quodconv, large, args.pairs, args.cpu, durable=True)
            else:
                print("disk: skipped; as root, or with --disk DIR, it measures on a disk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
