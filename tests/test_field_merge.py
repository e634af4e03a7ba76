"""Merging fields: the plain path, the graft of a second tree onto the
field's tree (pinned on hand-made trees), and the risk through a real tree
after merges."""

import warnings

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ

from scripted import ScriptedRGJ, StandInNode, StandInTree, VertexRGJ, tree_nodes


def box(name, x0, y0, x1, y1):
    return ScriptedRGJ(name, bbox=((x0, y0), (x1, y1)))


def names(field):
    return [r.name for r in field.rgjs]


@pytest.fixture
def five():
    return RiskField([box(f"a{i}", i, 0, i + 1, 1) for i in range(5)])


@pytest.fixture
def three():
    return RiskField([box(f"b{i}", 10 + i, 5, 11 + i, 6) for i in range(3)])


# ---------------------------------------------------------------- plain path


def test_plain_merge_appends_shared_rgjs_and_returns_their_indexes(five, three):
    idx = five.addField(three)
    assert idx.tolist() == [5, 6, 7] and idx.dtype.kind == "i"
    assert names(five) == ["a0", "a1", "a2", "a3", "a4", "b0", "b1", "b2"]
    assert all(five.rgjs[5 + i] is three.rgjs[i] for i in range(3))
    assert five.bbox.tolist() == [[0, 0], [13, 6]]
    # a centre-following field moves its centre to the new box; the size stays
    assert five.center_point.tolist() == [6.5, 3.0]
    assert five.size.tolist() == [5.0, 5.0]


def test_plain_merge_without_box_reload_keeps_box_and_centre_on_old_box(five, three):
    old_box = five.bbox.copy()
    five.addField(three, False)
    assert np.array_equal(five.bbox, old_box)
    assert five.center_point.tolist() == [2.5, 0.5]


def test_plain_merge_keeps_a_given_centre(three):
    field = RiskField([box("a", 0, 0, 1, 1)], center_point=np.array([-3.0, 7.0]))
    field.addField(three)
    assert field.center_point.tolist() == [-3.0, 7.0]


