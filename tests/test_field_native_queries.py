"""The native per-quad pass of the point queries.

For the package's own line strings the field answers eval, squared_dist and
gradient natively over all of a quad's candidates at once, on several
threads. The answers must be bit-for-bit those of the per-RGJ methods (a
Python subclass that overrides nothing is asked through its methods), the
nearest distance must be the reduction of squared_dist_list's matrix, and
every change to the field, its tree or its RGJs must be seen by the next
query.
"""

import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import vesk
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vesk.field.geometry.point import MultiPointRGJ, PointRGJ
from vesk.field.geometry.polygon import MultiPolygonRGJ, PolygonRGJ

OWN = {"line": LineStringRGJ, "multi": MultiLineStringRGJ, "point": PointRGJ, "points": MultiPointRGJ,
       "polygon": PolygonRGJ, "polygons": MultiPolygonRGJ}
# The same geometries answered through their methods: not the package's own classes.
ASKED = {kind: type("Asked" + cls.__name__, (cls,), {}) for kind, cls in OWN.items()}


def hazards(classes=OWN, count=40, seed=5):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        coords = rng.uniform(0, 100, (rng.integers(1, 6), 2))
        repulsion = np.array([[rng.uniform(3, 30), 2.0], [2.0, rng.uniform(3, 30)]])
        if i % 7 == 0:
            # a one-vertex polyline beside a real one
            out.append(classes["multi"](coordinates=[coords, coords[:1] + 5.0], repulsion=repulsion))
        elif i % 9 == 4:
            out.append(classes["points"](coords, repulsion=repulsion))
        elif i % 13 == 6:
            out.append(classes["point"](coords[0], repulsion=repulsion))
        elif i % 11 == 8:
            ring = coords[0] + rng.uniform(3, 15) * np.array([[-1, -1], [1, -1], [1, 1], [-1, 1], [-1, -1]])
            hole = coords[0] + np.array([[-1, -1], [1, -1], [1, 1], [-1, -1]])
            out.append(classes["polygon"]([ring, hole], repulsion=repulsion))
        elif i % 17 == 10:
            ring = coords[0] + rng.uniform(3, 15) * np.array([[0, 0], [2, 0], [0, 1], [0, 0]])
            out.append(classes["polygons"]([[ring], [ring + 20.0]], repulsion=repulsion))
        else:
            out.append(classes["line"](coordinates=coords, repulsion=repulsion))
    return out


