"""Squared distances: the point-by-RGJ matrix, the nearest RGJ, per-point RGJs."""

import warnings

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree

INF = np.inf
NO_RGJS = "There are no RGJs in the field."
NO_ELEMENTS = "There are not any RGJs elements in the field"
MISMATCH_EACH = "The number of points doesn't match the number of indexes. Each point matched with each rgj"


def by_x(table):
    return lambda pts: np.array([table[float(p[0])] for p in np.atleast_2d(pts)])


def quads_by_x(chains):
    return ScriptedTree(chain_of=lambda p: chains[p[0]])


def test_plain_matrix_has_one_column_per_candidate():
    a = ScriptedRGJ("a", squared_dist=[4.0, 1.0])
    b = ScriptedRGJ("b", squared_dist=[9.0, 0.25])
    field = RiskField([a, b])
    np.testing.assert_array_equal(field.squared_dist_list([[0, 0], [1, 1]]), [[4, 9], [1, 0.25]])
    np.testing.assert_array_equal(field.squared_dist_list([[0, 0], [1, 1]], [1, 0, 1]),
                                  [[9, 4, 9], [0.25, 1, 0.25]])


def test_tree_matrix_fills_only_the_serving_quads_rgjs():
    rgjs = [ScriptedRGJ(n, squared_dist=by_x({0.0: 1.0 + i, 1.0: 10.0 + i, 2.0: 20.0 + i}))
            for i, n in enumerate("abc")]
    field = RiskField(rgjs)
    field.quadtree = quads_by_x({0.0: [ScriptedNode([0, 1, 2]), ScriptedNode([2, 0])],
                                 1.0: [ScriptedNode([0, 1, 2]), ScriptedNode([1])],
                                 2.0: [ScriptedNode([])]})
    out = field.squared_dist_list([[0, 0], [1, 0], [2, 0]])
    np.testing.assert_array_equal(out, [[1, INF, 3], [INF, 11, INF], [INF, INF, INF]])
    assert out.dtype == np.float64
    np.testing.assert_array_equal(rgjs[2].calls_to("squared_dist")[0][1], [[0, 0]])


def test_tree_matrix_with_negative_and_repeated_indexes_writes_later_entries_last():
    answers = {"a": [1.0], "b": [2.0]}
    rgjs = [ScriptedRGJ(n, squared_dist=answers[n]) for n in "ab"]
    field = RiskField(rgjs)
    field.quadtree = ScriptedTree(default_chain=[ScriptedNode([-1, 0, 1])])
    np.testing.assert_array_equal(field.squared_dist_list([[0, 0]]), [[1.0, 2.0]])


def test_flags_and_max_depth_reach_their_targets():
    rgjs = [ScriptedRGJ("a"), ScriptedRGJ("b")]
    field = RiskField(rgjs)
    field.squared_dist([[0, 0]], scaled=False, inverted=0)
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([0, 1])])
    field.squared_dist([[0, 0]], None, "s", None, True, 6)
    field.squared_dist_list([[0, 0]])
    for rgj in rgjs:
        flags = [c[2] for c in rgj.calls_to("squared_dist")]
        assert flags == [{"scaled": False, "inverted": 0}, {"scaled": "s", "inverted": None},
                         {"scaled": True, "inverted": True}]
    assert tree.calls == [("find_quads_chain", 6), ("find_quads_chain", 3)]


@pytest.mark.parametrize("use_tree", [False, True])
def test_nearest_rgj_and_its_reference(use_tree):
    a = ScriptedRGJ("a", squared_dist=[4.0, 1.0, 2.0])
    b = ScriptedRGJ("b", squared_dist=[9.0, 0.25, 2.0])
    field = RiskField([a, b])
    if use_tree:
        field.quadtree = ScriptedTree(default_chain=[ScriptedNode([0, 1])])
    np.testing.assert_array_equal(field.squared_dist([[0, 0]] * 3), [4, 0.25, 2])
    dists, refs = field.squared_dist([[0, 0]] * 3, return_reference=True)
    np.testing.assert_array_equal(dists, [4, 0.25, 2])
    np.testing.assert_array_equal(refs, [0, 1, 0])


