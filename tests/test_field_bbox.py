"""Bounding-box queries: in_bbox and find_bbox on both paths."""

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree


def holding(*names):
    """RGJs named 0..5 of which the given ones hold every point."""
    return [ScriptedRGJ(str(i), in_bbox=(str(i) in names)) for i in range(6)]


def asked(rgjs):
    return [r.name for r in rgjs if r.calls_to("in_bbox")]


def test_plain_in_bbox_stops_at_the_first_hit():
    rgjs = holding("1", "3")
    assert RiskField(rgjs).in_bbox([0.5, 0.5]) is True
    assert asked(rgjs) == ["0", "1"]
    point = rgjs[0].calls_to("in_bbox")[0][1]
    assert point.shape == (2,) and point.dtype == np.float64


@pytest.mark.parametrize("method, expected", [("in_bbox", False), ("find_bbox", [])])
def test_empty_field(method, expected):
    out = getattr(RiskField(), method)((1, 2))
    if method == "in_bbox":
        assert out is False
    else:
        assert out.dtype.kind == "i" and out.tolist() == expected


def test_in_bbox_with_tree_trusts_the_single_quad():
    rgjs = holding("4")
    field = RiskField(rgjs)
    leaf = ScriptedNode([2, 4, 3])
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([0, 1, 2, 3, 4]), leaf])
    assert field.in_bbox((1, 1)) is True
    assert asked(rgjs) == ["2", "4"] and tree.calls == [("find_quad", 5)]
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([4]), ScriptedNode([])])
    assert field.in_bbox((1, 1), max_depth=1) is False
    assert tree.calls == [("find_quad", 1)]


def test_in_bbox_with_filter_ignores_the_tree_and_looks_up_first():
    rgjs = holding("0", "2")
    field = RiskField(rgjs)
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([])])
    assert field.in_bbox((0, 0), [5, -4]) is True
    assert asked(rgjs) == ["2", "5"] and tree.calls == []
    with pytest.raises(IndexError):
        field.in_bbox((0, 0), [0, 9])
    assert len(rgjs[0].calls_to("in_bbox")) == 0


def test_find_bbox_plain_lists_every_hit_in_order():
    out = RiskField(holding("1", "3", "5")).find_bbox([0, 0])
    assert out.dtype.kind == "i" and out.tolist() == [1, 3, 5]


@pytest.mark.parametrize("filted_idx, expected", [([4, 1], [4, 1]), ([0, 2], []), ([-1, 1], [-1, 1])])
def test_find_bbox_with_filter_keeps_its_order_and_values(filted_idx, expected):
    rgjs = holding("1", "4", "5")
    field = RiskField(rgjs)
    field.quadtree = tree = ScriptedTree()
    out = field.find_bbox((0, 0), filted_idx)
    assert out.dtype.kind == "i" and out.tolist() == expected and tree.calls == []


def test_find_bbox_with_tree_stops_at_the_deepest_quad_with_a_hit():
    rgjs = holding("5", "0")
    field = RiskField(rgjs)
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([0, 1, 2, 5]), ScriptedNode([2, 5])])
    assert field.find_bbox((1, 1)).tolist() == [5]
    assert sorted(asked(rgjs)) == ["2", "5"] and tree.calls == [("find_quads_chain", 3)]


def test_find_bbox_with_tree_climbs_without_retesting_then_scans_everything():
    rgjs = holding("0")
    field = RiskField(rgjs)
    root, mid, leaf = ScriptedNode([0, 1, 2]), ScriptedNode([]), ScriptedNode([1, 2])
    field.quadtree = ScriptedTree(default_chain=[root, mid, leaf])
    assert field.find_bbox((1, 1), max_depth=2).tolist() == [0]
    assert [len(r.calls_to("in_bbox")) for r in rgjs] == [1, 1, 1, 0, 0, 0]
    # No hit in the chain: every RGJ is tested, the walked ones again.
    rgjs = holding("4")
    field = RiskField(rgjs)
    field.quadtree = ScriptedTree(default_chain=[root, leaf])
    out = field.find_bbox((1, 1))
    assert out.dtype.kind == "i" and out.tolist() == [4]
    assert [len(r.calls_to("in_bbox")) for r in rgjs] == [2, 2, 2, 1, 1, 1]


def test_find_bbox_with_tree_and_no_hit_anywhere_is_an_empty_index_array():
    field = RiskField(holding())
    field.quadtree = ScriptedTree(default_chain=[ScriptedNode([0])])
    out = field.find_bbox((1, 1))
    assert out.shape == (0,) and out.dtype.kind == "i"
    assert np.arange(3)[out].shape == (0,)


def test_answers_are_used_by_their_truth():
    rgjs = [ScriptedRGJ("0", in_bbox=np.bool_(False)), ScriptedRGJ("1", in_bbox=2), ScriptedRGJ("2", in_bbox=0.0)]
    field = RiskField(rgjs)
    assert field.in_bbox((0, 0)) is True
    assert field.find_bbox((0, 0)).tolist() == [1]
    assert field.find_bbox((0, 0), [2, 1]).tolist() == [1]


@pytest.mark.parametrize("method", ["in_bbox", "find_bbox"])
def test_errors(method):
    field = RiskField(holding())
    with pytest.raises(TypeError):
        getattr(field, method)()
    with pytest.raises(TypeError):
        getattr(field, method)((0, 0), None, 3, 4)
    field.rgjs = None
    with pytest.raises(TypeError, match="not iterable"):
        getattr(field, method)((0, 0))
    with pytest.raises(TypeError, match="not subscriptable"):
        getattr(field, method)((0, 0), [0])