def test_plain_merge_adds_through_addRGJ_with_deferred_work(monkeypatch):
    calls = []

    class Spy(RiskField):
        def addRGJ(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().addRGJ(*args, **kwargs)

    field = Spy([box("a", 0, 0, 1, 1)])
    calls.clear()
    rgj = box("x", 2, 2, 3, 3)
    field.addField([rgj])
    assert calls == [((), {"rgj": rgj, "reload_bbox": False, "_skip_quad": True})]


@pytest.mark.parametrize("incoming", [[], RiskField()], ids=["list", "field"])
def test_merging_nothing_returns_an_empty_index_array(five, incoming):
    idx = five.addField(incoming)
    assert idx.size == 0 and idx.dtype.kind == "i" and len(five) == 5


def test_merging_a_field_into_itself_doubles_it_once(five):
    idx = five.addField(five)
    assert idx.tolist() == [5, 6, 7, 8, 9]
    assert names(five) == [f"a{i}" for i in range(5)] * 2


def test_merging_a_field_sharing_the_list_doubles_it_once(five):
    other = RiskField()
    other.rgjs = five.rgjs
    assert five.addField(other).tolist() == [5, 6, 7, 8, 9]
    assert len(other) == 10


def test_failing_addition_restores_centre_tracking_and_adds_nothing(five):
    with pytest.raises(ValueError, match="RGJ must be an RGJGeometry"):
        five.addField([box("ok", 7, 7, 8, 8), "not an rgj"])
    assert names(five) == [f"a{i}" for i in range(5)]
    five.addRGJ(box("late", 20, 20, 21, 21))
    assert five.center_point.tolist() == [10.5, 10.5]  # still following its box


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"addField\(\) takes at least 1 positional argument \(0 given\)"),
    ((1, 2, 3), {}, r"addField\(\) takes at most 2 positional arguments \(3 given\)"),
    ((1,), {"other": 1}, r"addField\(\) got an unexpected keyword argument 'other'"),
])
def test_argument_errors(five, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        five.addField(*args, **kwargs)


# ---------------------------------------------------------------- graft on a hand-made tree


def receiving_tree(conservative=False):
    """root [0,1,2] with tl: leaf [0]; tr: empty leaf; bl: missing; br: leaf [1,2]."""
    a = StandInNode("A", [0], [0.5])
    b = StandInNode("B")
    c = StandInNode("C", [1, 2], [0.6, 0.7])
    root = StandInNode("R", [0, 1, 2], [0.5, 0.6, 0.7], children={"tl": a, "tr": b, "br": c},
                       size=8.0, center=(4.0, 4.0))
    return StandInTree(root, conservative=conservative)


def second_tree():
    """root [0,1] (one RGJ that always matters); tl: leaf [1]; tr: inner [0]
    over leaf [0]; bl: leaf [0]; br: missing."""
    a2 = StandInNode("A2", [1], [0.2])
    b2a = StandInNode("B2a", [0], [0.9])
    b2 = StandInNode("B2", [0], [0.9], children={"tl": b2a})
    d2 = StandInNode("D2", [0], [0.9])
    root = StandInNode("R2", [0, 1], [np.inf, 0.2], children={"tl": a2, "tr": b2, "bl": d2},
                       boundary_zone=0)
    return StandInTree(root)


@pytest.fixture
def grafted(monkeypatch):
    """A 3-RGJ field with the receiving tree, merged with a 2-RGJ field whose
    tree is second_tree(); returns what the test looks at."""
    built = []
    second = second_tree()

    def fake_quadtree(field, **kwargs):
        built.append((field, kwargs, field.center_point, field.size))
        return second

    monkeypatch.setattr(ambrel, "QuadTree", fake_quadtree)
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(3)])
    field.quadtree = receiving_tree()
    incoming = RiskField([box("n0", 1, 1, 2, 2), box("n1", 2, 2, 3, 3)])
    nodes = {n.name: n for t in (field.quadtree, second) for n in tree_nodes(t.root)}
    idx = field.addField(incoming)
    return field, incoming, idx, nodes, built


def test_graft_returns_appended_indexes_and_builds_second_tree_like_the_first(grafted):
    field, incoming, idx, nodes, built = grafted
    assert idx.tolist() == [3, 4]
    assert names(field) == ["a0", "a1", "a2", "n0", "n1"]
    (tree_field, kwargs, center, size), = built
    assert tree_field is incoming
    assert list(kwargs.items()) == [
        ("minimum_length_limit", 0.25), ("maximum_length_limit", np.inf), ("risk_epsilon", 0.01),
        ("conservative_tol", 0.05), ("size", 8.0), ("build_tree", True), ("conservative", False)]
    # the second tree lies on the receiving tree's root square
    root = field.quadtree.root
    assert center.tolist() == [4.0, 4.0] and center is not root.center
    assert size is field.size


def test_graft_merges_node_data(grafted):
    _, _, _, nodes, _ = grafted
    r, a = nodes["R"], nodes["A"]
    assert r.rgj_idx.tolist() == [0, 1, 2, 3, 4]
    assert r.rgj_risks.tolist() == [0.5, 0.6, 0.7, np.inf, 0.2]
    assert r.boundary_zone == 0 and r.boundary_max_range == np.inf
    assert a.rgj_idx.tolist() == [0, 4] and a.rgj_risks.tolist() == [0.5, 0.2]
    assert a.boundary_zone == 1 and a.boundary_max_range == 0.5  # the larger stays
    assert nodes["C"].rgj_idx.tolist() == [1, 2]  # nothing new there


def test_graft_turns_a_leaf_met_by_an_inner_node_into_an_inner_node(grafted):
    field, _, _, nodes, _ = grafted
    b = nodes["B"]
    assert b.rgj_idx.tolist() == [3] and not b.leaf
    assert b.neighbors == [None] * 8
    assert b["tl"] is nodes["B2a"] and nodes["B2a"].rgj_idx.tolist() == [3]
    assert b["tr"] is None and b not in field.quadtree.leaves
    assert nodes["B2a"] in field.quadtree.leaves


