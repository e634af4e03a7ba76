"""Risk evaluation: eval on both paths, eval_per, and calling the field."""

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree

P0, P1, P2, P3 = (0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (3.0, 0.0)


def by_x(table):
    """An eval answer that looks each point up by its x coordinate."""
    return lambda pts: np.array([table[float(p[0])] for p in np.atleast_2d(pts)])


def tree_of(chains):
    return ScriptedTree(chain_of=lambda p: chains[p])


def test_plain_path_takes_the_maximum_and_asks_each_rgj_once():
    a = ScriptedRGJ("a", eval=[0.2, 0.9])
    b = ScriptedRGJ("b", eval=[0.5, 0.1])
    field = RiskField([a, b])
    out = field.eval([[0, 0], [1, 1]])
    np.testing.assert_array_equal(out, [0.5, 0.9])
    assert out.dtype == np.float64
    for rgj in (a, b):
        [(name, pts, _)] = rgj.calls_to("eval")
        assert pts.dtype == np.float64 and pts.shape == (2, 2)


def test_single_point_is_one_row():
    a = ScriptedRGJ("a", eval=[0.3])
    out = RiskField([a]).eval((4, 5))
    np.testing.assert_array_equal(out, [0.3])
    np.testing.assert_array_equal(a.calls_to("eval")[0][1], [[4.0, 5.0]])


def test_nan_from_any_rgj_propagates_like_numpy_max():
    rgjs = [ScriptedRGJ("a", eval=[0.1, np.nan, 0.5]), ScriptedRGJ("b", eval=[np.nan, 0.2, 0.4])]
    out = RiskField(rgjs).eval(np.zeros((3, 2)))
    np.testing.assert_array_equal(np.isnan(out), [True, True, False])
    assert out[2] == 0.5


def test_random_answers_match_numpy_max():
    rng = np.random.default_rng(4)
    answers = rng.random((6, 50))
    field = RiskField([ScriptedRGJ(str(i), eval=answers[i]) for i in range(6)])
    np.testing.assert_array_equal(field.eval(rng.random((50, 2))), answers.max(axis=0))
    np.testing.assert_array_equal(field.eval(rng.random((50, 2)), [4, 1]), answers[[4, 1]].max(axis=0))


@pytest.mark.parametrize(
    "filted_idx, called",
    [([1, 1], ["b", "b"]), ([-1], ["c"]), (np.array([2, 0]), ["c", "a"]), ((0,), ["a"])],
)
def test_filter_selects_rgjs_in_its_order(filted_idx, called):
    order = []
    rgjs = [ScriptedRGJ(n, eval=lambda p, n=n: order.append(n) or np.full(len(p), ord(n) / 100.0))
            for n in "abc"]
    out = RiskField(rgjs).eval([[0, 0], [1, 1]], filted_idx)
    assert order == called
    np.testing.assert_array_equal(out, [max(ord(n) for n in called) / 100.0] * 2)


@pytest.mark.filterwarnings("ignore:invalid value encountered")
@pytest.mark.parametrize("use_tree", [False, True])
def test_no_candidates_give_row_sums_times_zero(use_tree):
    field = RiskField([ScriptedRGJ("a", eval=[9.0, 9.0, 9.0])])
    if use_tree:
        field.quadtree = ScriptedTree(default_chain=[ScriptedNode([0])])
    out = field.eval([[1, 2], [np.inf, 0], [-3, np.nan]], filted_idx=[])
    np.testing.assert_array_equal(out[0], 0.0)
    assert np.isnan(out[1]) and np.isnan(out[2])
    assert field[0].calls == []


@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_empty_field_without_tree_gives_zeros_and_nan_for_non_finite_points():
    out = RiskField().eval([[1, 2], [np.inf, 1]])
    assert out[0] == 0.0 and np.isnan(out[1])


def test_empty_field_with_tree_gives_plain_zeros_without_grouping():
    field = RiskField()
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([])])
    out = field.eval([[1, 2], [np.inf, 1]])
    np.testing.assert_array_equal(out, [0.0, 0.0])
    assert tree.calls == []


def test_tree_path_consults_only_the_serving_quads_rgjs():
    rgjs = [ScriptedRGJ(n, eval=by_x({0.0: 0.1 * (i + 1), 1.0: 0.2 * (i + 1), 2.0: 0.7, 3.0: 0.9}))
            for i, n in enumerate("abc")]
    a_quad = ScriptedNode([0], "A")
    bc_quad = ScriptedNode([1, 2], "BC")
    empty = ScriptedNode([], "E")
    root = ScriptedNode([0, 1, 2], "root")
    field = RiskField(rgjs)
    field.quadtree = tree_of({P0: [root, a_quad], P1: [root, bc_quad], P2: [root, a_quad],
                              P3: [empty]})
    out = field.eval([P0, P1, P2, P3])
    # P3's quad lists nothing: 0 although RGJs would give it 0.9.
    np.testing.assert_allclose(out, [0.1, 0.6, 0.7, 0.0])
    np.testing.assert_array_equal(rgjs[0].calls_to("eval")[0][1], [P0, P2])
    for rgj in rgjs[1:]:
        [(_, pts, _)] = rgj.calls_to("eval")
        np.testing.assert_array_equal(pts, [P1])


