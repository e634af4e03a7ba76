"""Segment kernel against a vectorised numpy computation of the same result.

Both compute, for every query point, the vector from the nearest segment under
an anisotropic metric (metric foot point on every segment, least d' M d, first
on ties). Prints the speed ratio, the largest difference between the two
answers and the peak memory each needed, all measured in this one run.

    PYTHONPATH=src python bench/kernel.py [points] [segments]
"""

import sys
import time
import tracemalloc

import numpy as np

from vesk.field import kernels

REPEATS = 7
CHUNK = 500  # points per numpy pass: keeps its (chunk, n) temporaries small


def numpy_nearest_vectors(x, p1, v, metric):
    M = metric[:2, :2]
    mv = v @ M.T
    vmv = (v * mv).sum(axis=1)
    degenerate = ~(vmv > 0)
    mv[degenerate] = 0.0
    vmv = np.where(degenerate, 1.0, vmv)
    sym = M[0, 1] + M[1, 0]
    out = np.empty((len(x), 2))
    for start in range(0, len(x), CHUNK):
        xs = x[start : start + CHUNK]
        wx = xs[:, 0:1] - p1[None, :, 0]
        wy = xs[:, 1:2] - p1[None, :, 1]
        t = np.clip((wx * mv[:, 0] + wy * mv[:, 1]) / vmv, 0.0, 1.0)
        dx = wx - t * v[:, 0]
        dy = wy - t * v[:, 1]
        D = dx * (M[0, 0] * dx + sym * dy) + M[1, 1] * dy * dy
        j = np.argmin(D, axis=1)
        rows = np.arange(len(xs))
        out[start : start + CHUNK, 0] = dx[rows, j]
        out[start : start + CHUNK, 1] = dy[rows, j]
    return out


def best_times(calls):
    """Best wall time of each call over REPEATS rounds; the calls alternate
    within a round so that both see the same load on the machine."""
    best = [float("inf")] * len(calls)
    results = [None] * len(calls)
    for _ in range(REPEATS):
        for i, (fn, args) in enumerate(calls):
            t0 = time.perf_counter()
            results[i] = fn(*args)
            best[i] = min(best[i], time.perf_counter() - t0)
    return best, results


def peak_memory(fn, *args):
    tracemalloc.start()
    fn(*args)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def main():
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    rng = np.random.default_rng(20240601)
    x = rng.uniform(-100, 100, (m, 2))
    p1 = np.ascontiguousarray(rng.uniform(-100, 100, (n, 2)))
    v = np.ascontiguousarray(rng.normal(scale=10.0, size=(n, 2)))
    v[:: max(1, n // 20)] = 0.0  # some segments of no length
    vdv = (v * v).sum(axis=1)
    vdv = np.where(vdv <= 0, 1.0, vdv)
    q, _ = np.linalg.qr(rng.normal(size=(2, 2)))
    repulsion = (q * [4.0, 0.5]) @ q.T
    metric = np.linalg.inv(repulsion)

    kernel_args = (x, p1, v, vdv, metric)
    (t_kernel, t_numpy), (got, want) = best_times(
        [(kernels.segment_repulsion_vectors, kernel_args), (numpy_nearest_vectors, (x, p1, v, metric))])
    mem_kernel = peak_memory(kernels.segment_repulsion_vectors, *kernel_args)
    mem_numpy = peak_memory(numpy_nearest_vectors, x, p1, v, metric)

    print(f"segment_repulsion_vectors, {m} points x {n} segments, anisotropic metric")
    print(f"  speed: kernel is {t_numpy / t_kernel:.1f}x faster than vectorised numpy")
    print(f"  largest difference of the answers: {np.abs(got - want).max():.3g}")
    print(f"  peak memory: kernel {mem_kernel / 2**20:.2f} MiB, numpy {mem_numpy / 2**20:.2f} MiB "
          f"(numpy needs {mem_numpy / max(mem_kernel, 1):.0f}x)")


if __name__ == "__main__":
    main()