def test_graft_hangs_missing_branches_through_replace_branch(grafted):
    field, _, _, nodes, _ = grafted
    calls = [(c[1].name, c[2], c[3] and c[3].name) for c in field.quadtree.calls
             if c[0] == "replace_branch"]
    # A meets a leaf: each child position is handed None; B gets B2's
    # branches; the root's missing bl gets D2, shifted
    assert calls == [
        ("A", "tl", None), ("A", "tr", None), ("A", "bl", None), ("A", "br", None),
        ("B", "tl", "B2a"), ("B", "tr", None), ("B", "bl", None), ("B", "br", None),
        ("R", "bl", "D2")]
    assert nodes["R"]["bl"].rgj_idx.tolist() == [3]


@pytest.mark.parametrize("conservative, warned", [(True, 1), (False, 0)])
def test_graft_clears_the_tree_conservative_flag_with_one_warning(monkeypatch, conservative, warned):
    monkeypatch.setattr(ambrel, "QuadTree", lambda field, **kw: second_tree())
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(3)], conservative=True)
    field.quadtree = receiving_tree(conservative=conservative)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        field.addField(RiskField([box("n0", 1, 1, 2, 2), box("n1", 2, 2, 3, 3)]))
    assert [str(w.message) for w in caught] == ["Quadtree made not conservative"] * warned
    assert field.quadtree.conservative is False and field.conservative is True


def test_graft_of_an_empty_field_leaves_the_tree_alone(monkeypatch):
    monkeypatch.setattr(ambrel, "QuadTree", lambda field, **kw: StandInTree(StandInNode("E")))
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(3)])
    field.quadtree = receiving_tree()
    assert field.addField(RiskField()).size == 0
    assert field.quadtree.root.rgj_idx.tolist() == [0, 1, 2] and field.quadtree.calls == []


def test_graft_on_a_centre_following_field_uses_the_tree_square(monkeypatch):
    seen = []
    monkeypatch.setattr(ambrel, "QuadTree",
                        lambda field, **kw: seen.append(field.center_point.copy()) or second_tree())
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(3)])
    field.quadtree = receiving_tree()
    field.addField(RiskField([box("far", 20, 20, 22, 22), box("n1", 2, 2, 3, 3)]))
    assert field.center_point.tolist() == [11.0, 11.0]  # the field's centre moved
    assert seen[0].tolist() == [4.0, 4.0]  # the second tree did not


def test_graft_clears_the_incoming_field_centre_tracking(monkeypatch):
    calls = []

    class Incoming(RiskField):
        def reload_center_point(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().reload_center_point(*args, **kwargs)

    monkeypatch.setattr(ambrel, "QuadTree", lambda field, **kw: second_tree())
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(3)])
    field.quadtree = receiving_tree()
    field.addField(Incoming([box("n0", 1, 1, 2, 2), box("n1", 2, 2, 3, 3)]))
    assert calls == [((False,), {})]


def test_graft_of_a_field_into_itself_builds_the_second_tree_over_a_copy(monkeypatch):
    built = []
    monkeypatch.setattr(ambrel, "QuadTree",
                        lambda field, **kw: built.append((field, list(field.rgjs))) or second_tree())
    field = RiskField([box(f"a{i}", i, i, i + 1, i + 1) for i in range(2)])
    field.quadtree = receiving_tree()
    assert field.addField(field).tolist() == [2, 3]
    (tree_field, rgjs), = built
    assert tree_field is not field and rgjs == field.rgjs[:2]
    field.addRGJ(box("late", 9, 9, 10, 10), _skip_quad=True)
    assert field.center_point.tolist() == [5.0, 5.0]  # the field still follows its box


def test_failed_second_tree_build_adds_nothing_and_keeps_the_tree(monkeypatch):
    def failing(field, **kwargs):
        raise RuntimeError("build failed")

    monkeypatch.setattr(ambrel, "QuadTree", failing)
    field = RiskField([box("a", 0, 0, 1, 1)])
    tree = field.quadtree = receiving_tree(conservative=True)
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match="build failed"):
        field.addField(RiskField([box("n", 1, 1, 2, 2)]))
    assert names(field) == ["a"]
    assert field.quadtree is tree and tree.conservative