def test_tree_path_passes_max_depth_and_filter_bypasses_tree():
    field = RiskField([ScriptedRGJ("a", eval=lambda p: np.full(len(p), 0.5))])
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([0])])
    field.eval([P0, P1])
    field.eval([P0], max_depth=7)
    assert tree.calls == [("find_quads_chain", 2), ("find_quads_chain", 7)]
    np.testing.assert_array_equal(field.eval([P0], [0]), [0.5])
    assert len(tree.calls) == 2


class RecordingField(RiskField):
    __slots__ = ()
    log = []

    def eval(self, points, filted_idx=None, max_depth=2):
        RecordingField.log.append((np.array(points), filted_idx, max_depth))
        return super().eval(points, filted_idx, max_depth)


def test_tree_path_reaches_eval_on_the_instance_per_quad():
    RecordingField.log = []
    field = RecordingField([ScriptedRGJ("a", eval=lambda p: p[:, 0] / 10), ScriptedRGJ("b")])
    a_quad, b_quad = ScriptedNode([0], "A"), ScriptedNode([1, 0], "B")
    field.quadtree = tree_of({P0: [a_quad], P1: [b_quad], P2: [a_quad]})
    out = field.eval([P0, P1, P2])
    np.testing.assert_allclose(out, [0.0, 0.1, 0.2])
    outer, first, second = RecordingField.log
    assert outer[1] is None
    np.testing.assert_array_equal(first[0], [P0, P2])
    assert first[1] is a_quad.rgj_idx and first[2] == 2
    np.testing.assert_array_equal(second[0], [P1])
    assert second[1] is b_quad.rgj_idx


def test_calling_the_field_is_eval_by_attribute_lookup():
    RecordingField.log = []
    field = RecordingField([ScriptedRGJ("a", eval=lambda p: p[:, 1])])
    out = field([[0, 1], [0, 2]], None, 4)
    np.testing.assert_array_equal(out, [1.0, 2.0])
    [(pts, filt, depth)] = RecordingField.log
    assert filt is None and depth == 4
    plain = RiskField([ScriptedRGJ("a", eval=lambda p: p[:, 1])])
    np.testing.assert_array_equal(plain([[0, 3]]), plain.eval([[0, 3]]))
    np.testing.assert_array_equal(plain(points=[[0, 3]], filted_idx=[0]), [3.0])
    with pytest.raises(TypeError):
        plain()
    with pytest.raises(TypeError):
        plain([[0, 0]], None, 2, 5)
    with pytest.raises(TypeError):
        plain([[0, 0]], depth=3)


class RegroupingField(RiskField):
    __slots__ = ()

    def _RiskField__group_points_by_quads_with_rgjs(self, points, max_depth=3):
        # Serves the last point by quad 0 and the others by quad 1.
        n = len(np.atleast_2d(points))
        return [ScriptedNode([0]), ScriptedNode([1])], {1: list(range(n - 1)), 0: [n - 1]}


def test_overridden_grouping_is_honoured():
    field = RegroupingField([ScriptedRGJ("a", eval=lambda p: np.full(len(p), 0.25)),
                             ScriptedRGJ("b", eval=lambda p: np.full(len(p), 0.75))])
    field.quadtree = ScriptedTree()
    np.testing.assert_array_equal(field.eval([P0, P1, P2]), [0.75, 0.75, 0.25])


@pytest.mark.parametrize("result, error", [((1, 2, 3), ValueError), ((1,), ValueError),
                                           (([ScriptedNode([0])], None), AttributeError)])
def test_grouping_results_that_do_not_fit_raise(result, error):
    class Odd(RiskField):
        __slots__ = ()

        def _RiskField__group_points_by_quads_with_rgjs(self, points, max_depth=3):
            return result

    field = Odd([ScriptedRGJ("a")])
    field.quadtree = ScriptedTree()
    with pytest.raises(error):
        field.eval([P0])


@pytest.mark.parametrize(
    "setup, filted_idx, error",
    [("none", None, TypeError), ("none", [0], TypeError), ("plain", [3], IndexError),
     ("plain", ["x"], TypeError)],
)
def test_bad_rgjs_or_indexes_raise(setup, filted_idx, error):
    field = RiskField([ScriptedRGJ("a")])
    if setup == "none":
        field.rgjs = None
    with pytest.raises(error):
        field.eval([P0], filted_idx)


def test_rgjs_answering_different_lengths_raise_numpy_error():
    field = RiskField([ScriptedRGJ("a", eval=[0.1, 0.2]), ScriptedRGJ("b", eval=[0.1])])
    with pytest.raises(ValueError):
        field.eval([P0, P1])