def points(n, seed=2):
    pts = np.random.default_rng(seed).uniform(-10, 110, (n, 2))
    pts[: n // 10] = np.round(pts[: n // 10])  # on grid lines and vertices
    return pts


QUERIES = {
    "eval": lambda f, p: f.eval(p),
    "eval filtered": lambda f, p: f.eval(p, filted_idx=np.array([4, 2, -1])),
    "squared_dist": lambda f, p: f.squared_dist(p, return_reference=True),
    "squared_dist unscaled": lambda f, p: f.squared_dist(p, scaled=False, return_reference=True),
    "squared_dist repulsion": lambda f, p: f.squared_dist(p, inverted=False, return_reference=True),
    "squared_dist filtered": lambda f, p: f.squared_dist(p, filted_idx=[5, 3, -1, 3], return_reference=True),
    "squared_dist deep": lambda f, p: f.squared_dist(p, max_depth=None),
    "gradient": lambda f, p: f.gradient(p),
    "gradient shallow": lambda f, p: f.gradient(p, max_depth=0),
    "gradient every segment": lambda f, p: f.gradient(p, min_dist_select=False),
    "repulsion_vectors": lambda f, p: f.repulsion_vectors(p, return_reference=True),
    "repulsion_vectors filtered": lambda f, p: f.repulsion_vectors(p, filted_idx=[6, -2, 6]),
    "repulsion_vectors filtered refs": lambda f, p: f.repulsion_vectors(p, filted_idx=[6, -2],
                                                                        return_reference=True),
    "contact_points": lambda f, p: f.contact_points(p),
    "contact_points deep refs": lambda f, p: f.contact_points(p, max_depth=None, return_reference=True),
    # each point its own RGJ, some counted from the end
    "eval_per": lambda f, p: f.eval_per(p, np.arange(len(p)) % len(f) - 5),
    "squared_dist_per": lambda f, p: f.squared_dist_per(p, np.arange(len(p)) % len(f) - 5),
    "squared_dist_per repulsion": lambda f, p: f.squared_dist_per(p, np.arange(len(p)) % len(f), inverted=False),
}


def as_tuple(answer):
    return answer if isinstance(answer, tuple) else (answer,)


def assert_identical(got, expected):
    for g, e in zip(as_tuple(got), as_tuple(expected), strict=True):
        assert g.dtype == e.dtype
        np.testing.assert_array_equal(g, e)
        assert np.array_equal(np.signbit(g), np.signbit(e))


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("tree", [None, ...], ids=["plain", "tree"])
# few points take each point's quad from the tree, many read the whole tree
@pytest.mark.parametrize("n", [7, 3000])
def test_native_answers_are_the_per_rgj_answers(query, tree, n):
    own = RiskField(hazards(), minimum_cell_size=tree)
    asked = RiskField(hazards(ASKED), minimum_cell_size=tree)
    p = points(n)
    assert_identical(QUERIES[query](own, p), QUERIES[query](asked, p))


def near_ties(classes):
    """Hazards that a point finds at distances equal, or a few roundings apart, far from the origin or
    under stretched metrics: where a pass that skips the candidates that cannot be nearest must not
    skip one that is."""
    line = np.array([[0.0, 1.0], [4.0, 1.0], [9.0, 3.0]])
    out = []
    for origin in (0.0, 1e5):
        for shift in (0.0, 0.0, 1e-15, 2.0**-40, 1e-9):
            out.append(classes["line"](coordinates=line + origin + shift, repulsion=np.eye(2) * 7.0))
        mirrored = (line + origin) * [1.0, -1.0] + [0.0, 2.0 * origin]  # as near as `line` to y = origin
        out.append(classes["line"](coordinates=mirrored, repulsion=np.eye(2) * 7.0))
        out.append(classes["points"](line + origin, repulsion=np.eye(2) * 7.0))
        square = origin + np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0], [-1.0, -1.0]])
        out.append(classes["polygon"]([square], repulsion=np.eye(2) * 7.0))
    for repulsion in ([[1e4, 0.0], [0.0, 0.1]], [[1e8, 3.0], [3.0, 1e-1]]):  # within and beyond the bounds
        out.append(classes["line"](coordinates=line + [0.0, 2.0], repulsion=np.array(repulsion)))
    return out


@pytest.mark.parametrize("tree", [None, ...], ids=["plain", "tree"])
def test_candidates_at_equal_or_nearly_equal_distance_answer_as_each_rgj_does(tree):
    own = RiskField(near_ties(OWN), minimum_cell_size=tree)
    asked = RiskField(near_ties(ASKED), minimum_cell_size=tree)
    grid = np.stack(np.meshgrid(np.linspace(-3, 12, 61), np.linspace(-3, 5, 33)), -1).reshape(-1, 2)
    p = np.vstack([grid, grid + 1e5, [[np.nan, 0.0], [np.inf, 1.0], [1e300, -1e300]]])
    for query in ("eval", "squared_dist", "squared_dist unscaled", "gradient"):
        assert_identical(QUERIES[query](own, p), QUERIES[query](asked, p))


def test_a_quad_mixing_classes_answers_as_each_class_does():
    mixed = hazards()
    mixed[3] = ASKED["line"](coordinates=mixed[3].coordinates, repulsion=mixed[3].repulsion)
    own = RiskField(mixed, minimum_cell_size=...)
    asked = RiskField(hazards(ASKED), minimum_cell_size=...)
    p = points(3000)
    for query in ("eval", "squared_dist", "gradient"):
        assert_identical(QUERIES[query](own, p), QUERIES[query](asked, p))


@pytest.mark.parametrize("query", ["eval", "squared_dist", "gradient", "eval filtered", "repulsion_vectors",
                                   "contact_points", "eval_per", "squared_dist_per",
                                   "gradient every segment"])
