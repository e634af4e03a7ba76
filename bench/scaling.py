"""How the point queries scale with the batch, the threads and the tree.

On the town field of bench/queries.py (1,000 random line strings, repulsion
625 x identity, a quadtree that picks its own minimum cell size) prints for
each batch size: the time and peak traced memory of `eval` and of
`squared_dist(..., return_reference=True)`, their ratio, and the speed-up of
every available thread over one. Then the town's 400 x 400 `to_image`
against the kernel alone over the same candidate pairs and against shapely's
STRtree nearest-distance raster (when shapely is installed), and for the
bundled sample field and the town: leaves, pickle size and build time. All
figures are ratios or sizes measured in this one run.

    PYTHONPATH=src python bench/scaling.py [largest batch]
"""

import os
import pathlib
import pickle
import resource
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import vesk
from queries import REPULSION, SIDE, random_lines
from vesk import cli
from vesk.field import kernels
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

MIB = 2.0**20
REPEATS = 3


def timed(fn, *args, **kwargs):
    """Best wall time of REPEATS calls, the last result, and the peak traced memory of one call."""
    tracemalloc.start()
    result = fn(*args, **kwargs)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn(*args, **kwargs)
        best = min(best, time.perf_counter() - t0)
    return best, result, peak


def with_threads(n, fn, *args, **kwargs):
    before = vesk.get_num_threads()
    vesk.set_num_threads(n)
    try:
        return timed(fn, *args, **kwargs)
    finally:
        vesk.set_num_threads(before)


def town(rng):
    rgjs = [LineStringRGJ(coordinates=c, repulsion=REPULSION) for c in random_lines(rng, 1000)]
    t0 = time.perf_counter()
    field = RiskField(rgjs, minimum_cell_size=...)
    return field, time.perf_counter() - t0


def batches(field, rng, largest):
    threads = vesk.get_num_threads() if hasattr(vesk, "get_num_threads") else 1
    print(f"batches on the town field ({threads} threads available to the package):")
    for n in (10**4, 10**5, 10**6):
        if n > largest:
            break
        points = rng.uniform(0, SIDE, (n, 2))
        t_eval, risks, m_eval = timed(field.eval, points)
        t_dist, (dists, refs), m_dist = timed(field.squared_dist, points, return_reference=True)
        line = (f"  {n:>9,} points: eval {m_eval / MIB:7.1f} MiB, squared_dist {m_dist / MIB:7.1f} MiB; "
                f"squared_dist / eval {t_dist / t_eval:5.2f}")
        if threads > 1:
            t1, one, _ = with_threads(1, field.eval, points)
            s1, (d1, r1), _ = with_threads(1, field.squared_dist, points, return_reference=True)
            same = np.array_equal(one, risks) and np.array_equal(d1, dists) and np.array_equal(r1, refs)
            line += (f"; {threads} threads over 1: eval {t1 / t_eval:4.2f}x, squared_dist {s1 / t_dist:4.2f}x"
                     f" ({'bit-identical' if same else 'ANSWERS DIFFER'})")
        print(line, flush=True)


def candidate_pairs(field, points):
    """The kernel alone over the pairs the tree's quads give: one call per quad."""
    groups = field._RiskField__group_points_by_quads_with_rgjs(points, max_depth=2)
    quads, rows = groups
    calls = []
    pairs = 0
    for q, idx in rows.items():
        listed = np.asarray(quads[q].rgj_idx, dtype=np.int64)
        if listed.size == 0:
            continue
        rgjs = [field.rgjs[i] for i in listed]
        p1 = np.ascontiguousarray(np.concatenate([r._p1 for r in rgjs]))
        v = np.ascontiguousarray(np.concatenate([r._v for r in rgjs]))
        vdv = np.ascontiguousarray(np.concatenate([r._v_dot_v for r in rgjs]))
        pts = np.ascontiguousarray(points[idx])
        calls.append((pts, p1, v, vdv))
        pairs += len(pts) * len(p1)
    metric = np.linalg.inv(REPULSION)
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        for pts, p1, v, vdv in calls:
            kernels.segment_repulsion_vectors(pts, p1, v, vdv, metric)
        best = min(best, time.perf_counter() - t0)
    return best, pairs


def raster(field):
    resolution = 400
    if hasattr(vesk, "set_num_threads"):
        t_image, (image, extent), _ = with_threads(1, field.to_image, resolution)
    else:
        t_image, (image, extent), _ = timed(field.to_image, resolution)
    ys, xs = image.shape
    left, right, bottom, top = extent
    grid = np.stack(np.meshgrid(np.linspace(left, right, xs), np.linspace(top, bottom, ys)), -1).reshape(-1, 2)
    t_kernel, pairs = candidate_pairs(field, grid)
    print(f"town 400 x 400 to_image on one thread: {pairs / 1e6:.1f} million candidate pairs; "
          f"to_image takes {t_image / t_kernel:.1f}x the kernel alone over them")
    try:
        import shapely
    except ImportError:
        print("  shapely not installed: no STRtree comparison")
        return
    lines = [shapely.LineString(r.coordinates) for r in field.rgjs]
    pts = shapely.points(grid)

    def strtree_raster():
        tree = shapely.STRtree(lines)
        _, dist = tree.query_nearest(pts, return_distance=True, all_matches=False)
        return np.exp(-dist**2 / REPULSION[0, 0])

    t_strtree, _, _ = timed(strtree_raster)
    print(f"  to_image vs shapely STRtree nearest-distance raster: {t_strtree / t_image:.1f}x faster")


def trees(town_field, town_build, rng):
    """Leaves, pickle size, and the build of the field with its tree against one 10^5-point eval."""
    probe = rng.uniform(0, SIDE, (10**5, 2))
    t_eval, _, _ = timed(town_field.eval, probe)
    t0 = time.perf_counter()
    sample = cli.read_field(cli.sample_path())
    sample_build = time.perf_counter() - t0
    for name, field, build in (("sample field", sample, sample_build), ("town", town_field, town_build)):
        tree = field.quadtree
        size = len(pickle.dumps(tree))
        print(f"{name}: {len(field)} RGJs, {len(tree.leaves):,} leaves, tree pickle {size / 1024:,.0f} KiB, "
              f"field and tree built in {build / t_eval:.1f}x the time of a 10^5-point town eval")


def main():
    largest = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6
    rng = np.random.default_rng(20261212)
    field, build = town(rng)
    batches(field, rng, largest)
    raster(field)
    trees(field, build, rng)
    print(f"process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB "
          f"(cpus {os.cpu_count()})")


if __name__ == "__main__":
    main()
