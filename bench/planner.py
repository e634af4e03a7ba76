"""least_risk_route against the raster search a user would write around vesk.

On a sparse town (100 random-walk line strings in a 1,000 x 1,000 square,
repulsion 100 x identity) and on the bundled sample field, from corner to
corner of the field's extent with risk_weight 50, all in this one run:

- vesk: `least_risk_route` with its defaults (its bounds add a margin around
  the field), and again with bounds set to the raster's extent;
- peer: `to_image` at 500 x 500, then scikit-image's MCP_Geometric
  (8-connected) on the cost raster 1 + W * risk, its path turned back into
  coordinates.

Every route's J = length + W * accumulated risk is measured by the same fine
integration (`estimate_route_area` with a step of 0.25). Printed: the time
ratio (peer time / vesk time, best of a few runs each), both J, and the peak
traced memory of each call.

    PYTHONPATH=src python bench/planner.py
"""

import time
import tracemalloc

import numpy as np
from skimage.graph import MCP_Geometric

from vesk.cli import read_field, sample_path
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ
from vesk.plan import least_risk_route

from queries import random_lines  # the same random walks as the query benchmark

W = 50.0
RESOLUTION = 500
FINE_STEP = 0.25
REPEATS = 3


def sparse_town():
    rng = np.random.default_rng(20261213)
    return RiskField([LineStringRGJ(coordinates=c, repulsion=100.0 * np.eye(2))
                      for c in random_lines(rng, 100)])


def raster_route(field, start, goal):
    """The peer: a 500 x 500 risk raster and an 8-connected least-cost path."""
    image, (left, right, bottom, top) = field.to_image(resolution=RESOLUTION)
    rows, cols = image.shape
    xs = np.linspace(left, right, cols)
    ys = np.linspace(top, bottom, rows)

    def pixel(p):
        return (int(round((top - p[1]) / (top - bottom) * (rows - 1))),
                int(round((p[0] - left) / (right - left) * (cols - 1))))

    mcp = MCP_Geometric(1.0 + W * image, fully_connected=True)
    mcp.find_costs([pixel(start)], [pixel(goal)])
    path = np.array(mcp.traceback(pixel(goal)))
    return np.column_stack([xs[path[:, 1]], ys[path[:, 0]]])


def fine_cost(field, route):
    route = np.asarray(route, dtype=float)
    length = float(np.hypot(*np.diff(route, axis=0).T).sum())
    return length + W * float(field.estimate_route_area(route, step=FINE_STEP))


def timed(fn):
    """Best wall time of a few runs, the last result, and the peak traced memory."""
    best = np.inf
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return best, result, peak


def compare(name, field):
    _, extent = field.to_image(resolution=2)
    start = (extent[0], extent[2])
    goal = (extent[1], extent[3])
    box = (extent[0], extent[2], extent[1], extent[3])
    t_peer, peer, m_peer = timed(lambda: raster_route(field, start, goal))
    t_vesk, route, m_vesk = timed(lambda: least_risk_route(field, start, goal, risk_weight=W))
    t_box, boxed, m_box = timed(lambda: least_risk_route(field, start, goal, risk_weight=W, bounds=box))
    j_peer, j_vesk, j_box = fine_cost(field, peer), fine_cost(field, route.coordinates), fine_cost(field, boxed.coordinates)
    mib = 2.0**20
    print(f"{name}: {len(field)} hazards, corner to corner {start} -> {goal}, W {W:g}")
    print(f"  peer (to_image {RESOLUTION} x {RESOLUTION} + MCP_Geometric): J {j_peer:.1f}, "
          f"peak {m_peer / mib:.1f} MiB")
    print(f"  least_risk_route, defaults: J {j_vesk:.1f} ({j_vesk / j_peer:.3f} x peer), "
          f"{t_peer / t_vesk:.1f}x faster than the peer (target: J <= peer, >= 3x), "
          f"peak {m_vesk / mib:.1f} MiB")
    print(f"  least_risk_route, bounds = raster extent: J {j_box:.1f} ({j_box / j_peer:.3f} x peer), "
          f"{t_peer / t_box:.1f}x faster, peak {m_box / mib:.1f} MiB")


def main():
    compare("sparse town", sparse_town())
    compare("sample field", read_field(sample_path()))


if __name__ == "__main__":
    main()
