"""Deleting RGJs: positions, the returned field, the box and centre, and the
repair of the quadtree (pinned on hand-made trees, checked on real ones)."""

import warnings

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

from scripted import ScriptedRGJ, StandInNode, StandInTree, VertexRGJ, tree_nodes


def box(name, x0, y0, x1, y1):
    return ScriptedRGJ(name, bbox=((x0, y0), (x1, y1)))


def names(rgjs):
    return [r.name for r in rgjs]


@pytest.fixture
def five():
    return RiskField([box(f"a{i}", i, 0, i + 1, 1) for i in range(5)])


# ---------------------------------------------------------------- positions


@pytest.mark.parametrize("idxs, left", [
    (-1, ["a0", "a1", "a2", "a3"]),
    ([2, 2, -3], ["a0", "a1", "a3", "a4"]),
    (np.array([4, 0]), ["a1", "a2", "a3"]),
    ([1.7, 3], ["a0", "a2", "a4"]),
    (True, ["a0", "a2", "a3", "a4"]),
    ([], ["a0", "a1", "a2", "a3", "a4"]),
    ([-5, 4], ["a1", "a2", "a3"]),
])
def test_positions(five, idxs, left):
    assert five.delRGJ(idxs) is None
    assert names(five.rgjs) == left


@pytest.mark.parametrize("idxs", [5, -6, [0, 5], [1, -7]])
def test_position_outside_the_field_raises_before_deleting(five, idxs):
    with pytest.raises(IndexError, match="out of range"):
        five.delRGJ(idxs)
    assert len(five) == 5


def test_position_on_an_empty_field_raises():
    with pytest.raises(IndexError):
        RiskField().delRGJ(0)


def test_pop_field_returns_removed_rgjs_in_descending_former_position():
    class Sub(RiskField):
        pass

    field = Sub([box(f"a{i}", i, 0, i + 1, 1) for i in range(5)])
    popped = field.delRGJ([0, 3], pop_field=True)
    assert type(popped) is RiskField
    assert names(popped.rgjs) == ["a3", "a0"] and popped.quadtree is None
    assert names(field.rgjs) == ["a1", "a2", "a4"]


def test_box_and_following_centre_are_updated(five):
    five.delRGJ([0, 1])
    assert five.bbox.tolist() == [[2, 0], [5, 1]]
    assert five.center_point.tolist() == [3.5, 0.5]


def test_without_box_reload_the_box_stays(five):
    five.delRGJ(0, False)
    assert five.bbox.tolist() == [[0, 0], [5, 1]]
    assert five.center_point.tolist() == [2.5, 0.5]


def test_given_centre_stays(five):
    field = RiskField(five.rgjs[:], center_point=np.array([9.0, 9.0]))
    field.delRGJ(0)
    assert field.center_point.tolist() == [9.0, 9.0]