def test_reference_is_the_filter_value_not_the_column():
    rgjs = [ScriptedRGJ(str(i), squared_dist=[float(10 - i), float(i)]) for i in range(4)]
    dists, refs = RiskField(rgjs).squared_dist([[0, 0], [1, 1]], [3, 1], return_reference=True)
    np.testing.assert_array_equal(dists, [7.0, 1.0])
    np.testing.assert_array_equal(refs, [3, 1])


def test_point_of_an_empty_quad_is_infinitely_far_with_reference_zero():
    field = RiskField([ScriptedRGJ("a", squared_dist=[1.0]), ScriptedRGJ("b")])
    field.quadtree = quads_by_x({0.0: [ScriptedNode([0, 1])], 5.0: [ScriptedNode([])]})
    dists, refs = field.squared_dist([[5, 0], [0, 0]], return_reference=True)
    np.testing.assert_array_equal(dists, [INF, 1.0])
    np.testing.assert_array_equal(refs, [0, 0])


@pytest.mark.parametrize("seed", range(3))
def test_nearest_matches_numpy_on_random_matrices(seed):
    rng = np.random.default_rng(seed)
    n, k = 40, 5
    matrix = rng.integers(0, 4, size=(n, k)).astype(float)  # many ties
    matrix[rng.random((n, k)) < 0.05] = np.nan
    rgjs = [ScriptedRGJ(str(j), squared_dist=matrix[:, j]) for j in range(k)]
    field = RiskField(rgjs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected_min = np.min(matrix, axis=1)
    np.testing.assert_array_equal(field.squared_dist(np.zeros((n, 2))), expected_min)
    dists, refs = field.squared_dist(np.zeros((n, 2)), return_reference=True)
    cols = np.argmin(matrix, axis=1)
    np.testing.assert_array_equal(refs, cols)
    np.testing.assert_array_equal(dists, matrix[np.arange(n), cols])
    _, refs = field.squared_dist(np.zeros((n, 2)), [4, 2, 0], return_reference=True)
    np.testing.assert_array_equal(refs, np.array([4, 2, 0])[np.argmin(matrix[:, [4, 2, 0]], axis=1)])


def test_squared_dist_reaches_the_list_on_the_instance():
    seen = []

    class Field(RiskField):
        def squared_dist_list(self, **kwargs):
            seen.append(kwargs)
            return np.array([[3.0, 1.0, 2.0]])

    field = Field([ScriptedRGJ("a")] * 3)
    dists, refs = field.squared_dist((1, 2), [7, 8, 9], False, True, True, 5)
    assert dists.tolist() == [1.0] and refs.tolist() == [8]
    [kw] = seen
    assert list(kw) == ["points", "filted_idx", "scaled", "inverted", "max_depth"]
    assert kw["points"].dtype == np.float64 and kw["points"].shape == (1, 2)
    assert (kw["filted_idx"], kw["scaled"], kw["inverted"], kw["max_depth"]) == ([7, 8, 9], False, True, 5)


def test_empty_field_warns_and_answers_infinities():
    field = RiskField()
    with pytest.warns(UserWarning, match=NO_ELEMENTS):
        out = field.squared_dist([[1, 2], [0, 0], [-1, -2]])
    np.testing.assert_array_equal(out, [INF] * 3)
    with pytest.warns(UserWarning, match=NO_ELEMENTS):
        dists, refs = field.squared_dist([[1, 2], [0, 0]], return_reference=True)
    np.testing.assert_array_equal(dists, [INF, INF])
    assert refs.dtype == np.float64 and refs.tolist() == [-1.0, -1.0]


def test_empty_field_matrix_through_a_tree_warns_and_has_one_column():
    field = RiskField()
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([])])
    with pytest.warns(UserWarning) as record:
        out = field.squared_dist_list([[1, 2], [3, 4]])
    assert [str(w.message) for w in record] == [NO_RGJS]
    assert out.shape == (2, 1) and np.all(out == INF) and tree.calls == []


