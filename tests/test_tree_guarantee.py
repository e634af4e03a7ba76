"""The quadtree's promise on real line strings: risk through the tree differs
from the risk over all RGJs by at most risk_epsilon, for points in and around
the root square, on the quads' dividing lines, and near lines that run close
and parallel."""

import importlib.resources
import pathlib
import pickle
import warnings

import numpy as np
import pytest

from vesk.cli import read_field
from vesk.field import ambrel
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

GROUP = "_RiskField__group_points_by_quads_with_rgjs"


def random_repulsion(rng):
    """Symmetric positive definite, lengths between 2 and 12, any orientation."""
    q, _ = np.linalg.qr(rng.normal(size=(2, 2)))
    return (q * rng.uniform(4.0, 144.0, 2)) @ q.T


def random_field(rng, n_lines, side=200.0):
    rgjs = []
    for _ in range(n_lines):
        k = int(rng.integers(2, 9))
        start = rng.uniform(0, side, 2)
        coords = start + np.cumsum(rng.normal(0, side / 15, (k, 2)), axis=0)
        rgjs.append(LineStringRGJ(coordinates=coords, repulsion=random_repulsion(rng)))
    return rgjs


def parallel_field(rng, n_lines, gap):
    """Lines a small gap apart, side by side, with one shared repulsion."""
    repulsion = random_repulsion(rng)
    base = np.column_stack([np.linspace(0, 100, 12), 40 + 5 * np.sin(np.linspace(0, 3, 12))])
    return [LineStringRGJ(coordinates=base + [0.0, i * gap], repulsion=repulsion) for i in range(n_lines)]


def tree_nodes(tree):
    nodes, todo = [], [tree.root]
    while todo:
        node = todo.pop()
        nodes.append(node)
        todo.extend(c for c in node.children if c is not None)
    return nodes


def dividing_line_points(field, rng, per_node=3):
    """Points on the lines that split quads into children, and on quad edges."""
    points = []
    for node in tree_nodes(field.quadtree):
        cx, cy = node.center
        half = node.size / 2
        t = rng.uniform(-half, half, per_node)
        points += [np.column_stack([np.full(per_node, cx), cy + t]),
                   np.column_stack([cx + t, np.full(per_node, cy)]),
                   [[cx - half, cy - half], [cx + half, cy + half], [cx, cy]]]
    return np.vstack(points)


def points_in_and_around(field, rng, count):
    root = field.quadtree.root
    half = root.size / 2 * 1.3
    return root.center + rng.uniform(-half, half, (count, 2))


def assert_within_epsilon(field, points):
    through_tree = field.eval(points)
    tree = field.quadtree
    field.quadtree = None
    over_all = field.eval(points)
    field.quadtree = tree
    gap = np.abs(through_tree - over_all)
    worst = int(np.argmax(gap))
    assert gap[worst] <= field.risk_epsilon + 1e-12, (points[worst], through_tree[worst], over_all[worst])


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("seed, risk_epsilon, minimum", [(1, 0.01, ...), (2, 0.05, ...), (3, 0.01, 4.0),
                                                         (4, 0.1, 2.0)])
def test_random_fields(seed, risk_epsilon, minimum, conservative):
    rng = np.random.default_rng(seed)
    field = RiskField(random_field(rng, 25), minimum_cell_size=minimum, risk_epsilon=risk_epsilon,
                      conservative=conservative)
    assert_within_epsilon(field, points_in_and_around(field, rng, 3000))
    assert_within_epsilon(field, dividing_line_points(field, rng))


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("gap", [0.0, 1e-3, 0.3, 2.0])
def test_lines_close_and_parallel(gap, conservative):
    rng = np.random.default_rng(int(gap * 1000) + 7)
    field = RiskField(parallel_field(rng, 8, gap) + random_field(rng, 6, side=100.0),
                      minimum_cell_size=..., conservative=conservative)
    near = np.column_stack([rng.uniform(-5, 105, 3000), rng.uniform(30, 50 + 8 * gap, 3000)])
    assert_within_epsilon(field, near)
    assert_within_epsilon(field, dividing_line_points(field, rng))