def test_non_float_answers_go_through_numpy():
    field = RiskField([ScriptedRGJ("a", eval=[1, 0]), ScriptedRGJ("b", eval=np.array([0.5, 0.5], np.float32))])
    np.testing.assert_array_equal(field.eval([P0, P1]), [1.0, 0.5])


@pytest.mark.parametrize("args, kwargs", [((), {}), (([[0, 0]], None, 2, 1), {}),
                                          (([[0, 0]],), {"depth": 2}),
                                          (([[0, 0]],), {"points": [[0, 0]]})])
def test_eval_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        RiskField([ScriptedRGJ("a")]).eval(*args, **kwargs)


def test_eval_per_groups_points_by_index():
    a = ScriptedRGJ("a", eval=lambda p: p[:, 0] + 0.5)
    b = ScriptedRGJ("b", eval=lambda p: p[:, 0] + 0.25)
    out = RiskField([a, b]).eval_per([[0, 0], [1, 1], [2, 2]], [1, 0, 1])
    np.testing.assert_array_equal(out, [0.25, 1.5, 2.25])
    [(_, pts_b, _)] = b.calls_to("eval")
    np.testing.assert_array_equal(pts_b, [[0, 0], [2, 2]])
    [(_, pts_a, _)] = a.calls_to("eval")
    np.testing.assert_array_equal(pts_a, [[1, 1]])


def test_eval_per_negative_index_and_empty_batch():
    rgjs = [ScriptedRGJ("a", eval=lambda p: np.zeros(len(p))), ScriptedRGJ("b", eval=lambda p: np.ones(len(p)) / 2)]
    np.testing.assert_array_equal(RiskField(rgjs).eval_per([[0, 0]], [-1]), [0.5])
    for points in ([], np.zeros((0, 2))):
        out = RiskField(rgjs).eval_per(points, [])
        assert out.shape == (0,) and out.dtype == np.float64


@pytest.mark.parametrize(
    "points, idxs, error, text",
    [((1.0, 2.0), [0], RuntimeError, "The number of points doesn't match the number of indexes"),
     ([[0, 0], [1, 1]], [0], RuntimeError, "The number of points doesn't match the number of indexes"),
     ([[0, 0]], None, TypeError, "object of type 'NoneType' has no len()"),
     ([[0, 0]], [5], IndexError, None)],
)
def test_eval_per_errors(points, idxs, error, text):
    a = ScriptedRGJ("a")
    with pytest.raises(error) as info:
        RiskField([a]).eval_per(points, idxs)
    if text:
        assert str(info.value) == text
    assert a.calls == []


# Real line strings answer through the geometry base's native entry points;
# an override on a subclass must still be what answers. RGJ 0 overrides one
# method and lies on y = 100, RGJ 1 is plain and lies on y = 0; p0 is on
# RGJ 0, p1 on RGJ 1, far enough apart that the tree separates them.

P_ON_0, P_ON_1 = (0.0, 100.0), (5.0, 0.0)


@pytest.mark.parametrize(
    "method, override, query, plain, through_tree",
    [("eval", lambda self, x: np.full(len(x), 0.5), lambda f: f.eval([P_ON_0, P_ON_1]),
      [0.5, 1.0], [0.5, 1.0]),
     ("squared_dist", lambda self, x, scaled=True, inverted=True: np.full(len(x), 0.25),
      lambda f: f.squared_dist([P_ON_0, P_ON_1]), [0.25, 0.0], [0.25, 0.0]),
     ("gradient", lambda self, x, min_dist_select=True: np.full((len(x), 2), 7.0),
      lambda f: f.gradient([P_ON_0, P_ON_1])[:, 0], [7.0, 0.0], [7.0, 0.0]),
     ("contact_point", lambda self, x, min_dist_select=True: np.full((len(x), 2), 3.0),
      lambda f: f.contact_points([P_ON_0, P_ON_1])[:, 0], [3.0, 3.0, 0.0, 5.0], [3.0, 5.0]),
     ("in_bbox", lambda self, point: False, lambda f: [f.in_bbox(P_ON_0), f.in_bbox(P_ON_1)],
      [False, True], [False, True])],
)
def test_overrides_of_real_geometries_answer(method, override, query, plain, through_tree):
    from vesk.field.geometry.linestring import LineStringRGJ

    overriding = type("Overriding", (LineStringRGJ,), {method: override})
    rgjs = [overriding(coordinates=[[0.0, 100.0], [10.0, 100.0]], repulsion=np.eye(2) * 4.0),
            LineStringRGJ(coordinates=[[0.0, 0.0], [10.0, 0.0]], repulsion=np.eye(2) * 4.0)]
    field = RiskField(rgjs)
    np.testing.assert_allclose(query(field), plain)
    field.enable_quadtree(risk_epsilon=1e-9)
    np.testing.assert_allclose(query(field), through_tree)