# ---------------------------------------------------------------- real trees


def random_rgjs(rng, count, low=0.0, high=10.0, kind="vertices"):
    out = []
    for _ in range(count):
        coords = rng.uniform(low, high, (3, 2))
        repulsion = np.diag(rng.uniform(0.05, 0.6, 2))
        if kind == "vertices":
            out.append(VertexRGJ(coords, repulsion))
        elif kind == "line strings":
            out.append(LineStringRGJ(coordinates=coords, repulsion=repulsion))
        else:
            out.append(MultiLineStringRGJ(coordinates=[coords, coords[:2] + 1.0], repulsion=repulsion))
    return out


def assert_tree_serves_every_point(field, rng):
    """The risk through the tree stays within risk_epsilon of the plain path
    and the tree's bookkeeping stays whole."""
    points = np.vstack([rng.uniform(-3, 16, (3000, 2))] + [r.bbox.reshape(-1, 2) for r in field.rgjs])
    through_tree = field.eval(points)
    plain = field.eval(points, filted_idx=list(range(len(field))))
    assert np.max(np.abs(through_tree - plain)) <= field.quadtree.risk_epsilon
    nodes = tree_nodes(field.quadtree.root)
    assert field.quadtree.leaves == {n for n in nodes if n.leaf}
    for node in nodes:
        assert len(node.rgj_idx) == len(node.rgj_risks)
        assert np.all((0 <= node.rgj_idx) & (node.rgj_idx < len(field)))


@pytest.mark.parametrize("seed, kind", [
    (0, "vertices"), (1, "vertices"), (2, "line strings"), (3, "line strings"), (4, "multi line strings")])
@pytest.mark.parametrize("given_centre", [False, True], ids=["centre-following", "centre-given"])
@pytest.mark.parametrize("how", ["addField", "addRGJ", "itself"])
def test_risk_through_tree_after_merges(seed, kind, given_centre, how):
    rng = np.random.default_rng(seed)
    centre = np.array([5.0, 5.0]) if given_centre else None
    field = RiskField(random_rgjs(rng, 25, kind=kind), center_point=centre, minimum_cell_size=...)
    # partly outside the tree's square, so a following centre moves far
    incoming = random_rgjs(rng, 12, low=4.0, high=15.0, kind=kind)
    if how == "addField":
        assert field.addField(RiskField(incoming)).tolist() == list(range(25, 37))
    elif how == "addRGJ":
        for k, rgj in enumerate(incoming):
            assert list(field.addRGJ(rgj)) == [25 + k]
    else:
        field.addField(field)
    if not given_centre and how != "itself":
        assert not np.allclose(field.center_point, field.quadtree.root.center)
    assert_tree_serves_every_point(field, rng)


# ------------------------------------------- native graft vs attribute walk


class AttributeWalkedTree(ambrel.QuadTree):
    """The package's tree under another class: a merge walks it through the
    node attributes."""


def tree_shape(tree):
    """Every node's square and links in walk order, and the leaves as walk positions."""
    nodes = tree_nodes(tree.root)
    position = {id(n): k for k, n in enumerate(nodes)}
    shape = [(tuple(n.center), n.size, [c is None for c in n.children], n.leaf) for n in nodes]
    return shape, sorted(position.get(id(n), -1) for n in tree.leaves)