def test_deleting_everything_keeps_the_last_centre(five):
    five.delRGJ(range(5))
    assert len(five) == 0 and five.bbox.dtype == object
    assert five.center_point.tolist() == [2.5, 0.5]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"delRGJ\(\) takes at least 1 positional argument \(0 given\)"),
    ((0, True, False, 1), {}, r"delRGJ\(\) takes at most 3 positional arguments \(4 given\)"),
    ((0,), {"other": 1}, r"delRGJ\(\) got an unexpected keyword argument 'other'"),
])
def test_argument_errors(five, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        five.delRGJ(*args, **kwargs)


# ---------------------------------------------------------------- repair of a hand-made tree


@pytest.fixture
def repaired():
    """Four RGJs; deleting position 1. S is a small inner quad left empty
    (it collapses), T a large one (it keeps its children, which are cleaned)."""
    p = StandInNode("P", [0, 2, 3], [0.1, 0.2, 0.3])
    q = StandInNode("Q", [1, 3], [0.4, 0.8])
    s1, s2 = StandInNode("S1", [1], [0.4]), StandInNode("S2")
    s = StandInNode("S", [1], [0.4], children={"tl": s1, "tr": s2}, size=1.0)
    t1, t2 = StandInNode("T1", [1], [0.4]), StandInNode("T2")
    t = StandInNode("T", [1], [0.4], children={"tl": t1, "br": t2}, size=4.0)
    root = StandInNode("R", [0, 1, 2, 3], [0.1, 0.4, 0.2, 0.8],
                       children={"tl": p, "tr": q, "bl": s, "br": t}, size=8.0)
    tree = StandInTree(root, max_sector_size=2.0)
    field = RiskField([box(f"a{i}", i, 0, i + 1, 1) for i in range(4)])
    field.quadtree = tree
    nodes = {n.name: n for n in tree_nodes(root)}
    field.delRGJ(1)
    return field, tree, nodes


def test_repair_drops_and_renumbers_indexes(repaired):
    field, _, nodes = repaired
    assert names(field.rgjs) == ["a0", "a2", "a3"]
    assert nodes["R"].rgj_idx.tolist() == [0, 1, 2]
    assert nodes["R"].rgj_risks.tolist() == [0.1, 0.2, 0.8]
    assert nodes["P"].rgj_idx.tolist() == [0, 1, 2]
    assert nodes["P"].rgj_risks.tolist() == [0.1, 0.2, 0.3]
    assert nodes["Q"].rgj_idx.tolist() == [2] and nodes["Q"].rgj_risks.tolist() == [0.8]
    assert nodes["Q"].boundary_max_range == 0.8 and nodes["Q"].boundary_zone == 1


def test_repair_collapses_a_small_empty_inner_quad(repaired):
    _, tree, nodes = repaired
    s = nodes["S"]
    assert s.leaf and s.children == [None] * 4 and s.neighbors == [None] * 8
    assert s in tree.leaves and not {nodes["S1"], nodes["S2"]} & tree.leaves
    assert ("search_leaves", s) in tree.calls and ("mark_leaf", s) in tree.calls
    assert nodes["S1"].rgj_idx.tolist() == [1]  # the dropped subtree is not visited


def test_repair_cleans_the_children_of_a_large_empty_inner_quad(repaired):
    _, tree, nodes = repaired
    t = nodes["T"]
    assert not t.leaf and t["tl"] is nodes["T1"] and t.rgj_idx.size == 0
    assert (t.boundary_max_range, t.boundary_zone) == (0.0, 1)
    assert nodes["T1"].rgj_idx.size == 0 and nodes["T1"].rgj_risks.size == 0
    assert nodes["T1"] in tree.leaves


@pytest.mark.parametrize("risks, expected", [
    ([0.9, 0.3, 0.7], (0.7, 1)),
    ([0.9, 0.3, np.inf], (np.inf, 0)),
    ([0.9], (0.0, 1)),
])
def test_repair_recomputes_the_boundary_summary(risks, expected):
    node = StandInNode("L", list(range(len(risks))), risks)
    field = RiskField([box(f"a{i}", i, 0, i + 1, 1) for i in range(len(risks))])
    field.quadtree = StandInTree(node)
    field.delRGJ(0)
    assert (node.boundary_max_range, node.boundary_zone) == expected
    assert isinstance(node.boundary_max_range, float)
    assert node.rgj_idx.tolist() == list(range(len(risks) - 1))


def test_repair_rejects_a_tree_listing_an_index_outside_the_field():
    field = RiskField([box(f"a{i}", i, 0, i + 1, 1) for i in range(2)])
    field.quadtree = StandInTree(StandInNode("L", [0, 7]))
    with pytest.raises(IndexError, match="7"):
        field.delRGJ(0)


# ---------------------------------------------------------------- real trees


def random_rgjs(rng, count, kind="vertices"):
    make = {"vertices": lambda c, r: VertexRGJ(c, r),
            "line strings": lambda c, r: LineStringRGJ(coordinates=c, repulsion=r)}[kind]
    return [make(rng.uniform(0, 10, (3, 2)), np.diag(rng.uniform(0.05, 0.6, 2))) for _ in range(count)]


def node_lists(field):
    return {node: [field.rgjs[i] for i in node.rgj_idx] for node in tree_nodes(field.quadtree.root)}


@pytest.mark.parametrize("seed, kind", [(0, "vertices"), (1, "vertices"), (2, "line strings"),
                                        (3, "line strings")])
def test_conservative_tree_serves_every_point_after_deletions(seed, kind):
    rng = np.random.default_rng(seed)
    field = RiskField(random_rgjs(rng, 40, kind), minimum_cell_size=..., conservative=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        field.delRGJ(rng.choice(40, 8, replace=False))
        field.delRGJ([0, -1])
    assert [str(w.message) for w in caught] == ["Quadtree made non-conservative"]
    assert field.quadtree.conservative is False and len(field) == 30
    points = np.vstack([rng.uniform(-3, 13, (3000, 2))] + [r.coordinates for r in field.rgjs])
    through_tree = field.eval(points)
    plain = field.eval(points, filted_idx=list(range(len(field))))
    assert np.max(np.abs(through_tree - plain)) <= field.quadtree.risk_epsilon
    nodes = tree_nodes(field.quadtree.root)
    assert field.quadtree.leaves == {n for n in nodes if n.leaf}


@pytest.mark.parametrize("seed", [3, 4])
def test_renumbered_quads_list_the_same_rgjs_as_before(seed):
    rng = np.random.default_rng(seed)
    field = RiskField(random_rgjs(rng, 30), minimum_cell_size=...)
    before = node_lists(field)
    doomed = {id(field.rgjs[i]) for i in (3, 11, 29)}
    field.delRGJ([3, 11, 29])
    after = node_lists(field)
    for node, rgjs in after.items():
        assert [id(r) for r in rgjs] == [id(r) for r in before[node] if id(r) not in doomed]
        assert len(node.rgj_idx) == len(node.rgj_risks)


def test_deleting_everything_with_a_tree_cleans_it_and_keeps_the_centre():
    rng = np.random.default_rng(5)
    field = RiskField(random_rgjs(rng, 6), minimum_cell_size=...)
    centre = field.center_point.copy()
    popped = field.delRGJ(range(6), pop_field=True)
    assert len(popped) == 6 and len(field) == 0
    assert np.array_equal(field.center_point, centre)
    assert all(node.rgj_idx.size == 0 for node in tree_nodes(field.quadtree.root))
    assert np.all(field.eval(rng.uniform(0, 10, (50, 2))) == 0)
