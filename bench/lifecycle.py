"""Keeping a field's quadtree up to date against rebuilding it.

Merges 100 line strings into a field of 1,000 that has a quadtree (the tree
takes them as the graft of a tree over the 100 alone would, without that tree
being built) and compares that with rebuilding the tree over all 1,100;
deletes 10 line strings (the tree is repaired in place) and compares that
with rebuilding the tree over the 990 left. The receiving field's tree is
conservative, so that deletions keep the guarantee; the rebuild over all
1,100 is not, which is the faster build of the two. Prints the
speed ratios and the largest difference between the risk through the kept
tree and the plain answer over all RGJs, all measured in this one run.

    PYTHONPATH=src python bench/lifecycle.py [field size] [merged] [deleted]
"""

import gc
import sys
import time
import warnings

import numpy as np

from vesk.field.ambrel import RiskField

from vesk.field.geometry.linestring import LineStringRGJ

REPEATS = 5
# Side of the square the field lies in. The trees split where RGJs compete,
# so their cost follows how crowded the square is: in a crowded one the
# receiving tree is deep everywhere and a merge carries the new RGJs far
# down it.
SCENES = {"crowded": 100.0, "spread": 300.0, "sparse": 1000.0}


def make_line_string(coords, repulsion):
    return LineStringRGJ(coordinates=coords, repulsion=repulsion)


def random_rgjs(rng, count, area):
    out = []
    for _ in range(count):
        start = rng.uniform(0, area, 2)
        steps = rng.normal(0, 3.0, (rng.integers(1, 5), 2))
        coords = np.vstack([start, start + np.cumsum(steps, axis=0)])
        out.append(make_line_string(coords, np.eye(2) * rng.uniform(0.3, 2.0)))
    return out


def timed(setup, action):
    """The time of `action(state)` on a fresh `setup()` state, and the state."""
    state = setup()
    # a collection of earlier states' nodes would land in the timing
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        action(state)
        return time.perf_counter() - start, state
    finally:
        gc.enable()


def best_of_pair(ours, theirs):
    """Smallest times of two (setup, action) pairs, timed in turns so that
    both meet the same state of the process's heap."""
    best = [np.inf, np.inf]
    states = [None, None]
    for _ in range(REPEATS):
        for k, (setup, action) in enumerate((ours, theirs)):
            elapsed, states[k] = timed(setup, action)
            best[k] = min(best[k], elapsed)
    return best, states[0]


def risk_error(field, rng, area):
    points = rng.uniform(-5, area + 5, (20000, 2))
    through_tree = field.eval(points)
    plain = field.eval(points, filted_idx=list(range(len(field))))
    return float(np.max(np.abs(through_tree - plain)))


def measure(label, area, n_field, n_merged, n_deleted):
    rng = np.random.default_rng(7)
    base = random_rgjs(rng, n_field, area)
    incoming = random_rgjs(rng, n_merged, area)
    doomed = rng.choice(n_field, n_deleted, replace=False)

    def fresh_field():
        return RiskField(list(base), minimum_cell_size=..., conservative=True)

    def field_of_all():
        field = RiskField(list(base) + list(incoming), minimum_cell_size=...)
        field.quadtree = None
        return field

    def field_after_plain_delete():
        field = fresh_field()
        field.quadtree = None
        field.delRGJ(doomed)
        return field

    (merge_time, rebuild_all_time), merged = best_of_pair(
        (fresh_field, lambda f: f.addField(RiskField(list(incoming)))),
        (field_of_all, lambda f: f._build_quadtree()))
    (delete_time, rebuild_left_time), pruned = best_of_pair(
        (fresh_field, lambda f: f.delRGJ(doomed)),
        (field_after_plain_delete, lambda f: f._build_quadtree()))

    print(f"{label}: {n_field} line strings in a square of side {area:g}, best of {REPEATS}")
    print(f"  merge {n_merged} with graft vs rebuild over {n_field + n_merged}: "
          f"{rebuild_all_time / merge_time:.1f}x faster (target >= 5x)")
    print(f"  delete {n_deleted} with tree repair vs rebuild over {n_field - n_deleted}: "
          f"{rebuild_left_time / delete_time:.1f}x faster (target >= 5x)")
    print(f"  largest risk difference through the tree: after the merge {risk_error(merged, rng, area):.1e}, "
          f"after the deletion {risk_error(pruned, rng, area):.1e} "
          f"(risk_epsilon {merged.quadtree.risk_epsilon})")


def main():
    n_field = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    n_merged = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    n_deleted = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    with warnings.catch_warnings():
        # the kept trees stop being conservative, as they should
        warnings.simplefilter("ignore")
        for label, area in SCENES.items():
            measure(label, area, n_field, n_merged, n_deleted)


if __name__ == "__main__":
    main()