@pytest.mark.parametrize("tree", [None, ...], ids=["plain", "tree"])
def test_answers_do_not_depend_on_the_thread_count(query, tree):
    field = RiskField(hazards(count=120), minimum_cell_size=tree)
    p = points(40_000)
    before = vesk.get_num_threads()
    try:
        answers = []
        for threads in (1, 2, 5):
            vesk.set_num_threads(threads)
            answers.append(QUERIES[query](field, p))
    finally:
        vesk.set_num_threads(before)
    assert_identical(answers[1], answers[0])
    assert_identical(answers[2], answers[0])


@pytest.mark.parametrize("tree", [None, ...], ids=["plain", "tree"])
@pytest.mark.parametrize("flags", [{}, {"scaled": False}, {"inverted": False}])
def test_nearest_distance_is_the_matrix_reduced(tree, flags):
    rgjs = hazards()
    apart = np.array([[200.0, 200.0], [210.0, 205.0]])
    rgjs[4] = LineStringRGJ(coordinates=apart, repulsion=np.eye(2) * 9.0)
    rgjs[9] = LineStringRGJ(coordinates=apart, repulsion=np.eye(2) * 9.0)  # ties with 4
    field = RiskField(rgjs, minimum_cell_size=tree)
    p = np.vstack([points(2000), apart + 0.25])
    matrix = field.squared_dist_list(p, max_depth=2, **flags)
    values, refs = field.squared_dist(p, return_reference=True, **flags)
    np.testing.assert_array_equal(values, matrix.min(axis=1))
    np.testing.assert_array_equal(refs, matrix.argmin(axis=1))
    assert refs.dtype == np.int64
    assert np.any(refs == 4) and not np.any(refs == 9)


def test_tree_ties_go_to_the_lowest_index_whatever_a_quad_lists_first():
    line = np.array([[0.0, 0.0], [10.0, 0.0]])
    field = RiskField([LineStringRGJ(coordinates=line) for _ in range(3)], minimum_cell_size=...)
    for leaf in field.quadtree.leaves:
        leaf.rgj_idx = np.array([2, 1, 0])
    p = points(300) / 10.0
    values, refs = field.squared_dist(p, return_reference=True)
    matrix = field.squared_dist_list(p, max_depth=2)
    np.testing.assert_array_equal(values, matrix.min(axis=1))
    np.testing.assert_array_equal(refs, matrix.argmin(axis=1))
    assert set(refs) == {0}


def test_a_point_whose_quads_list_nothing_is_infinitely_far_from_rgj_0():
    field = RiskField(hazards(), minimum_cell_size=...)
    tree = field.quadtree
    tree.root.rgj_idx = np.array([], dtype=np.int64)
    emptied = next(leaf for leaf in tree.leaves if len(leaf.rgj_idx))
    emptied.rgj_idx = np.array([], dtype=np.int64)
    inside = emptied.center + np.array([[0.0, 0.0], [0.1, -0.1]]) * emptied.size
    p = np.vstack([inside, points(50)])
    values, refs = field.squared_dist(p, return_reference=True, max_depth=0)
    matrix = field.squared_dist_list(p, max_depth=0)
    np.testing.assert_array_equal(values, matrix.min(axis=1))
    np.testing.assert_array_equal(refs, matrix.argmin(axis=1))
    assert np.all(np.isinf(values)) and np.all(refs == 0)


def test_an_overridden_matrix_is_still_what_the_nearest_distance_reduces():
    class Scaled(RiskField):
        def squared_dist_list(self, points, **kwargs):
            return 2.0 * super().squared_dist_list(points, **kwargs)

    field = Scaled(hazards(), minimum_cell_size=...)
    plain = RiskField(hazards(), minimum_cell_size=...)
    p = points(500)
    values, refs = field.squared_dist(p, return_reference=True)
    expected, expected_refs = plain.squared_dist(p, return_reference=True)
    np.testing.assert_array_equal(values, 2.0 * expected)
    np.testing.assert_array_equal(refs, expected_refs)


@pytest.mark.parametrize("tree", [None, ...], ids=["plain", "tree"])
def test_the_nearest_distance_needs_no_points_by_rgjs_matrix(tree):
    field = RiskField(hazards(count=400), minimum_cell_size=tree)
    p = points(20_000)
    tracemalloc.start()
    field.squared_dist(p, return_reference=True)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    matrix_bytes = p.shape[0] * len(field) * 8
    assert peak < matrix_bytes / 20


