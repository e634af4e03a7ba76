"""Risk gradient: nearest RGJ without a tree, sum over the quad with one."""

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree


def constant(gx, gy):
    return lambda p: np.tile([gx, gy], (len(np.atleast_2d(p)), 1)).astype(float)


@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_empty_field_gives_points_times_zero():
    out = RiskField().gradient([[1, -2], [np.inf, 3]])
    assert out[0].tolist() == [0.0, -0.0] and np.signbit(out[0, 1])
    assert np.isnan(out[1, 0]) and out[1, 1] == 0.0


def test_without_tree_each_point_takes_its_nearest_rgj():
    a = ScriptedRGJ("a", squared_dist=[5.0, 1.0, 9.0], gradient=lambda p: p * 10)
    b = ScriptedRGJ("b", squared_dist=[2.0, 3.0, 0.5], gradient=lambda p: p * 100)
    out = RiskField([a, b]).gradient([[1, 1], [2, 2], [3, 3]])
    np.testing.assert_array_equal(out, [[100, 100], [20, 20], [300, 300]])
    [(_, pts_a, flags)] = a.calls_to("gradient")
    np.testing.assert_array_equal(pts_a, [[2, 2]])
    assert flags == {"min_dist_select": True}
    [(_, pts_b, _)] = b.calls_to("gradient")
    np.testing.assert_array_equal(pts_b, [[1, 1], [3, 3]])


def test_without_tree_squared_dist_is_reached_on_the_instance():
    seen = []

    class Field(RiskField):
        def squared_dist(self, **kwargs):
            seen.append(kwargs)
            return None, np.array([1, 1])

    a, b = ScriptedRGJ("a", gradient=constant(1, 2)), ScriptedRGJ("b", gradient=constant(3, 4))
    out = Field([a, b]).gradient([[0, 0], [1, 1]], False)
    np.testing.assert_array_equal(out, [[3, 4], [3, 4]])
    assert list(seen[0]) == ["points", "return_reference"] and seen[0]["return_reference"] is True
    assert b.calls_to("gradient")[0][2] == {"min_dist_select": False} and a.calls == []


def test_with_tree_points_sum_their_quads_rgjs():
    rgjs = [ScriptedRGJ("a", gradient=constant(1, 2)), ScriptedRGJ("b", gradient=constant(50, 50)),
            ScriptedRGJ("c", gradient=lambda p: p * 0.5)]
    chains = {0.0: [ScriptedNode([0, 1, 2]), ScriptedNode([0, 2])], 1.0: [ScriptedNode([])],
              2.0: [ScriptedNode([1])]}
    field = RiskField(rgjs)
    field.quadtree = tree = ScriptedTree(chain_of=lambda p: chains[p[0]])
    out = field.gradient([[0, 4], [1, 0], [0, 6], [2, 0]])
    np.testing.assert_array_equal(out, [[1, 4], [0, 0], [1, 5], [50, 50]])
    assert tree.calls == [("find_quads_chain", 2)]
    field.gradient([[0, 0]], max_depth=8)
    assert tree.calls[-1] == ("find_quads_chain", 8)


@pytest.mark.parametrize("answer", [[1.0, 2.0], np.array([[1, 2]]), np.array([1, 2], np.float32)])
def test_with_tree_broadcastable_answers_are_added(answer):
    field = RiskField([ScriptedRGJ("a", gradient=answer), ScriptedRGJ("b", gradient=answer)])
    field.quadtree = ScriptedTree(default_chain=[ScriptedNode([0, 1])])
    np.testing.assert_array_equal(field.gradient([[0, 0], [5, 5], [1, 1]]), [[2, 4]] * 3)


def test_single_point_gives_one_row():
    field = RiskField([ScriptedRGJ("a", gradient=constant(1, 2))])
    assert field.gradient((1, 2)).shape == (1, 2)


def test_answers_that_do_not_broadcast_raise():
    field = RiskField([ScriptedRGJ("a", gradient=np.zeros((3, 3)))])
    field.quadtree = ScriptedTree(default_chain=[ScriptedNode([0])])
    with pytest.raises(ValueError):
        field.gradient([[0, 0], [1, 1]])


@pytest.mark.parametrize("args", [(), ([[0, 0]], True, 2, 1)])
def test_argument_errors(args):
    with pytest.raises(TypeError):
        RiskField([ScriptedRGJ("a")]).gradient(*args)
