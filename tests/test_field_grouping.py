"""Grouping of query points by the quad that serves them."""

import collections

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree

GROUP = "_RiskField__group_points_by_quads_with_rgjs"

A = ScriptedNode([0], "A")
B = ScriptedNode([1], "B")
ROOT = ScriptedNode([0, 1], "root")
EMPTY_LEAF = ScriptedNode([], "empty leaf")
EMPTY_ROOT = ScriptedNode([], "empty root")
TWIN_1 = ScriptedNode([0], "twin")
TWIN_2 = ScriptedNode([0], "twin")


class ReversibleChain:
    """A chain that is no list: only reversed() and indexing."""

    def __init__(self, nodes):
        self.nodes = list(nodes)

    def __reversed__(self):
        return reversed(self.nodes)

    def __getitem__(self, i):
        return self.nodes[i]


def field_with(chains, wrap=list):
    field = RiskField([ScriptedRGJ("a"), ScriptedRGJ("b")])
    field.quadtree = ScriptedTree(chain_of=lambda p: wrap(chains[int(p[0])]))
    return field


CASES = [
    # chains per point, expected unique quads, expected mapping
    ([[ROOT, A]] * 4, [A], {0: [0, 1, 2, 3]}),
    ([[ROOT, A], [ROOT, B], [ROOT, A], [ROOT, B]], [A, B], {0: [0, 2], 1: [1, 3]}),
    ([[ROOT, B], [ROOT, A], [ROOT, A, EMPTY_LEAF]], [B, A], {0: [0], 1: [1, 2]}),
    ([[EMPTY_ROOT, EMPTY_LEAF], [ROOT, A]], [EMPTY_ROOT, A], {0: [0], 1: [1]}),
    ([[ROOT, A, B]], [B], {0: [0]}),
    ([[ROOT, TWIN_1], [ROOT, TWIN_2], [ROOT, TWIN_1]], [TWIN_1, TWIN_2], {0: [0, 2], 1: [1]}),
    ([[ROOT]], [ROOT], {0: [0]}),
]


@pytest.mark.parametrize("wrap", [list, tuple, ReversibleChain])
@pytest.mark.parametrize("chains, quads, mapping", CASES)
def test_serving_quads_in_order_of_first_appearance(chains, quads, mapping, wrap):
    field = field_with(chains, wrap)
    points = [[float(i), 0.0] for i in range(len(chains))]
    unique_quads, quad_to_points = getattr(field, GROUP)(points)
    assert type(unique_quads) is list
    assert [id(q) for q in unique_quads] == [id(q) for q in quads]
    assert isinstance(quad_to_points, collections.defaultdict)
    assert quad_to_points.default_factory is list
    assert list(quad_to_points.items()) == list(mapping.items())


def test_the_native_grouping_of_the_queries_agrees_with_the_method():
    rng = np.random.default_rng(0)
    nodes = [ScriptedNode([i % 3] if i % 4 else [], str(i)) for i in range(8)]
    chains = [[nodes[0]] + [nodes[j] for j in rng.integers(1, 8, size=rng.integers(0, 4))] for _ in range(200)]
    rgjs = [ScriptedRGJ(str(i), eval=lambda p, i=i: p[:, 0] * 0 + i + 1) for i in range(3)]
    field = RiskField(rgjs)
    field.quadtree = ScriptedTree(chain_of=lambda p: chains[int(p[0])])
    points = np.array([[float(i), 0.0] for i in range(200)])
    quads, mapping = getattr(field, GROUP)(points)
    expected = np.zeros(200)
    for q, rows in mapping.items():
        if len(quads[q].rgj_idx):
            expected[rows] = max(quads[q].rgj_idx) + 1
    np.testing.assert_array_equal(field.eval(points), expected)