def test_empty_and_single_line_fields():
    rng = np.random.default_rng(11)
    empty = RiskField(minimum_cell_size=...)
    np.testing.assert_array_equal(empty.eval(rng.uniform(-5, 5, (10, 2))), np.zeros(10))
    single = RiskField(random_field(rng, 1), minimum_cell_size=...)
    assert_within_epsilon(single, points_in_and_around(single, rng, 500))


@pytest.mark.parametrize("max_depth", [None, 0, 1, 2, 3, 6])
def test_grouping_from_the_tree_matches_the_chains(monkeypatch, max_depth):
    rng = np.random.default_rng(5)
    field = RiskField(random_field(rng, 20), minimum_cell_size=...)
    points = np.vstack([points_in_and_around(field, rng, 800), dividing_line_points(field, rng, 1)])
    quads, mapping = getattr(field, GROUP)(points, max_depth)
    # The same grouping from the chains: the module global no longer is the
    # tree's class, so the field walks find_quads_chain.
    monkeypatch.setattr(ambrel, "QuadTree", type("Other", (), {}))
    chain_quads, chain_mapping = getattr(field, GROUP)(points, max_depth)
    assert [id(q) for q in quads] == [id(q) for q in chain_quads]
    assert list(mapping.items()) == list(chain_mapping.items())
    chains = field.quadtree.find_quads_chain(points, max_depth=max_depth)
    for q, rows in mapping.items():
        for row in rows:
            chain = chains[row]
            expected = next((node for node in reversed(chain) if len(node.rgj_idx)), chain[0])
            assert expected is quads[q]


@pytest.mark.parametrize("min_dist_select", [True, False])
@pytest.mark.parametrize("method", ["repulsion_vectors", "contact_points"])
def test_rows_through_a_conservative_tree_cover_every_rgj_that_matters(method, min_dist_select):
    rng = np.random.default_rng(9)
    field = RiskField(random_field(rng, 15), minimum_cell_size=..., conservative=True)
    tree = field.quadtree
    for point in points_in_and_around(field, rng, 40):
        rows, refs = getattr(field, method)(point, min_dist_select=min_dist_select, return_reference=True)
        field.quadtree = None
        all_rows, all_refs = getattr(field, method)(point, min_dist_select=min_dist_select,
                                                   return_reference=True)
        risks = np.array([rgj.eval(point[None])[0] for rgj in field])
        field.quadtree = tree
        for r in np.flatnonzero(risks >= field.risk_epsilon):
            assert r in refs
        for r in set(refs.tolist()):
            np.testing.assert_allclose(rows[refs == r], all_rows[all_refs == r])


# A tree splits only where RGJs compete, so a leaf may list a single RGJ over
# a large square: merges must carry entries down whichever tree goes deeper,
# and deletions must leave every point served.

def crossing_lines(count, centre=(50.0, 50.0), reach=45.0, repulsion=9.0):
    angles = np.pi * (np.arange(count) + 0.3) / count
    ends = reach * np.column_stack([np.cos(angles), np.sin(angles)])
    return [LineStringRGJ(coordinates=[centre + e, centre - e], repulsion=repulsion * np.eye(2)) for e in ends]


def lone_line(start, end, repulsion=9.0):
    return [LineStringRGJ(coordinates=[start, end], repulsion=repulsion * np.eye(2))]