def assert_walked_entries_plus_carried(native, walked):
    """The native graft lists what the walk through the attributes lists,
    with the same risks, and besides carries entries down where
    one tree ended in a leaf and the other went on: those are the only
    extra ones, and each can reach risk_epsilon on its node's square."""
    assert tree_shape(native) == tree_shape(walked)
    carried = 0
    for a, b in zip(tree_nodes(native.root), tree_nodes(walked.root)):
        idx_a, idx_b = np.asarray(a.rgj_idx), np.asarray(b.rgj_idx)
        risks_a, risks_b = np.asarray(a.rgj_risks), np.asarray(b.rgj_risks)
        walked_part = np.isin(idx_a, idx_b)
        # joining carried float64 bounds promotes risks edited to another dtype
        risk_dtype = risks_b.dtype if walked_part.all() else np.result_type(risks_b, np.float64)
        assert (idx_a.dtype, risks_a.dtype) == (idx_b.dtype, risk_dtype)
        assert idx_a[walked_part].tolist() == idx_b.tolist()
        assert risks_a[walked_part].tolist() == risks_b.tolist()
        assert np.all(risks_a[~walked_part] >= native.risk_epsilon)
        assert a.boundary_max_range == max([b.boundary_max_range, *risks_a[~walked_part]])
        carried += np.count_nonzero(~walked_part)
    assert carried > 0