def test_single_point_as_two_numbers_and_conversion_for_the_tree():
    seen = []
    field = RiskField([ScriptedRGJ("a")])
    tree = ScriptedTree(default_chain=[ROOT, A])
    original = tree.find_quads_chain

    def find_quads_chain(points, max_depth=None):
        seen.append(np.array(points))
        return original(points, max_depth=max_depth)

    tree.find_quads_chain = find_quads_chain
    field.quadtree = tree
    quads, mapping = getattr(field, GROUP)((3, 4))
    assert quads == [A] and dict(mapping) == {0: [0]}
    assert seen[0].dtype == np.float64 and seen[0].shape == (1, 2)
    getattr(field, GROUP)([[1, 2]], 9)
    getattr(field, GROUP)(points=[[1, 2]], max_depth=None)
    assert tree.calls == [("find_quads_chain", 3), ("find_quads_chain", 9), ("find_quads_chain", None)]


class NoIdx:
    pass


class UnsizedIdx:
    rgj_idx = 5


@pytest.mark.parametrize(
    "chain, error",
    [([], IndexError), ([NoIdx()], AttributeError), ([ROOT, UnsizedIdx()], TypeError)],
)
def test_broken_chains_raise(chain, error):
    field = RiskField([ScriptedRGJ("a")])
    field.quadtree = ScriptedTree(default_chain=chain)
    with pytest.raises(error):
        getattr(field, GROUP)([[0, 0]])
    with pytest.raises(error):
        field.eval([[0, 0]])


def test_tree_errors_propagate_and_argument_errors():
    class Broken:
        def find_quads_chain(self, points, max_depth=None):
            raise KeyError("tree")

    field = RiskField([ScriptedRGJ("a")])
    field.quadtree = Broken()
    with pytest.raises(KeyError):
        getattr(field, GROUP)([[0, 0]])
    with pytest.raises(TypeError):
        getattr(field, GROUP)()
    with pytest.raises(TypeError):
        getattr(field, GROUP)([[0, 0]], 3, 4)


def test_a_tree_of_a_subclass_is_asked_for_its_chains():
    from vesk.field.geometry.linestring import LineStringRGJ
    from vesk.field.quadtree import QuadTree

    calls = []

    class ChainsFromRoot(QuadTree):
        def find_quads_chain(self, points, max_depth=None):
            calls.append(max_depth)
            return [[self.root] for _ in points]

    lines = [LineStringRGJ(coordinates=[[0.0, y], [10.0, y]], repulsion=np.eye(2)) for y in (0.0, 50.0)]
    field = RiskField(lines, minimum_cell_size=...)
    points = [[1.0, 0.0], [1.0, 50.0]]
    quads, _ = getattr(field, GROUP)(points)
    assert quads[0] is not field.quadtree.root and len(quads) == 2
    field.quadtree = ChainsFromRoot(field, minimum_length_limit=...)
    quads, mapping = getattr(field, GROUP)(points, 4)
    assert quads == [field.quadtree.root] and dict(mapping) == {0: [0, 1]} and calls == [4]
    field.eval(points)
    assert calls == [4, 2]


class SurplusTree(ScriptedTree):
    """A tree that answers more chains than it was given points."""

    def find_quads_chain(self, points, max_depth=None):
        return [[ScriptedNode([0], "surplus")]] * (len(np.atleast_2d(points)) + 3)


@pytest.mark.parametrize("query", ["eval", "gradient", "repulsion_vectors", "contact_points",
                                   "squared_dist_list"])
def test_surplus_chains_are_refused_not_read_past_the_points(query):
    field = RiskField([ScriptedRGJ(eval=lambda p: np.full(len(p), 0.5))])
    field.quadtree = SurplusTree()
    with pytest.raises(IndexError, match="out of bounds"):
        getattr(field, query)([[0.0, 0.0], [1.0, 1.0]])


def test_replaced_chain_method_of_the_real_tree_is_called(monkeypatch):
    from vesk.field.geometry.linestring import LineStringRGJ
    from vesk.field.quadtree import QuadTree

    field = RiskField([LineStringRGJ(coordinates=[[0, 0], [4, 4]])], minimum_cell_size=1.0)
    chains = QuadTree.find_quads_chain
    asked = []

    def recording(tree, points, max_depth=None):
        asked.append(len(points))
        return chains(tree, points, max_depth=max_depth)

    monkeypatch.setattr(QuadTree, "find_quads_chain", recording)
    np.testing.assert_allclose(field.eval([[1.0, 1.0], [9.0, 9.0]]), field.eval([[1.0, 1.0], [9.0, 9.0]], filted_idx=[0]))
    assert asked == [2]
