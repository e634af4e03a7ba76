"""A large risk raster of the town field: one process against a two-worker Dask cluster.

Builds the town of bench/queries.py (1,000 line strings over a 1000 x 1000
square, repulsion 625 x identity, quadtree with a minimum cell size of its own
choice) and its risk raster of N x N cells (default 8,000) in tiles of TILE x
TILE cells (default 2,048, risk_raster's own). Both sides compute the same tiles and write each one into a .npy file
on disk as it is done, so neither holds the raster:

- one single-threaded process (VESK_NUM_THREADS=1, dask's synchronous
  scheduler), in a child process of its own;
- a LocalCluster of 2 single-threaded worker processes, driven from this
  process.

Prints, all measured in this one run: the cluster's speed-up over the one
process, the largest difference between the two rasters, and the peak memory
of this process (the one that builds the graph) against one tile of risk.

    PYTHONPATH=src python bench/dask_raster.py [N [ROUNDS [TILE]]]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

os.environ["VESK_NUM_THREADS"] = "1"  # before vesk loads; the workers inherit it

import numpy as np  # noqa: E402

from queries import REPULSION, SIDE, random_lines  # noqa: E402
from vesk.dask import risk_raster  # noqa: E402
from vesk.field.ambrel import RiskField  # noqa: E402
from vesk.field.geometry.linestring import LineStringRGJ  # noqa: E402

TILE = 2048
MIB = 2.0**20


def town():
    rng = np.random.default_rng(20261212)
    rgjs = [LineStringRGJ(coordinates=c, repulsion=REPULSION) for c in random_lines(rng, 1000)]
    return RiskField(rgjs, minimum_cell_size=...)


class NpyTiles:
    """A float32 .npy file that blocks are written into one window at a time."""

    def __init__(self, path, shape=None):
        self.path = str(path)
        if shape is not None:
            np.lib.format.open_memmap(self.path, mode="w+", dtype=np.float32, shape=shape).flush()

    def __setitem__(self, window, block):
        out = np.load(self.path, mmap_mode="r+")
        out[window] = block
        out.flush()
        del out


def reset_peak_rss():
    """Restart the kernel's count of this process's peak resident memory (Linux)."""
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def rss_mib(field):
    """VmRSS or VmHWM (the peak) of this process, in MiB."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"{field} not in /proc/self/status")


def raster(field, n):
    return risk_raster(field, (0.0, 0.0, SIDE, SIDE), shape=(n, n), chunks=TILE)


def single_process(n, path):
    """The child: the whole raster on one thread; prints its time and peak memory."""
    import dask.array as da

    field = town()
    t0 = time.perf_counter()
    image = raster(field, n)
    target = NpyTiles(path, image.shape)
    da.store(image, target, lock=False, scheduler="sync")
    print(json.dumps({"seconds": time.perf_counter() - t0, "peak_mib": rss_mib("VmHWM")}))


def measured_store(field, n, path):
    """Time and growth of peak memory of this process while the cluster writes an n x n raster."""
    import dask.array as da

    reset = reset_peak_rss()
    before = rss_mib("VmRSS")
    t0 = time.perf_counter()
    image = raster(field, n)
    da.store(image, NpyTiles(path, image.shape), lock=False)
    seconds = time.perf_counter() - t0
    peak = rss_mib("VmHWM")
    return seconds, (peak - before if reset else None), peak, image.npartitions


def largest_difference(path_a, path_b, n):
    a, b = np.load(path_a, mmap_mode="r"), np.load(path_b, mmap_mode="r")
    worst, differing = 0.0, 0
    for r0 in range(0, n, TILE):
        strip_a, strip_b = np.array(a[r0:r0 + TILE]), np.array(b[r0:r0 + TILE])
        worst = max(worst, float(np.abs(strip_a.astype(np.float64) - strip_b).max()))
        differing += int(np.count_nonzero(strip_a.view(np.uint32) != strip_b.view(np.uint32)))
    return worst, differing


def one_process(n, path):
    child = subprocess.run([sys.executable, __file__, "--single", str(n), path, str(TILE)],
                           check=True, capture_output=True, text=True)
    return json.loads(child.stdout.strip().splitlines()[-1])


def main():
    global TILE
    if len(sys.argv) > 2 and sys.argv[1] == "--single":
        TILE = int(sys.argv[4])
        single_process(int(sys.argv[2]), sys.argv[3])
        return
    from distributed import Client, LocalCluster

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    TILE = int(sys.argv[3]) if len(sys.argv) > 3 else TILE
    one_times, cluster_times = [], []
    with tempfile.TemporaryDirectory() as tmp, \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        one_path, cluster_path = os.path.join(tmp, "one.npy"), os.path.join(tmp, "cluster.npy")
        client.wait_for_workers(2)
        field = town()
        measured_store(field, 64, cluster_path)  # warm-up: every module imported here and on the workers
        # growth from shipping the field alone (through the scheduler, which runs in this process)
        shipping = measured_store(field, 64, cluster_path)[1]
        # alternate the sides so that a change in the machine's load hits both
        for r in range(rounds):
            for side in ("one", "cluster") if r % 2 == 0 else ("cluster", "one"):
                if side == "one":
                    one = one_process(n, one_path)
                    one_times.append(one["seconds"])
                else:
                    seconds, growth, peak, tasks = measured_store(field, n, cluster_path)
                    cluster_times.append(seconds)
        worst, differing = largest_difference(one_path, cluster_path, n)

    tile_mib = min(TILE, n) ** 2 * 4 / MIB
    rounds_text = ", ".join(f"{a / b:.2f}x" for a, b in zip(one_times, cluster_times))
    print(f"town field: 1000 line strings, repulsion 625 x identity, quadtree; raster {n} x {n} cells "
          f"in tiles of {TILE} ({tasks} tasks), float32; {rounds} rounds, sides alternated")
    print(f"  LocalCluster of 2 single-threaded workers vs one single-threaded process: "
          f"{min(one_times) / min(cluster_times):.2f}x faster, best against best (rounds: {rounds_text}; "
          f"target: at least 1.6x)")
    print(f"  largest difference between the two rasters: {worst:.3g} ({differing} cells differ in any bit)")
    if growth is None:
        print("  (this system cannot reset a process's peak memory: no growth measured)")
    else:
        print(f"  process building the graph, growth of its peak memory while the cluster writes the raster: "
              f"{growth:.1f} MiB; for a 64 x 64 raster of the same field, which ships the field alike: "
              f"{shipping:.1f} MiB (one tile of risk {tile_mib:.0f} MiB, the raster {n * n * 4 / MIB:.0f} MiB; "
              f"target: the difference under one tile)")
    print(f"  peak RSS while computing the raster: the process building the graph {peak:.0f} MiB, "
          f"the one process {one['peak_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