def edit_through_attributes(field, rng):
    """Edits a field's code makes, and stranger ones, on a few nodes."""
    nodes = tree_nodes(field.quadtree.root)
    for k in rng.choice(len(nodes), 6, replace=False):
        node = nodes[k]
        node.rgj_idx = node.rgj_idx.tolist()
        node.rgj_risks = np.asarray(node.rgj_risks, dtype=np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a conservative tree says it stops being one
        field.delRGJ([1, 4])


@pytest.mark.parametrize("seed, high, conservative, edited", [
    (0, 10.0, False, False), (1, 10.0, True, False), (2, 30.0, False, False),
    (3, 10.0, False, True), (4, 30.0, True, True)])
def test_native_graft_gives_the_tree_of_the_attribute_walk_and_carries_entries_down(monkeypatch, seed, high, conservative, edited):
    rng = np.random.default_rng(seed)
    base = random_rgjs(rng, 30, high=high, kind="line strings")
    batches = [random_rgjs(rng, 8, low=2.0, high=high + 4.0, kind="line strings") for _ in range(2)]
    single = random_rgjs(rng, 1, kind="line strings")[0]
    fields = {}
    for how in ("native", "attributes"):
        with monkeypatch.context() as patch:
            if how == "attributes":
                patch.setattr(ambrel, "QuadTree", AttributeWalkedTree)
            field = RiskField(list(base), minimum_cell_size=..., conservative=conservative)
            assert (type(field.quadtree) is AttributeWalkedTree) == (how == "attributes")
            if edited:
                edit_through_attributes(field, np.random.default_rng(seed))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for batch in batches:
                    field.addField(RiskField(list(batch)))
                field.addRGJ(single)
            fields[how] = field
    assert_walked_entries_plus_carried(fields["native"].quadtree, fields["attributes"].quadtree)
    assert_tree_serves_every_point(fields["native"], rng)


# ----------------------------------------------- merging without a second tree


class SecondTreeIncoming(RiskField):
    """An incoming field of another class: the merge builds a second tree over
    it and grafts that tree."""


class OddNode(ambrel.QuadNode):
    """A node of another class hung into the receiving tree."""


def merged_tree_state(tree):
    """Every node's square, lists and flags in walk order, and the leaves as
    walk positions."""
    nodes = tree_nodes(tree.root)
    position = {id(n): k for k, n in enumerate(nodes)}
    state = [(type(n).__name__, tuple(n.center), n.size, n.leaf, [c is None for c in n.children],
              np.asarray(n.rgj_idx).tolist(), np.asarray(n.rgj_risks).tolist(),
              n.boundary_zone, n.boundary_max_range) for n in nodes]
    return state, sorted(position.get(id(n), -1) for n in tree.leaves)


def hang_odd_node(field, depth):
    """Puts an OddNode copy in place of the first node at the given depth."""
    tree = field.quadtree
    parent = tree.root
    for _ in range(depth - 1):
        parent = next(c for c in parent.children if c is not None and not c.leaf)
    name = next(k for k in ("tl", "tr", "bl", "br") if parent[k] is not None)
    old = parent[name]
    odd = OddNode(old.center, old.size)
    odd.rgj_idx, odd.rgj_risks = old.rgj_idx.copy(), old.rgj_risks.copy()
    odd.boundary_zone, odd.boundary_max_range = old.boundary_zone, old.boundary_max_range
    odd.leaf, odd.children = old.leaf, list(old.children)
    tree.replace_branch(parent, name, odd)


def lines_across(count, centre, reach, repulsion):
    angles = np.pi * (np.arange(count) + 0.3) / count
    ends = reach * np.column_stack([np.cos(angles), np.sin(angles)])
    return [LineStringRGJ(coordinates=[centre + e, centre - e], repulsion=repulsion * np.eye(2)) for e in ends]


MERGE_SCENES = {
    # receiving RGJs, incoming RGJs, field options
    "crowded": (lambda rng: random_rgjs(rng, 40, high=12.0, kind="line strings"),
                lambda rng: random_rgjs(rng, 12, high=12.0, kind="line strings"), {}),
    # one leaf listing one RGJ meets a deep second tree: its branches are hung
    "branches hung below a leaf": (lambda rng: [LineStringRGJ(coordinates=[[0, 1], [10, 9]], repulsion=np.eye(2))],
                                   lambda rng: lines_across(3, np.array([5.0, 5.0]), 4.0, 0.3), {}),
    "forced splits": (lambda rng: random_rgjs(rng, 15, high=12.0, kind="line strings"),
                      lambda rng: random_rgjs(rng, 8, low=4.0, high=16.0, kind="line strings"),
                      {"maximum_cell_size": 1.0}),
    "conservative": (lambda rng: random_rgjs(rng, 25, kind="multi line strings"),
                     lambda rng: random_rgjs(rng, 8, kind="multi line strings"), {"conservative": True}),
}


@pytest.mark.parametrize("odd_depth", [None, 1, 3], ids=["own nodes", "odd child of the root", "odd node deeper"])
@pytest.mark.parametrize("scene", MERGE_SCENES)
def test_merging_without_a_second_tree_gives_the_grafted_tree(scene, odd_depth):
    """The level walk lists what the graft of a built second tree lists; a
    node of another class where the second tree goes on leaves the merge to
    that graft, with nothing left of the walk's own edits."""
    make_base, make_incoming, options = MERGE_SCENES[scene]
    base, incoming = make_base(np.random.default_rng(3)), make_incoming(np.random.default_rng(4))
    states = []
    for incoming_class in (RiskField, SecondTreeIncoming):
        field = RiskField(list(base), center_point=np.array([5.0, 5.0]), minimum_cell_size=..., **options)
        if odd_depth is not None:
            if field.quadtree.root.leaf:
                pytest.skip("the receiving tree is one leaf")
            hang_odd_node(field, odd_depth)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert field.addField(incoming_class(list(incoming))).tolist() == list(range(len(base), len(field)))
        states.append(merged_tree_state(field.quadtree))
        if odd_depth is None:  # the attribute walk carries nothing down
            assert_tree_serves_every_point(field, np.random.default_rng(5))
    assert states[0] == states[1]


def test_nodes_hung_by_a_merge_link_to_nodes_of_the_tree():
    make_base, make_incoming, _ = MERGE_SCENES["branches hung below a leaf"]
    field = RiskField(make_base(None), center_point=np.array([5.0, 5.0]), minimum_cell_size=...)
    before = {id(n) for n in tree_nodes(field.quadtree.root)}
    field.addField(RiskField(make_incoming(None)))
    nodes = tree_nodes(field.quadtree.root)
    hung = [n for n in nodes if id(n) not in before]
    assert hung
    in_tree = {id(n) for n in nodes}
    for node in hung:
        links = [n for n in node.neighbors if n is not None]
        assert all(id(n) in in_tree for n in links)
    # siblings find each other
    parent = next(n for n in nodes if not n.leaf and all(id(c) not in before for c in n.children))
    tl, tr = parent["tl"], parent["tr"]
    assert tl.neighbors[ambrel.QuadNode.nghToIdx["r"]] is tr