def rgj_risk(rgjs, p):
    return np.max([r.eval(p) for r in rgjs], axis=0)


def set_repulsion(field):
    field.rgjs[3].set_repulsion(np.array([[900.0, 0.0], [0.0, 1.0]]))


def set_coordinates(field):
    field.rgjs[1].set_coordinates(np.array([[50.0, 50.0], [60.0, 55.0]]))


def replace_item(field):
    field.rgjs[2] = LineStringRGJ(coordinates=[[10.0, 90.0], [90.0, 10.0]], repulsion=np.eye(2) * 40)


def assign_inverse(field):
    field.rgjs[0].inv_repulsion = np.eye(2) * 0.001


def assign_segments(field):
    rgj = field.rgjs[5]
    rgj._p1 = rgj._p1 + 7.0


def set_all_repulsion(field):
    field.set_all_repulsion(np.eye(2) * 3.0)


@pytest.mark.parametrize("change", [set_repulsion, set_coordinates, replace_item, assign_inverse,
                                    assign_segments, set_all_repulsion])
def test_a_changed_rgj_is_seen_by_the_next_query(change):
    field = RiskField(hazards())
    p = points(3000)
    field.eval(p)
    change(field)
    np.testing.assert_array_equal(field.eval(p), rgj_risk(field.rgjs, p))


@pytest.mark.parametrize("n", [5, 3000])
def test_a_changed_tree_is_seen_by_the_next_query(n):
    field = RiskField(hazards(), minimum_cell_size=...)
    p = points(n)
    field.eval(p)
    for leaf in field.quadtree.leaves:
        leaf.rgj_idx = [6]
        leaf.rgj_risks = [1.0]
    leaf_points = p[np.array([len(field.quadtree.find_quads_chain(q)[0]) > 1 for q in p[:, None]])]
    np.testing.assert_array_equal(field.eval(leaf_points), field.rgjs[6].eval(leaf_points))
    field.quadtree = None
    np.testing.assert_array_equal(field.eval(p), rgj_risk(field.rgjs, p))


def test_threads_setting_is_checked():
    before = vesk.get_num_threads()
    try:
        vesk.set_num_threads(3)
        assert vesk.get_num_threads() == 3
        for bad, error in [(0, ValueError), (-2, ValueError), ("2", TypeError), (2.5, TypeError)]:
            with pytest.raises(error):
                vesk.set_num_threads(bad)
        assert vesk.get_num_threads() == 3
    finally:
        vesk.set_num_threads(before)


@pytest.mark.parametrize("env, expected", [("3", 3), ("0", None), ("many", None), (None, None)])
def test_default_thread_count(env, expected):
    environ = {k: v for k, v in os.environ.items() if k != "VESK_NUM_THREADS"}
    if env is not None:
        environ["VESK_NUM_THREADS"] = env
    out = subprocess.run([sys.executable, "-c", "import vesk, os; print(vesk.get_num_threads(), os.process_cpu_count())"],
                         env=environ, capture_output=True, text=True, check=True).stdout.split()
    assert int(out[0]) == (expected if expected is not None else int(out[1]))


@pytest.mark.parametrize("module_name", ["vesk.field.geometry.linestring", "vesk.field.geometry.point",
                                         "vesk.field.geometry.polygon"])
def test_a_replaced_kernel_module_is_asked(monkeypatch, module_name):
    import importlib
    import types

    from vesk.field import kernels

    module = importlib.import_module(module_name)
    calls = []

    def recording(*args):
        calls.append(len(args[0]))
        return kernels.segment_repulsion_vectors(*args)

    replaced = types.SimpleNamespace(segment_repulsion_vectors=recording,
                                     points_in_polygons=kernels.points_in_polygons)
    monkeypatch.setattr(module, "kernels", replaced)
    field = RiskField(hazards(), minimum_cell_size=...)
    p = points(3000)
    got = field.eval(p)
    assert calls
    monkeypatch.undo()
    np.testing.assert_array_equal(got, field.eval(p))
