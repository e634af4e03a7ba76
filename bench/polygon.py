"""Polygon risk against vectorised numpy and against shapely, in one run.

A polygon with holes and m query points in and around it. Each peer computes
the risk exp(-d' M d), d the vector from the nearest boundary point (zero
inside the area):

- vesk: PolygonRGJ.eval (even-odd inside test and metric foot points, native);
- numpy: the same quantities written as array expressions, in chunks of points;
- shapely: distance plus contains on the same points, with the polygon
  prepared; it measures Euclidean distance only, so both sides use an
  isotropic repulsion for that comparison.

Prints the speed ratios, the largest difference of the answers and the peak
memory, all measured in this one run.

    PYTHONPATH=src python bench/polygon.py [points] [outer vertices]
"""

import sys
import time
import tracemalloc

import numpy as np

from vesk.field.geometry.polygon import PolygonRGJ

REPEATS = 5
CHUNK = 500  # points per numpy pass: keeps its (chunk, edges) temporaries small


def star(rng, centre, low, high, k):
    angles = (np.arange(k) + rng.uniform(0, 0.8, k)) * (2 * np.pi / k)
    radii = rng.uniform(low, high, k)
    return np.asarray(centre) + np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def numpy_polygon_risk(x, rings, metric):
    """Even-odd crossings and metric foot points over every edge, vectorised."""
    closed = [np.vstack([r, r[:1]]) for r in rings]
    a = np.vstack([r[:-1] for r in closed])
    b = np.vstack([r[1:] for r in closed])
    v = b - a
    M = metric[:2, :2]
    mv = v @ M.T
    vmv = (v * mv).sum(axis=1)
    vmv = np.where(vmv > 0, vmv, 1.0)
    sym = M[0, 1] + M[1, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = np.where(b[:, 1] != a[:, 1], v[:, 0] / v[:, 1], 0.0)
    out = np.empty(len(x))
    for start in range(0, len(x), CHUNK):
        xs = x[start : start + CHUNK]
        qx, qy = xs[:, 0:1], xs[:, 1:2]
        straddles = (a[:, 1] > qy) != (b[:, 1] > qy)
        crossings = straddles & (qx < a[:, 0] + (qy - a[:, 1]) * slope)
        inside = np.count_nonzero(crossings, axis=1) % 2 == 1
        wx, wy = qx - a[:, 0], qy - a[:, 1]
        t = np.clip((wx * mv[:, 0] + wy * mv[:, 1]) / vmv, 0.0, 1.0)
        dx, dy = wx - t * v[:, 0], wy - t * v[:, 1]
        D = (dx * (M[0, 0] * dx + sym * dy) + M[1, 1] * dy * dy).min(axis=1)
        out[start : start + CHUNK] = np.where(inside, 1.0, np.exp(-D))
    return out


def shapely_polygon_risk(shapely, polygon, x, scale):
    """exp(-dist^2 / scale) from shapely's distance, 1 where it contains the point."""
    distance = shapely.distance(polygon, shapely.points(x))
    inside = shapely.contains_xy(polygon, x[:, 0], x[:, 1])
    return np.where(inside, 1.0, np.exp(-distance * distance / scale))


def best_times(calls):
    """Best wall time of each call over REPEATS rounds; the calls alternate
    within a round so that all see the same load on the machine."""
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
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    k = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = np.random.default_rng(20240601)
    outer = star(rng, (0.0, 0.0), 60.0, 100.0, k)
    holes = [star(rng, c, 5.0, 15.0, max(3, k // 10))[::-1] for c in [(-30, 0), (30, 0), (0, 30)]]
    rings = [outer] + holes
    x = rng.uniform(-120, 120, (m, 2))
    edges = sum(len(r) for r in rings)

    q, _ = np.linalg.qr(rng.normal(size=(2, 2)))
    repulsion = (q * [400.0, 25.0]) @ q.T
    polygon = PolygonRGJ(rings, repulsion=repulsion)
    metric = np.linalg.inv(repulsion)
    (t_vesk, t_numpy), (got, want) = best_times(
        [(polygon.eval, (x,)), (numpy_polygon_risk, (x, rings, metric))])
    mem_vesk = peak_memory(polygon.eval, x)
    mem_numpy = peak_memory(numpy_polygon_risk, x, rings, metric)
    print(f"polygon risk, {m} points x {edges} edges ({len(holes)} holes), anisotropic metric")
    print(f"  speed: vesk is {t_numpy / t_vesk:.1f}x faster than vectorised numpy")
    print(f"  largest difference of the answers: {np.abs(got - want).max():.3g}")
    print(f"  peak memory: vesk {mem_vesk / 2**20:.2f} MiB, numpy {mem_numpy / 2**20:.2f} MiB "
          f"(numpy needs {mem_numpy / max(mem_vesk, 1):.0f}x)")

    try:
        import shapely
    except ImportError:
        print("  shapely is not installed: no comparison with it")
        return
    scale = 25.0
    isotropic = PolygonRGJ(rings, repulsion=np.eye(2) * scale)
    shape = shapely.Polygon(outer, holes)
    shapely.prepare(shape)
    (t_vesk, t_shapely), (got, want) = best_times(
        [(isotropic.eval, (x,)), (shapely_polygon_risk, (shapely, shape, x, scale))])
    print(f"polygon risk against shapely distance + contains (prepared), isotropic metric")
    print(f"  speed: vesk is {t_shapely / t_vesk:.1f}x faster than shapely")
    print(f"  largest difference of the answers: {np.abs(got - want).max():.3g}")


if __name__ == "__main__":
    main()
