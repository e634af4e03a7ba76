"""Field risk through the quadtree against the plain path over every RGJ.

Builds a field of line strings spread over a square, evaluates its risk at
many random points once over all RGJs and once through a quadtree built for
it, and prints, all measured in this one run: how much faster the quadtree
path is, how building the tree plus one quadtree evaluation compares with one
plain evaluation, the largest risk difference between the two paths (the
tree promises at most risk_epsilon), and the peak memory of each step.

    PYTHONPATH=src python bench/queries.py [points] [lines]
"""

import resource
import sys
import time
import tracemalloc

import numpy as np

from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

SIDE = 1000.0
VERTICES = 20
STEP = 8.0  # mean segment length of the random walks
REPULSION = 625.0 * np.eye(2)
TREE_REPEATS = 3


def random_lines(rng, count):
    """Random walks with a slowly turning heading, kept inside the square."""
    lines = []
    for _ in range(count):
        start = rng.uniform(0, SIDE, 2)
        heading = rng.uniform(0, 2 * np.pi) + np.cumsum(rng.normal(0, 0.3, VERTICES - 1))
        steps = rng.uniform(0.5, 1.5, VERTICES - 1)[:, None] * STEP
        steps = steps * np.column_stack([np.cos(heading), np.sin(heading)])
        coords = np.vstack([start, start + np.cumsum(steps, axis=0)])
        lines.append(np.clip(coords, 0, SIDE))
    return lines


def timed(fn, *args, **kwargs):
    """Wall time, result and peak traced memory of one call."""
    tracemalloc.start()
    t0 = time.perf_counter()
    result = fn(*args, **kwargs)
    elapsed = time.perf_counter() - t0
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return elapsed, result, peak


def main():
    n_points = int(sys.argv[1]) if len(sys.argv) > 1 else 160_000
    n_lines = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    rng = np.random.default_rng(20261212)
    rgjs = [LineStringRGJ(coordinates=c, repulsion=REPULSION) for c in random_lines(rng, n_lines)]
    points = rng.uniform(0, SIDE, (n_points, 2))

    field = RiskField(rgjs)
    t_plain, plain, mem_plain = timed(field.eval, points)

    t_build, _, mem_build = timed(field.enable_quadtree)
    tree_times = []
    for _ in range(TREE_REPEATS):
        t_tree, through_tree, mem_tree = timed(field.eval, points)
        tree_times.append(t_tree)
    t_tree = min(tree_times)
    leaves = len(field.quadtree.leaves)

    mib = 2.0**20
    print(f"field: {n_lines} line strings of {VERTICES} vertices over a {SIDE:.0f} x {SIDE:.0f} square, "
          f"repulsion 625 x identity; {n_points} random points; {leaves} leaves")
    print(f"  eval through the quadtree vs the plain path: {t_plain / t_tree:.1f}x faster (target: at least 10x)")
    print(f"  building the tree + one quadtree eval vs one plain eval: "
          f"{t_plain / (t_build + tree_times[0]):.1f}x faster (target: faster)")
    print(f"  largest risk difference between the paths: {np.abs(through_tree - plain).max():.3g} "
          f"(risk_epsilon {field.risk_epsilon})")
    print(f"  peak traced memory: plain eval {mem_plain / mib:.1f} MiB, tree build {mem_build / mib:.1f} MiB, "
          f"quadtree eval {mem_tree / mib:.1f} MiB; process peak RSS "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