MERGES = {
    # the receiving tree is one leaf listing one RGJ; the second tree is deep
    "branch into a lone leaf": (lambda rng: lone_line([5, 10], [95, 80]), lambda rng: [crossing_lines(3)]),
    # the second tree is one leaf; the receiving tree is deep under it
    "lone leaf onto a branch": (lambda rng: crossing_lines(3), lambda rng: [lone_line([5, 10], [95, 80])]),
    "one at a time": (lambda rng: crossing_lines(2),
                      lambda rng: [[r] for r in crossing_lines(3, centre=(60.0, 40.0)) + random_field(rng, 4, 100)]),
    "random batches": (lambda rng: random_field(rng, 12, 100), lambda rng: [random_field(rng, 6, 100)] * 2),
}


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("merge", MERGES)
def test_merges_keep_the_guarantee(merge, conservative):
    rng = np.random.default_rng(len(merge))
    make_field, make_batches = MERGES[merge]
    field = RiskField(make_field(rng), center_point=np.array([50.0, 50.0]), minimum_cell_size=...,
                      conservative=conservative)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a conservative tree says it stops being one
        for batch in make_batches(rng):
            field.addField(RiskField(list(batch)))
    assert_within_epsilon(field, points_in_and_around(field, rng, 4000))
    assert_within_epsilon(field, dividing_line_points(field, rng))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("doomed", [[0], [1, 2], "half", "all but one"])
def test_deletions_on_a_conservative_tree_keep_the_guarantee(seed, doomed):
    rng = np.random.default_rng(seed)
    rgjs = crossing_lines(3) + parallel_field(rng, 4, 0.5) + random_field(rng, 8, 100)
    field = RiskField(rgjs, minimum_cell_size=..., conservative=True)
    if doomed == "half":
        doomed = list(range(0, len(rgjs), 2))
    elif doomed == "all but one":
        doomed = list(range(1, len(rgjs)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tree stops calling itself conservative
        field.delRGJ(doomed)
    assert_within_epsilon(field, points_in_and_around(field, rng, 4000))
    assert_within_epsilon(field, dividing_line_points(field, rng))


OLD_RULE_PICKLE = pathlib.Path(__file__).parent / "data" / "field_tree_split_wherever_an_rgj_reaches.pickle"


def old_rule_field():
    """A field pickled with a tree of the older rule: nodes split while they
    listed any RGJ, down to the minimum cell size."""
    field = pickle.loads(OLD_RULE_PICKLE.read_bytes())
    tree = field.quadtree
    nodes = tree_nodes(tree)
    assert any(not n.leaf and len(n.rgj_idx) == 1 for n in nodes)
    assert all(n.size <= tree.min_sector_size for n in nodes if n.leaf and len(n.rgj_idx))
    return field


@pytest.mark.parametrize("edit", ["none", "merge", "delete", "merge and delete"])
def test_trees_pickled_under_the_older_rule_answer_as_before(edit):
    rng = np.random.default_rng(17)
    field = old_rule_field()
    assert field.quadtree.conservative
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if "merge" in edit:
            field.addField(RiskField(crossing_lines(2, centre=(20.0, 20.0), reach=15.0, repulsion=3.0)))
        if "delete" in edit:
            field.delRGJ([0])
    assert_within_epsilon(field, points_in_and_around(field, rng, 4000))
    assert_within_epsilon(field, dividing_line_points(field, rng))


def readme_field():
    hazards = [
        {"type": "LineString", "coordinates": [[0, 0], [100, 40]], "repulsion": [[25, 0], [0, 25]]},
        {"type": "MultiLineString", "coordinates": [[[0, 80], [60, 90]], [[70, 0], [90, 100]]]},
    ]
    return RiskField(hazards, minimum_cell_size=...)


@pytest.mark.parametrize("make, most_bytes", [
    (lambda: read_field(importlib.resources.files("vesk") / "data" / "sample_field.geojson"), 1_000_000),
    (readme_field, 100_000),
], ids=["sample field", "two hazards"])
def test_small_fields_make_small_trees(make, most_bytes):
    """Hazards that reach far but seldom compete need few nodes."""
    rng = np.random.default_rng(29)
    field = make()
    for node in tree_nodes(field.quadtree):
        node.rgj_idx  # read as arrays, as queries leave them
    assert len(pickle.dumps(field.quadtree)) <= most_bytes
    assert_within_epsilon(field, points_in_and_around(field, rng, 20000))
