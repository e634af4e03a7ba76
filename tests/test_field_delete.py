"""Deleting RGJs: positions, the returned field, the box and centre, and the
repair of the quadtree (pinned on hand-made trees, checked on real ones)."""

import warnings

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ
from vesk.field.quadtree import QuadNode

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


# ------------------------------------------- native repair vs attribute walk


class AttributeWalkedTree(ambrel.QuadTree):
    """The package's tree under another class: a deletion repairs it through
    the node attributes."""


class OddNode(QuadNode):
    """A node of another class hung into a tree: the native repair hands it
    (and what hangs below it) to the attribute walk."""


def line_strings(rng, count, high=10.0):
    return [LineStringRGJ(coordinates=rng.uniform(0, high, (3, 2)),
                          repulsion=np.diag(rng.uniform(0.05, 0.6, 2))) for _ in range(count)]


def tree_state(tree):
    """Every node's data in walk order, and the leaves as walk positions."""
    nodes = tree_nodes(tree.root)
    position = {id(n): k for k, n in enumerate(nodes)}
    state = [(type(n).__name__, tuple(n.center), n.size,
              [c is None for c in n.children], [c is None for c in n.neighbors],
              np.asarray(n.rgj_idx).tolist(), np.asarray(n.rgj_idx).dtype.str,
              np.asarray(n.rgj_risks).tolist(), np.asarray(n.rgj_risks).dtype.str,
              n.boundary_zone, n.boundary_max_range, n.leaf) for n in nodes]
    return state, sorted(position.get(id(n), -1) for n in tree.leaves)


def read_every_node(field, rng):
    for node in tree_nodes(field.quadtree.root):
        node.rgj_idx, node.rgj_risks  # made into arrays from here on


def edit_nodes(field, rng):
    """What other code may leave in nodes: lists, other dtypes, an infinite
    risk, and risks no longer as long as the indexes on a leaf nobody
    deletes from."""
    nodes = [n for n in tree_nodes(field.quadtree.root) if len(n.rgj_idx)]
    for k in rng.choice(len(nodes), 8, replace=False):
        node = nodes[k]
        node.rgj_idx = node.rgj_idx.tolist()
        node.rgj_risks = np.asarray(node.rgj_risks, dtype=np.float32)
    node = nodes[int(rng.integers(len(nodes)))]
    risks = np.array(node.rgj_risks, dtype=float)
    risks[0] = np.inf
    node.rgj_risks = risks


def hang_odd_node(field, rng):
    tree = field.quadtree
    inner = [n for n in tree_nodes(tree.root) if not n.leaf and n is not tree.root]
    parent = inner[len(inner) // 2]
    name = next(k for k in ("tl", "tr", "bl", "br") if parent[k] is not None)
    old = parent[name]
    odd = OddNode(old.center, old.size)
    odd.rgj_idx, odd.rgj_risks = old.rgj_idx.copy(), old.rgj_risks.copy()
    odd.boundary_zone, odd.boundary_max_range = old.boundary_zone, old.boundary_max_range
    odd.leaf, odd.children = old.leaf, list(old.children)
    tree.replace_branch(parent, name, odd)


def merge_ten(field, rng):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        field.addField(RiskField(line_strings(rng, 10, high=14.0)))


def in_lower_left(field):
    return [k for k, r in enumerate(field.rgjs) if np.all(r.coordinates.mean(axis=0) < 5.0)]


@pytest.mark.parametrize("seed, conservative, prepare, positions", [
    (0, False, None, "ten"),
    (1, True, None, "ten"),
    (2, False, None, "lower left"),
    (3, True, None, "lower left"),
    (4, False, None, "all"),
    (5, False, None, [-1, -1, 3, -57, 3, 0, -2]),
    (6, True, merge_ten, [1, 58, 61, -1, -3]),
    (7, False, read_every_node, "ten"),
    (8, False, edit_nodes, "ten"),
    (11, True, hang_odd_node, "lower left"),
])
def test_native_repair_gives_the_tree_of_the_attribute_walk(monkeypatch, seed, conservative, prepare,
                                                            positions):
    base = line_strings(np.random.default_rng(seed), 60)
    fields, leaf_counts = {}, {}
    for how in ("native", "attributes"):
        rng = np.random.default_rng(seed + 100)
        # Both trees are prepared alike (a merge included); only the repair
        # differs: the module's QuadTree name no longer is the tree's class.
        field = RiskField(list(base), minimum_cell_size=..., conservative=conservative)
        if prepare is not None:
            prepare(field, rng)
        doomed = positions
        if isinstance(positions, str):
            doomed = {"ten": lambda: rng.choice(len(field), 10, replace=False),
                      "lower left": lambda: in_lower_left(field),
                      "all": lambda: range(len(field))}[positions]()
        before = len(field.quadtree.leaves)
        with monkeypatch.context() as patch:
            if how == "attributes":
                patch.setattr(ambrel, "QuadTree", AttributeWalkedTree)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                field.delRGJ(doomed)
            leaf_counts[how] = (before, len(field.quadtree.leaves))
            fields[how] = field
    native = fields["native"]
    assert tree_state(native.quadtree) == tree_state(fields["attributes"].quadtree)
    assert leaf_counts["native"] == leaf_counts["attributes"]
    if positions == "lower left":
        # the emptied corner collapses inner quads
        assert leaf_counts["native"][1] < leaf_counts["native"][0]
    nodes = tree_nodes(native.quadtree.root)
    assert native.quadtree.leaves == {n for n in nodes if n.leaf}
    if prepare is not edit_nodes:
        assert all(np.all((0 <= n.rgj_idx) & (n.rgj_idx < len(native))) for n in nodes)
    if conservative:
        # a tree that dropped no dominated RGJ still serves every point
        points = np.random.default_rng(seed).uniform(-3, 17, (2000, 2))
        through_tree = native.eval(points)
        plain = native.eval(points, filted_idx=list(range(len(native))))
        assert np.max(np.abs(through_tree - plain), initial=0.0) <= native.quadtree.risk_epsilon