def test_no_candidates_warn_and_give_no_columns():
    field = RiskField([ScriptedRGJ("a")])
    with pytest.warns(UserWarning) as record:
        out = field.squared_dist_list([[1, 2], [3, 4], [5, 6]], filted_idx=[])
    assert [str(w.message) for w in record] == [NO_ELEMENTS]
    assert out.shape == (3, 0) and out.dtype == np.float64
    with pytest.warns(UserWarning), pytest.raises(ValueError):
        field.squared_dist([[1, 2]], filted_idx=[])


def test_squared_dist_per_measures_each_point_against_its_rgj():
    a = ScriptedRGJ("a", squared_dist=lambda p: p[:, 0] * 10)
    b = ScriptedRGJ("b", squared_dist=lambda p: p[:, 0] * 100)
    out = RiskField([a, b]).squared_dist_per([[1, 0], [2, 0], [3, 0]], [1, 0, 1], False)
    np.testing.assert_array_equal(out, [100, 20, 300])
    assert [c[2] for c in b.calls_to("squared_dist")] == [{"scaled": False, "inverted": True}]
    np.testing.assert_array_equal(b.calls_to("squared_dist")[0][1], [[1, 0], [3, 0]])


def test_squared_dist_per_pairs_point_i_with_rgj_i_after_a_warning():
    rgjs = [ScriptedRGJ(str(i), squared_dist=lambda p, i=i: np.full(len(p), float(i))) for i in range(3)]
    with pytest.warns(UserWarning) as record:
        out = RiskField(rgjs).squared_dist_per([[0, 0], [1, 1], [2, 2]], [0, 1])
    assert [str(w.message) for w in record] == [MISMATCH_EACH]
    np.testing.assert_array_equal(out, [0.0, 1.0, 2.0])


@pytest.mark.parametrize("idxs", [None, []])
def test_squared_dist_per_without_indexes_raises(idxs):
    with pytest.raises(RuntimeError, match="^The number of points doesn't match the number of indexes$"):
        RiskField([ScriptedRGJ("a")]).squared_dist_per([[0, 0]], idxs)


def test_squared_dist_per_is_float64_for_integer_points_and_empty_for_no_point():
    rgj = ScriptedRGJ("a", squared_dist=lambda p: p[:, 0] + 0.5)
    out = RiskField([rgj]).squared_dist_per(np.array([[1, 0], [2, 0]]), [0, 0])
    assert out.dtype == np.float64 and out.tolist() == [1.5, 2.5]
    assert rgj.calls_to("squared_dist")[0][1].dtype.kind == "i"  # converted with array only
    for points in ([], np.zeros((0, 2), int)):
        empty = RiskField([rgj]).squared_dist_per(points)
        assert empty.shape == (0,) and empty.dtype == np.float64


@pytest.mark.parametrize(
    "call, error",
    [(lambda f: f.squared_dist_list([[0, 0]], [5]), IndexError),
     (lambda f: f.squared_dist_per([[0, 0]], [5]), IndexError),
     (lambda f: f.squared_dist_list(), TypeError),
     (lambda f: f.squared_dist([[0, 0]], None, True, True, False, 2, 9), TypeError),
     (lambda f: f.squared_dist_per([[0, 0]], [0], True, True, 1), TypeError)],
)
def test_errors(call, error):
    with pytest.raises(error):
        call(RiskField([ScriptedRGJ("a")]))


def test_rgjs_none_raises_type_errors():
    field = RiskField([ScriptedRGJ("a")])
    field.rgjs = None
    with pytest.raises(TypeError, match="has no len"):
        field.squared_dist_list([[0, 0]])
    with pytest.raises(TypeError, match="not subscriptable"):
        field.squared_dist_list([[0, 0]], [0])
