"""QuadTree and QuadNode: construction, limits, the risk guarantee, point
location, leaf bookkeeping, pickling and the C entry point."""

import ctypes
import math
import pickle

import numpy as np
import pytest

from vesk.field import quadtree as qt
from vesk.field.quadtree import QuadNode, QuadTree


# ---- stand-ins ------------------------------------------------------------


class Polyline:
    """An RGJ-like polyline: nearest point under the metric M = R^-1."""

    def __init__(self, coords, repulsion=np.eye(2)):
        self.coordinates = np.asarray(coords, dtype=float).reshape(-1, 2)
        self.repulsion = np.asarray(repulsion, dtype=float)
        self.inv_repulsion = np.linalg.inv(self.repulsion)
        self.calls = 0

    def get_dist_matrix(self, scaled=True, inverted=True):
        assert scaled and inverted
        return self.inv_repulsion

    def squared_dist(self, x, scaled=True, inverted=True):
        assert scaled and inverted
        self.calls += 1
        x = np.atleast_2d(np.asarray(x, dtype=float))
        m = self.inv_repulsion[:2, :2]
        p1 = self.coordinates[:-1] if len(self.coordinates) > 1 else self.coordinates
        v = self.coordinates[1:] - p1 if len(self.coordinates) > 1 else np.zeros_like(p1)
        rel = x[:, None, :] - p1[None]
        vmv = np.einsum("si,ij,sj->s", v, m, v)
        safe = np.where(vmv > 0, vmv, 1.0)
        t = np.where(vmv > 0, np.einsum("psi,ij,sj->ps", rel, m, v) / safe, 0.0).clip(0, 1)
        d = rel - t[..., None] * v[None]
        return np.einsum("psi,ij,psj->ps", d, m, d).min(axis=1)


AUTO = object()


class Field:
    """The parts of a risk field the tree reads."""

    def __init__(self, rgjs, center=AUTO, size=AUTO):
        self.rgjs = list(rgjs)
        if center is AUTO or size is AUTO:
            if self.rgjs:
                pts = np.vstack([r.coordinates for r in self.rgjs])
                lo, hi = pts.min(axis=0), pts.max(axis=0)
                auto_center, auto_size = (lo + hi) / 2, np.full(2, (hi - lo).max())
            else:
                auto_center, auto_size = None, None
            center = auto_center if center is AUTO else center
            size = auto_size if size is AUTO else size
        self.center_point = center
        self.size = size

    def __len__(self):
        return len(self.rgjs)


def field_risk(field, points, idx=None):
    points = np.atleast_2d(points)
    idx = range(len(field)) if idx is None else idx
    risks = [np.exp(-field.rgjs[i].squared_dist(points)) for i in idx]
    return np.max(risks, axis=0) if risks else np.zeros(len(points))


def serving(chain):
    for node in reversed(chain):
        if len(node.rgj_idx):
            return node
    return chain[0]


def tree_risk(tree, field, points, max_depth=None):
    groups = {}
    for i, chain in enumerate(tree.find_quads_chain(points, max_depth=max_depth)):
        node = serving(chain)
        groups.setdefault(id(node), (node, []))[1].append(i)
    out = np.zeros(len(points))
    for node, rows in groups.values():
        if len(node.rgj_idx):
            out[rows] = field_risk(field, points[rows], node.rgj_idx)
    return out


def random_lines(rng, n, extent=100.0, vertices=6, step=6.0, repulsion=4.0):
    rgjs = []
    for _ in range(n):
        start = rng.uniform(0, extent, 2)
        walk = start + np.cumsum(rng.normal(0, step, (vertices - 1, 2)), axis=0)
        rgjs.append(Polyline(np.vstack([start, walk]), repulsion * np.eye(2)))
    return rgjs


def parallel_lines(n=8, gap=0.3, length=40.0):
    return [Polyline([[0.0, i * gap], [length, i * gap + 0.01 * i]], np.eye(2)) for i in range(n)]


def all_nodes(tree):
    return tree.nodes()


def parent_pairs(tree):
    for node in all_nodes(tree):
        if not node.leaf:
            for child in node.children:
                if child is not None:
                    yield node, child


def dividing_line_points(tree, rng, per_node=3):
    pts = []
    for node in all_nodes(tree):
        if node.leaf:
            continue
        cx, cy = node.center
        h = node.size / 2
        for _ in range(per_node):
            pts.append([cx, rng.uniform(cy - h, cy + h)])
            pts.append([rng.uniform(cx - h, cx + h), cy])
        pts.append([cx, cy])
    return np.array(pts)


# ---- construction ---------------------------------------------------------


def test_empty_field_gives_root_leaf_listing_nothing():
    tree = QuadTree(Field([], center=np.zeros(2), size=np.full(2, 10.0)))
    root = tree.root
    assert root.leaf and tree.leaves == {root}
    assert root.rgj_idx.dtype == np.int64 and root.rgj_idx.size == 0
    assert root.boundary_max_range == 0.0 and root.boundary_zone == 1
    assert tree.find_quads_chain(np.array([[0.0, 0.0]])) == [[root]]


@pytest.mark.parametrize(
    "center, size",
    [(None, np.full(2, 10.0)), (np.zeros(2), None), (np.array([np.nan, 0.0]), np.full(2, 10.0)),
     (np.zeros(2), np.zeros(2))],
)
def test_field_without_square_gives_root_leaf_listing_every_rgj(center, size):
    rgjs = random_lines(np.random.default_rng(1), 5)
    tree = QuadTree(Field(rgjs, center=center, size=size))
    assert tree.root.leaf and tree.leaves == {tree.root}
    np.testing.assert_array_equal(tree.root.rgj_idx, np.arange(5))
    # Without a square nothing bounds the risk below 1.
    np.testing.assert_array_equal(tree.root.rgj_risks, np.ones(5))


@pytest.mark.parametrize("size, expected", [(None, 60.0), (30.0, 30.0), ([20.0, 50.0], 50.0)])
def test_root_square_from_field_or_size(size, expected):
    rgjs = [Polyline([[0, 0], [60, 10]]), Polyline([[10, 30], [20, 5]])]
    field = Field(rgjs, center=np.array([5.0, -3.0]), size=np.array([60.0, 40.0]))
    tree = QuadTree(field, size=size)
    assert tree.size == expected and tree.root.size == expected
    center = tree.root.center
    assert center.dtype == np.float64 and center.shape == (2,)
    np.testing.assert_array_equal(center, [5.0, -3.0])
    np.testing.assert_array_equal(tree.root.rgj_idx, [0, 1])


def test_build_tree_false_keeps_root_leaf():
    rgjs = random_lines(np.random.default_rng(2), 4)
    tree = QuadTree(Field(rgjs), build_tree=False)
    assert tree.root.leaf and tree.leaves == {tree.root}
    np.testing.assert_array_equal(tree.root.rgj_idx, np.arange(4))


def test_node_layout_and_subset_property():
    rng = np.random.default_rng(3)
    tree = QuadTree(Field(random_lines(rng, 25)), minimum_length_limit=2.0)
    pairs = list(parent_pairs(tree))
    assert pairs, "the tree must split"
    for parent, child in pairs:
        assert set(child.rgj_idx) <= set(parent.rgj_idx)
        assert child.size == parent.size / 2
        offset = (child.center - parent.center) / (parent.size / 4)
        np.testing.assert_allclose(np.abs(offset), 1.0)
    for node in all_nodes(tree):
        assert node.rgj_idx.dtype == np.int64 and node.rgj_risks.dtype == np.float64
        assert node.rgj_idx.shape == node.rgj_risks.shape
        assert np.all(np.diff(node.rgj_idx) > 0)  # parent order kept
        top = node.rgj_risks.max() if node.rgj_risks.size else 0.0
        assert node.boundary_max_range == top and node.boundary_zone == 1
        assert len(node.children) == len(QuadNode.chdToIdx) == 4
        assert len(node.neighbors) == len(QuadNode.nghToIdx) == 8
    leaves = {n for n in all_nodes(tree) if n.leaf}
    assert tree.leaves == leaves


@pytest.mark.parametrize("maximum", [np.inf, 40.0])
def test_split_rule(maximum):
    rng = np.random.default_rng(4)
    tree = QuadTree(Field(random_lines(rng, 10)), minimum_length_limit=3.0, maximum_length_limit=maximum)
    nodes = all_nodes(tree)
    for node in nodes:
        # Only RGJs that compete deepen the tree.
        wants = (node.size > tree.min_sector_size and node.rgj_idx.size >= 2) or node.size > maximum
        assert node.leaf == (not wants), node
    assert any(n.leaf and n.rgj_idx.size == 1 and n.size > tree.min_sector_size for n in nodes)


def test_forced_split_does_not_depend_on_rgjs():
    line = Polyline([[0, 0], [1, 1]], 0.01 * np.eye(2))
    field = Field([line], center=np.array([50.0, 50.0]), size=np.full(2, 100.0))
    tree = QuadTree(field, minimum_length_limit=50.0, maximum_length_limit=20.0)
    for node in all_nodes(tree):
        assert node.leaf == (node.size <= 20.0)
    # Far from the line the nodes list nothing, yet they were split.
    assert any(n.rgj_idx.size == 0 and not n.leaf for n in all_nodes(tree))


def test_each_rgj_is_asked_once_per_level():
    rng = np.random.default_rng(5)
    rgjs = random_lines(rng, 12)
    tree = QuadTree(Field(rgjs), minimum_length_limit=1.0)
    levels = round(math.log2(tree.size / min(n.size for n in all_nodes(tree)))) + 1
    assert levels > 3
    for rgj in rgjs:
        assert 1 <= rgj.calls <= levels


# ---- limits ---------------------------------------------------------------


@pytest.mark.parametrize(
    "repulsion, expected",
    [(16.0, 4.0), (1e-10, 100.0 / 4096), (1e8, 100.0 / 4)],
)
@pytest.mark.parametrize("limit", [..., None])
def test_automatic_minimum_from_repulsion_length(repulsion, expected, limit):
    rgjs = [Polyline([[10, 10], [90, 90]], repulsion * np.eye(2)),
            Polyline([[10, 90], [90, 10]], 4 * repulsion * np.eye(2))]
    field = Field(rgjs, center=np.array([50.0, 50.0]), size=np.full(2, 100.0))
    tree = QuadTree(field, minimum_length_limit=limit)
    assert tree.min_sector_size == pytest.approx(expected)


def test_automatic_minimum_uses_smallest_eigenvalue():
    rgj = Polyline([[0, 0], [50, 50]], np.array([[25.0, 0.0], [0.0, 9.0]]))
    tree = QuadTree(Field([rgj], center=np.zeros(2), size=np.full(2, 100.0)))
    assert tree.min_sector_size == pytest.approx(3.0)


@pytest.mark.parametrize(
    "minimum, maximum, used_min, used_max",
    [(1e-12, np.inf, 100 / 4096, np.inf), (0.0, np.inf, 100 / 4096, np.inf),
     (-5.0, np.inf, 100 / 4096, np.inf), (7.0, 0.0, 7.0, 100 / 64), (7.0, -1.0, 7.0, 100 / 64),
     (7.0, None, 7.0, np.inf), (np.inf, 30.0, np.inf, 30.0)],
)
def test_silly_limits_are_clamped_and_recorded(minimum, maximum, used_min, used_max):
    rgjs = [Polyline([[50, 50], [50.5, 50.2]], 1e-4 * np.eye(2))]
    field = Field(rgjs, center=np.array([50.0, 50.0]), size=np.full(2, 100.0))
    tree = QuadTree(field, minimum_length_limit=minimum, maximum_length_limit=maximum)
    assert tree.min_sector_size == pytest.approx(used_min)
    assert tree.max_sector_size == pytest.approx(used_max)
    smallest = min(n.size for n in all_nodes(tree))
    assert smallest >= 100 / 2**qt.MAX_DEPTH


def test_node_budget_caps_a_field_that_matters_everywhere():
    # two RGJs that compete everywhere: every node wants to split
    rgjs = [Polyline([[10, 10], [90, 90]], 1e4 * np.eye(2)), Polyline([[10, 90], [90, 10]], 1e4 * np.eye(2))]
    field = Field(rgjs, center=np.array([50.0, 50.0]), size=np.full(2, 100.0))
    tree = QuadTree(field, minimum_length_limit=1e-12)
    nodes = all_nodes(tree)
    assert len(nodes) <= qt.NODE_BUDGET
    leaf_side = min(n.size for n in nodes)
    assert tree.min_sector_size == leaf_side
    # A tree built with the recorded limits (as a merge does) splits no deeper.
    again = QuadTree(field, minimum_length_limit=tree.min_sector_size, size=tree.size)
    assert min(n.size for n in all_nodes(again)) == leaf_side


def test_tiny_maximum_cannot_fill_the_square():
    field = Field([Polyline([[0, 0], [1, 0]], 1e-4 * np.eye(2))], center=np.zeros(2),
                  size=np.full(2, 1000.0))
    tree = QuadTree(field, minimum_length_limit=np.inf, maximum_length_limit=1e-9)
    assert len(all_nodes(tree)) == sum(4**k for k in range(7))


@pytest.mark.parametrize(
    "kwargs, error",
    [({"minimum_length_limit": float("nan")}, ValueError),
     ({"maximum_length_limit": float("nan")}, ValueError),
     ({"risk_epsilon": float("nan")}, ValueError),
     ({"minimum_length_limit": "small"}, TypeError),
     ({"risk_epsilon": "x"}, TypeError),
     ({"bogus": 1}, TypeError)],
)
def test_bad_parameters_raise(kwargs, error):
    field = Field([Polyline([[0, 0], [1, 1]])])
    with pytest.raises(error):
        QuadTree(field, **kwargs)


def test_negative_tolerance_is_clamped():
    tree = QuadTree(Field([Polyline([[0, 0], [1, 1]])]), conservative_tol=-1.0)
    assert tree.conservative_tol == 0.0


# ---- bounds ---------------------------------------------------------------


def test_risk_bounds_hold_on_random_squares():
    rng = np.random.default_rng(6)
    for _ in range(60):
        rep = rng.uniform(0.2, 5.0, 2)
        a = rng.uniform(0, np.pi)
        rot = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
        line = Polyline(rng.uniform(-5, 5, (4, 2)), rot @ np.diag(rep) @ rot.T)
        lam = np.linalg.eigvalsh(line.inv_repulsion).max()
        centre = rng.uniform(-8, 8, 2)
        side = rng.uniform(0.1, 6.0)
        upper, lower = qt._risk_bounds(line.squared_dist(centre)[0], lam, side / np.sqrt(2))
        pts = centre + rng.uniform(-side / 2, side / 2, (400, 2))
        corners = centre + side / 2 * np.array([[1, 1], [1, -1], [-1, 1], [-1, -1]])
        risk = np.exp(-line.squared_dist(np.vstack([pts, corners])))
        assert lower <= risk.min() + 1e-12 and risk.max() <= upper + 1e-12
        assert 0.0 <= lower <= upper <= 1.0


@pytest.mark.parametrize(
    "dist, lam, expected",
    [(np.nan, 1.0, (1.0, 0.0)), (1.0, np.inf, (1.0, 0.0)), (np.inf, 1.0, (0.0, 0.0)),
     (-1.0, 1.0, (1.0, math.exp(-1.0))), (4.0, 1.0, (math.exp(-1.0), math.exp(-9.0)))],
)
def test_risk_bounds_edge_values(dist, lam, expected):
    assert qt._risk_bounds(dist, lam, 1.0) == pytest.approx(expected)


def test_node_risks_bound_sampled_risks():
    rng = np.random.default_rng(7)
    field = Field(random_lines(rng, 15))
    tree = QuadTree(field, minimum_length_limit=4.0)
    for node in all_nodes(tree)[::5]:
        pts = node.center + rng.uniform(-node.size / 2, node.size / 2, (50, 2))
        for i, upper in zip(node.rgj_idx, node.rgj_risks):
            assert np.exp(-field.rgjs[i].squared_dist(pts)).max() <= upper + 1e-12


# ---- the guarantee --------------------------------------------------------


def guarantee_points(tree, rng):
    c, h = tree.root.center, tree.size / 2
    inside = c + rng.uniform(-h, h, (1500, 2))
    around = c + rng.uniform(-1.3 * h, 1.3 * h, (300, 2))
    return np.vstack([inside, around, dividing_line_points(tree, rng)])


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize(
    "make, kwargs",
    [(lambda rng: random_lines(rng, 30), {}),
     (lambda rng: random_lines(rng, 30, repulsion=0.5), {"minimum_length_limit": 1.0}),
     (lambda rng: random_lines(rng, 20, repulsion=30.0), {"risk_epsilon": 0.05}),
     (lambda rng: parallel_lines(), {"minimum_length_limit": 0.5}),
     (lambda rng: parallel_lines(12, gap=0.05), {"conservative_tol": 0.0}),
     (lambda rng: random_lines(rng, 25), {"maximum_length_limit": 10.0})],
)
def test_risk_through_tree_within_epsilon(make, kwargs, conservative):
    rng = np.random.default_rng(8)
    field = Field(make(rng))
    tree = QuadTree(field, conservative=conservative, **kwargs)
    pts = guarantee_points(tree, rng)
    exact = field_risk(field, pts)
    for max_depth in (None, 2):
        through = tree_risk(tree, field, pts, max_depth=max_depth)
        assert np.all(through <= exact + 1e-12)
        assert np.max(exact - through) <= tree.risk_epsilon + 1e-12


def test_dominance_drops_only_when_not_conservative():
    field = Field(parallel_lines(10, gap=1.5, length=60.0))
    loose = QuadTree(field, minimum_length_limit=0.5, conservative=False)
    strict = QuadTree(field, minimum_length_limit=0.5, conservative=True)
    assert loose.conservative is False and strict.conservative is True
    # Fewer RGJs compete where dominated ones are dropped, so the loose tree
    # is the strict one cut back.
    strict_nodes = {(tuple(n.center), n.size): n for n in all_nodes(strict)}
    dropped = 0
    for a in all_nodes(loose):
        b = strict_nodes[(tuple(a.center), a.size)]
        assert set(a.rgj_idx) <= set(b.rgj_idx)
        dropped += len(b.rgj_idx) - len(a.rgj_idx)
    assert dropped > 0 and len(all_nodes(loose)) < len(strict_nodes)


# ---- point location -------------------------------------------------------


@pytest.fixture(scope="module")
def deep_tree():
    rng = np.random.default_rng(9)
    field = Field(random_lines(rng, 20, repulsion=1.0))
    tree = QuadTree(field, minimum_length_limit=1.0)
    return field, tree


def full_path(tree, point):
    path = [tree.root]
    node = tree.root
    c, h = node.center, node.size / 2
    if not (abs(point[0] - c[0]) <= h and abs(point[1] - c[1]) <= h):
        return path
    while not node.leaf:
        cx, cy = node.center
        name = ("t" if point[1] >= cy else "b") + ("r" if point[0] >= cx else "l")
        child = node[name]
        if child is None:
            break
        path.append(child)
        node = child
    return path


@pytest.mark.parametrize("max_depth", [None, 0, 1, 2, 3, 50])
def test_chains_are_root_and_last_nodes_of_path(deep_tree, max_depth):
    _, tree = deep_tree
    rng = np.random.default_rng(10)
    pts = np.vstack([guarantee_points(tree, rng)[::7], [[np.nan, 0.0], [1e9, 1e9]]])
    chains = tree.find_quads_chain(pts, max_depth=max_depth)
    deepest = tree.find_quad(pts, max_depth=max_depth)
    assert len(chains) == len(deepest) == len(pts)
    depths = set()
    for p, chain, last in zip(pts, chains, deepest):
        path = full_path(tree, p)
        depths.add(len(path))
        if max_depth is None or len(path) <= max_depth + 1:
            expected = path
        else:
            expected = [path[0]] + (path[-max_depth:] if max_depth else [])
        assert chain == expected
        assert last is chain[-1]
    assert max(depths) > 4


def test_points_outside_root_get_root_chain(deep_tree):
    _, tree = deep_tree
    c, h = tree.root.center, tree.size / 2
    pts = np.array([c + [h * 1.0001, 0], c - [0, h * 1.5], [np.nan, np.nan], [np.inf, 0]])
    assert tree.find_quads_chain(pts) == [[tree.root]] * 4
    corner = np.array([c + [h, h]])
    assert len(tree.find_quads_chain(corner)[0]) > 1


@pytest.mark.parametrize(
    "points, count",
    [(np.array([3.0, 4.0]), 1), ([[3.0, 4.0]], 1), ([np.array([3.0, 4.0])], 1),
     (np.empty((0, 2)), 0), ([[1, 2], [3, 4]], 2)],
)
def test_point_forms(deep_tree, points, count):
    _, tree = deep_tree
    assert len(tree.find_quads_chain(points, max_depth=2)) == count
    assert len(tree.find_quad(points, max_depth=2)) == count


@pytest.mark.parametrize(
    "points, kwargs, error",
    [(np.zeros((3, 3)), {}, ValueError), (np.zeros(3), {}, ValueError),
     ([[0, 0]], {"max_depth": -1}, ValueError), ([[0, 0]], {"max_depth": 1.5}, TypeError),
     ("ab", {}, ValueError), ([[0, 0]], {"depth": 1}, TypeError)],
)
def test_bad_points_raise(deep_tree, points, kwargs, error):
    _, tree = deep_tree
    with pytest.raises(error):
        tree.find_quads_chain(points, **kwargs)
    with pytest.raises(error):
        tree.find_quad(points, **kwargs)


# ---- C entry point --------------------------------------------------------


class _Api(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("tree_type", ctypes.c_void_p),
        ("node_type", ctypes.c_void_p),
        ("serving_nodes", ctypes.c_void_p),
        ("deepest_nodes", ctypes.c_void_p),
        ("node_rgj_idx", ctypes.c_void_p),
        ("graft", ctypes.c_void_p),
        ("prune", ctypes.c_void_p),
        ("graft_rgjs", ctypes.c_void_p),
    ]


_ENTRY = ctypes.PYFUNCTYPE(
    ctypes.c_int, ctypes.py_object, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
    ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_void_p))


def c_api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return _Api.from_address(get(qt._C_API, b"vesk.field.quadtree._C_API"))


def call_entry(name, tree, pts, max_depth):
    pts = np.ascontiguousarray(pts, dtype=np.float64)
    out = (ctypes.c_void_p * max(len(pts), 1))()
    fn = _ENTRY(getattr(c_api(), name))
    rc = fn(tree, pts.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(pts),
            -1 if max_depth is None else max_depth, out)
    assert rc == 0
    found = [out[i] for i in range(len(pts))]
    for address in found:  # the entry hands out new references
        ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(address))
    return found


def test_c_api_exports_types():
    api = c_api()
    assert api.version == 6
    assert api.graft and api.prune and api.graft_rgjs
    assert api.tree_type == id(QuadTree) and api.node_type == id(QuadNode)


_PRUNE = ctypes.PYFUNCTYPE(
    ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_int64), ctypes.c_ssize_t,
    ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p)
_PRUNE_FALLBACK = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)


def call_prune(tree, deleted, count_before, handed_over=None):
    """The C repair; nodes it hands over are recorded and left alone."""
    deleted = np.ascontiguousarray(deleted, dtype=np.int64)

    def fallback(ctx, quad, renumber_only):
        handed_over.append((quad, renumber_only))
        return 0

    callback = _PRUNE_FALLBACK(fallback)
    fn = _PRUNE(c_api().prune)
    return fn(tree, tree.root, deleted.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)), len(deleted),
              count_before, ctypes.cast(callback, ctypes.c_void_p), None)


def prune_pair(seed, n=15):
    """Two equal trees over one field: one to read, one left in native storage."""
    field = Field(random_lines(np.random.default_rng(seed), n))
    return field, QuadTree(field), QuadTree(field)


def node_snapshot(tree):
    return [(n.size, n.leaf, np.array(n.rgj_idx), np.array(n.rgj_risks)) for n in all_nodes(tree)]


@pytest.mark.parametrize("seed, deleted", [(21, [2, 7, 11]), (22, [14, 0, 5, 9, 3, 1]),
                                           (23, list(range(15)))])
def test_c_prune_filters_renumbers_and_collapses(seed, deleted):
    _, reference, tree = prune_pair(seed)
    gone = np.zeros(15, dtype=bool)
    gone[deleted] = True
    emptied = any(not n.leaf and n.rgj_idx.size and gone[n.rgj_idx].all() for n in all_nodes(reference))
    shift = np.arange(15) - np.cumsum(gone)
    before = {(tuple(n.center), n.size): n for n in all_nodes(reference)}
    assert call_prune(tree, deleted, 15) == 1
    nodes = all_nodes(tree)
    assert tree.leaves == {n for n in nodes if n.leaf}
    collapsed = 0
    for node in nodes:
        old = before[(tuple(node.center), node.size)]
        keep = ~gone[old.rgj_idx]
        assert node.rgj_idx.dtype == np.int64 and node.rgj_risks.dtype == np.float64
        assert node.rgj_idx.tolist() == shift[old.rgj_idx[keep]].tolist()
        assert node.rgj_risks.tolist() == old.rgj_risks[keep].tolist()
        if not keep.all():
            expected = float(old.rgj_risks[keep].max()) if keep.any() else 0.0
            assert (node.boundary_max_range, node.boundary_zone) == (expected, 1)
        # max_sector_size is unlimited: an inner node emptied here collapses
        assert node.leaf or node.rgj_idx.size or old.rgj_idx.size == 0
        if node.leaf and not old.leaf:
            collapsed += 1
            assert node.children == [None] * 4 and node.neighbors == [None] * 8
    assert (collapsed > 0) == emptied


class OtherTree(QuadTree):
    pass


def other_leaf_set(field, mp):
    tree = QuadTree(field)
    tree.leaves = type("LeafSet", (set,), {})(tree.leaves)
    return tree


def patched(target, name, value):
    def change(field, mp):
        mp.setattr(target, name, value)
        return QuadTree(field)
    return change


def edited_child_map(field, mp):
    tree = QuadTree(field)
    mp.setitem(QuadNode.chdToIdx, "tl", 3)
    return tree


@pytest.mark.parametrize("make", [
    lambda field, mp: OtherTree(field),
    patched(QuadNode, "size", property(lambda self: 0.0)),
    patched(QuadTree, "mark_leaf", lambda self, node: None),
    edited_child_map,
    other_leaf_set,
], ids=["subclass", "node attribute", "tree method", "child map", "leaf set"])
def test_c_prune_leaves_what_it_cannot_follow_to_the_caller(monkeypatch, make):
    field = Field(random_lines(np.random.default_rng(24), 15))
    with monkeypatch.context() as mp:
        tree = make(field, mp)
        before = node_snapshot(tree)
        assert call_prune(tree, [1, 4], 15) == 0
        after = node_snapshot(tree)
    assert len(before) == len(after)
    for old, new in zip(before, after):
        assert old[:2] == new[:2] and np.array_equal(old[2], new[2]) and np.array_equal(old[3], new[3])


def test_c_prune_hands_foreign_nodes_to_the_caller():
    class OddNode(QuadNode):
        pass

    _, tree, _ = prune_pair(25)
    handed_over = []
    inner = next(n for n in all_nodes(tree) if not n.leaf and n is not tree.root and len(n.rgj_idx))
    odd = OddNode(inner.center, inner.size)
    odd.rgj_idx = inner.rgj_idx.copy()
    parent = next(p for p, c in parent_pairs(tree) if c is inner)
    name = next(k for k, pos in QuadNode.chdToIdx.items() if parent.children[pos] is inner)
    tree.replace_branch(parent, name, odd)
    assert call_prune(tree, [int(odd.rgj_idx[0])], 15, handed_over) == 1
    assert handed_over == [(odd, 0)]
    assert odd.rgj_idx.tolist() == inner.rgj_idx.tolist()


@pytest.mark.parametrize("deleted, count, message", [
    ([3], 2, "deleted position 3"),
    ([-1], 15, "deleted position -1"),
    ([0], 15, "RGJ index 99"),
])
def test_c_prune_rejects_positions_and_indexes_outside_the_field(deleted, count, message):
    _, tree, _ = prune_pair(26)
    tree.root.rgj_idx = np.append(tree.root.rgj_idx, 99)
    tree.root.rgj_risks = np.append(tree.root.rgj_risks, 0.5)
    with pytest.raises(IndexError, match=message):
        call_prune(tree, deleted, count)


@pytest.mark.parametrize("max_depth", [None, 0, 1, 2, 3])
def test_c_serving_nodes_match_chains(max_depth):
    rng = np.random.default_rng(11)
    field = Field(random_lines(rng, 20, repulsion=1.0))
    tree = QuadTree(field, minimum_length_limit=1.0, maximum_length_limit=15.0)
    # Edits the field makes: an emptied list and a pruned branch.
    inner = [n for n in all_nodes(tree) if not n.leaf and n is not tree.root]
    inner[3].rgj_idx = np.empty(0, dtype=np.int64)
    tree.replace_branch(inner[7], "tl", None)
    pts = guarantee_points(tree, rng)
    expected = [id(serving(c)) for c in tree.find_quads_chain(pts, max_depth=max_depth)]
    assert call_entry("serving_nodes", tree, pts, max_depth) == expected
    deepest = [id(n) for n in tree.find_quad(pts, max_depth=max_depth)]
    assert call_entry("deepest_nodes", tree, pts, max_depth) == deepest


def test_c_entry_rejects_other_objects():
    fn = _ENTRY(c_api().serving_nodes)
    out = (ctypes.c_void_p * 1)()
    pts = np.zeros(2)
    with pytest.raises(TypeError, match="QuadTree"):
        fn(object(), pts.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), 1, -1, out)


# ---- node interface and leaf bookkeeping ----------------------------------


def test_node_subscription_and_maps(deep_tree):
    _, tree = deep_tree
    assert QuadNode.chdToIdx == {"tl": 0, "tr": 1, "bl": 2, "br": 3}
    assert sorted(QuadNode.nghToIdx.values()) == list(range(8))
    root = tree.root
    for name, pos in QuadNode.chdToIdx.items():
        assert root[name] is root.children[pos]
    leaf = next(iter(tree.leaves))
    assert all(leaf[name] is None for name in QuadNode.chdToIdx)
    with pytest.raises(KeyError):
        root["top"]


def test_neighbours_are_adjacent_squares(deep_tree):
    _, tree = deep_tree
    offsets = {"tl": (-1, 1), "t": (0, 1), "tr": (1, 1), "l": (-1, 0), "r": (1, 0),
               "bl": (-1, -1), "b": (0, -1), "br": (1, -1)}
    checked = 0
    for node in all_nodes(tree):
        for name, pos in QuadNode.nghToIdx.items():
            other = node.neighbors[pos]
            target = node.center + np.array(offsets[name]) * node.size
            inside_root = np.all(np.abs(target - tree.root.center) <= tree.size / 2)
            if other is None:
                assert node is tree.root or not inside_root
                continue
            assert other.size >= node.size
            assert np.all(np.abs(target - other.center) <= other.size / 2)
            checked += 1
    assert checked > 0


def expected_neighbour(tree, node, target):
    """The deepest node at least as large as `node` on the root's descent
    towards target; None outside the root or when it holds node itself."""
    if node is tree.root:
        return None
    [chain] = tree.find_quads_chain(np.array([target]))
    found = [n for n in chain if n.size >= node.size * 0.75][-1]
    holds_node = np.all(np.abs(node.center - found.center) <= found.size / 2)
    return None if holds_node else found


@pytest.mark.parametrize("how", ["built", "unpickled after edits"])
def test_neighbours_are_the_deepest_nodes_over_adjacent_squares(how):
    rng = np.random.default_rng(21)
    tree = QuadTree(Field(random_lines(rng, 25, repulsion=1.0)), minimum_length_limit=0.8)
    if how != "built":
        inner = [n for n in all_nodes(tree) if not n.leaf and n is not tree.root]
        tree.replace_branch(inner[2], "br", None)
        tree.mark_leaf(inner[9])
        tree = pickle.loads(pickle.dumps(tree))
    offsets = {"tl": (-1, 1), "t": (0, 1), "tr": (1, 1), "l": (-1, 0), "r": (1, 0),
               "bl": (-1, -1), "b": (0, -1), "br": (1, -1)}
    for node in all_nodes(tree):
        for name, pos in QuadNode.nghToIdx.items():
            target = node.center + np.array(offsets[name]) * node.size
            assert node.neighbors[pos] is expected_neighbour(tree, node, target)


def test_replace_branch_prunes_and_grafts():
    rng = np.random.default_rng(12)
    field = Field(random_lines(rng, 15))
    tree = QuadTree(field, minimum_length_limit=2.0)
    other = QuadTree(field, minimum_length_limit=2.0)
    inner = next(n for n in all_nodes(tree) if not n.leaf and n is not tree.root)
    below = tree.search_leaves(inner)
    assert below and below <= tree.leaves and all(n.leaf for n in below)

    old_tl = inner["tl"]
    lost = tree.search_leaves(old_tl)
    tree.replace_branch(inner, "tl", None)
    assert inner["tl"] is None and not (lost & tree.leaves)

    # A leaf receiving a subtree stops being a leaf.
    leaf = next(iter(tree.leaves))
    donor = other.root["br"]
    tree.replace_branch(leaf, "br", donor)
    assert not leaf.leaf and leaf not in tree.leaves and leaf["br"] is donor
    assert other.search_leaves(donor) <= tree.leaves
    assert tree.leaves == {n for n in all_nodes(tree) if n.leaf}
    assert tree.search_leaves(None) == set()


def test_collapse_as_deletion_does_it():
    rng = np.random.default_rng(13)
    tree = QuadTree(Field(random_lines(rng, 15)), minimum_length_limit=2.0)
    quad = next(n for n in all_nodes(tree) if not n.leaf and n is not tree.root)
    tree.leaves -= tree.search_leaves(quad)
    quad.children = [None] * len(quad.chdToIdx)
    quad.neighbors = [None] * len(quad.nghToIdx)
    tree.mark_leaf(quad)
    assert quad.leaf and quad in tree.leaves
    assert tree.leaves == {n for n in all_nodes(tree) if n.leaf}


def test_mark_leaf_on_inner_node_drops_its_leaves():
    rng = np.random.default_rng(14)
    tree = QuadTree(Field(random_lines(rng, 15)), minimum_length_limit=2.0)
    quad = next(n for n in all_nodes(tree) if not n.leaf and n is not tree.root)
    below = tree.search_leaves(quad)
    tree.mark_leaf(quad)
    assert quad in tree.leaves and not (below & tree.leaves)
    c = quad.center
    assert tree.find_quad([c])[0] is quad


_GRAFT = ctypes.PYFUNCTYPE(
    ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int64,
    ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
_GRAFT_FALLBACK = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.py_object)


def graft(tree, new_tree, rgjs, n_original):
    """The field's merge through the C graft; rgjs are all the RGJs."""
    handed_over = []

    def fallback(ctx, rootquad, newquad):
        handed_over.append((rootquad, newquad))
        return 0

    callback = _GRAFT_FALLBACK(fallback)
    fn = _GRAFT(c_api().graft)
    rc = fn(tree, new_tree, tree.root, new_tree.root, n_original, list(rgjs),
            ctypes.cast(callback, ctypes.c_void_p), None)
    assert rc == 1 and handed_over == []


def crossing_lines(count, repulsion=2.0):
    """Lines through the middle of a 60 x 60 square at spread angles."""
    angles = np.pi * (np.arange(count) + 0.3) / count
    ends = 30.0 + 28.0 * np.column_stack([np.cos(angles), np.sin(angles)])
    return [Polyline([e, 60.0 - e], repulsion * np.eye(2)) for e in ends]


# The weak spots of a tree that splits only where RGJs compete: a leaf of one
# tree meeting a branch of the other, both ways round.
GRAFT_LAYOUTS = {
    "random": (lambda rng: random_lines(rng, 25, repulsion=2.0),
               lambda rng: random_lines(rng, 6, repulsion=0.5) + parallel_lines(3, gap=0.2)),
    "new leaf over a branch": (lambda rng: crossing_lines(3), lambda rng: [Polyline([[0, 5], [60, 50]])]),
    "new branch under a leaf": (lambda rng: [Polyline([[0, 5], [60, 50]])], lambda rng: crossing_lines(3)),
    "far apart": (lambda rng: crossing_lines(2), lambda rng: [Polyline([[55, 0], [60, 8]]),
                                                              Polyline([[52, 1], [60, 3]])]),
}


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("limit", [..., 1.5])
@pytest.mark.parametrize("layout", GRAFT_LAYOUTS)
def test_grafted_tree_keeps_the_guarantee(layout, conservative, limit):
    rng = np.random.default_rng(15)
    make_old, make_new = GRAFT_LAYOUTS[layout]
    old, new = make_old(rng), make_new(rng)
    field = Field(old, center=np.array([30.0, 30.0]), size=np.full(2, 60.0))
    tree = QuadTree(field, minimum_length_limit=limit, conservative=conservative)
    incoming = Field(new, center=tree.root.center.copy(), size=field.size)
    new_tree = QuadTree(incoming, minimum_length_limit=tree.min_sector_size,
                        maximum_length_limit=tree.max_sector_size, risk_epsilon=tree.risk_epsilon,
                        conservative_tol=tree.conservative_tol, size=tree.size, build_tree=True,
                        conservative=False)
    assert new_tree.min_sector_size == tree.min_sector_size
    merged = Field(old + new, center=field.center_point, size=field.size)
    graft(tree, new_tree, merged.rgjs, len(old))
    nodes = all_nodes(tree)
    assert tree.leaves == {n for n in nodes if n.leaf}
    for parent, child in parent_pairs(tree):
        assert set(child.rgj_idx) <= set(parent.rgj_idx)
    for node in nodes:
        # old RGJs first, each listed once, with an upper bound of its risk
        assert len(node.rgj_idx) == len(node.rgj_risks) == len(set(node.rgj_idx))
        assert node.boundary_max_range == max(node.rgj_risks, default=0.0)
        assert np.all(np.diff(node.rgj_idx >= len(old)) >= 0)
        pts = node.center + rng.uniform(-node.size / 2, node.size / 2, (20, 2))
        for i, upper in zip(node.rgj_idx, node.rgj_risks):
            assert np.exp(-merged.rgjs[i].squared_dist(pts)).max() <= upper + 1e-12
    pts = guarantee_points(tree, rng)
    exact = field_risk(merged, pts)
    for max_depth in (None, 2):
        through = tree_risk(tree, merged, pts, max_depth=max_depth)
        assert np.max(exact - through) <= tree.risk_epsilon + 1e-12


def test_graft_rejects_indexes_outside_the_field():
    old, new = crossing_lines(3), [Polyline([[0, 5], [60, 50]])]
    field = Field(old, center=np.array([30.0, 30.0]), size=np.full(2, 60.0))
    tree = QuadTree(field)
    new_tree = QuadTree(Field(new, center=field.center_point, size=field.size),
                        minimum_length_limit=tree.min_sector_size, size=tree.size)
    with pytest.raises(IndexError, match="outside a field of 3 RGJs"):
        graft(tree, new_tree, old, len(old))


# ---- attributes and pickling ----------------------------------------------


@pytest.mark.parametrize(
    "target, name, value, error",
    [("node", "children", (None,) * 4, TypeError), ("node", "neighbors", None, TypeError),
     ("node", "boundary_zone", "0", TypeError), ("node", "leaf", None, None),
     ("node", "center", np.zeros(2), AttributeError), ("tree", "root", None, TypeError),
     ("tree", "leaves", [], TypeError), ("tree", "min_sector_size", 1.0, AttributeError),
     ("tree", "conservative", 1, None)],
)
def test_attribute_writes(deep_tree, target, name, value, error):
    rng = np.random.default_rng(16)
    tree = QuadTree(Field(random_lines(rng, 4)))
    obj = tree.root if target == "node" else tree
    if error is None:
        setattr(obj, name, value)
        assert getattr(obj, name) is bool(value)
    else:
        with pytest.raises(error):
            setattr(obj, name, value)


def test_broken_branches_raise():
    rng = np.random.default_rng(17)
    tree = QuadTree(Field(random_lines(rng, 6)), minimum_length_limit=5.0)
    root = tree.root
    c = root.center
    root.children = ["junk"] * 4
    with pytest.raises(TypeError, match="QuadNode"):
        tree.find_quads_chain([c])
    with pytest.raises(TypeError, match="QuadNode"):
        tree.replace_branch(root, "tl", None)
    root.children = [root] * 4
    with pytest.raises(ValueError, match="loops"):
        tree.find_quads_chain([c])
    root.children = [None] * 4
    assert tree.find_quads_chain([c]) == [[root]]


def inner_node(tree):
    return next(n for n in all_nodes(tree) if not n.leaf and n is not tree.root)


def test_node_objects_are_the_nodes_own_once_read():
    rng = np.random.default_rng(23)
    tree = QuadTree(Field(random_lines(rng, 10)), minimum_length_limit=4.0)
    node = inner_node(tree)
    idx, risks, children, neighbors = node.rgj_idx, node.rgj_risks, node.children, node.neighbors
    assert (idx.dtype, risks.dtype, idx.shape, risks.shape) == (np.int64, np.float64, risks.shape, idx.shape)
    assert (len(children), len(neighbors)) == (4, 8)
    assert all(getattr(node, name) is obj for name, obj in
               [("rgj_idx", idx), ("rgj_risks", risks), ("children", children), ("neighbors", neighbors)])
    # edits in place are the node's, for Python and native readers alike
    idx[:] = idx[::-1]
    risks *= 0.5
    gone = children[1]
    children[1] = None
    assert node.rgj_idx.tolist() == idx.tolist() and node.rgj_risks.tolist() == risks.tolist()
    assert node["tr"] is None and gone is not None
    point = gone.center
    assert gone not in tree.find_quads_chain(np.array([point]))[0]
    back = pickle.loads(pickle.dumps(tree))
    twin = next(n for n in all_nodes(back) if tuple(n.center) == tuple(node.center))
    assert twin.rgj_idx.tolist() == idx.tolist() and twin["tr"] is None
    # a value set is returned as it was given
    mine = [3, 1]
    node.rgj_idx = mine
    node.neighbors = [None]
    assert node.rgj_idx is mine and node.neighbors == [None]


def test_empty_node_lists_read_as_empty_arrays():
    tree = QuadTree(Field([]))
    root = tree.root
    assert root.rgj_idx.dtype == np.int64 and root.rgj_idx.shape == (0,)
    assert root.rgj_risks.dtype == np.float64 and root.rgj_risks.shape == (0,)
    assert root.children == [None] * 4 and root.neighbors == [None] * 8


def test_trees_from_older_pickles_load():
    """A state as pickles always held it: arrays and a children list per
    node, the leaves as a set."""
    rng = np.random.default_rng(24)
    tree = QuadTree(Field(random_lines(rng, 12)), minimum_length_limit=3.0)

    def rebuild(node):
        kids = [None if c is None else rebuild(c) for c in node.children]
        return qt._rebuild_node(*node.center, node.size, np.array(node.rgj_idx), np.array(node.rgj_risks),
                                node.boundary_zone, node.boundary_max_range, node.leaf, kids)

    root = rebuild(tree.root)
    old = qt._rebuild_tree(root, {n for n in all_nodes_from(root) if n.leaf}, False, tree.min_sector_size,
                           tree.max_sector_size, tree.risk_epsilon, tree.conservative_tol, tree.size)
    assert structure(old) == structure(tree)
    assert node_reduce_state(tree.root) == node_reduce_state(old.root)
    pts = guarantee_points(tree, rng)
    assert ([[tuple(n.center) for n in c] for c in old.find_quads_chain(pts)]
            == [[tuple(n.center) for n in c] for c in tree.find_quads_chain(pts)])


def all_nodes_from(root):
    out, todo = [], [root]
    while todo:
        node = todo.pop()
        out.append(node)
        todo.extend(c for c in node.children if c is not None)
    return out


def node_reduce_state(node):
    fn, state = node.__reduce__()
    assert fn is qt._rebuild_node and len(state) == 9
    cx, cy, size, idx, risks, zone, top, leaf, children = state
    # the lists go out packed: little-endian int64 and float64
    assert type(idx) is bytes and type(risks) is bytes and type(children) is list
    idx, risks = np.frombuffer(idx, "<i8"), np.frombuffer(risks, "<f8")
    return (cx, cy, size, idx.tolist(), risks.tolist(), zone, top, leaf, [c is None for c in children])


def structure(tree):
    return [
        (tuple(n.center), n.size, n.leaf, n.rgj_idx.tolist(), n.rgj_risks.tolist(),
         n.boundary_zone, n.boundary_max_range)
        for n in all_nodes(tree)
    ]


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(protocol):
    rng = np.random.default_rng(18)
    field = Field(random_lines(rng, 15))
    tree = QuadTree(field, minimum_length_limit=2.0, conservative=True, risk_epsilon=0.02)
    some_leaf = next(iter(tree.leaves))
    some_leaf.boundary_zone = 0
    back = pickle.loads(pickle.dumps(tree, protocol=protocol))
    assert type(back) is QuadTree
    assert structure(back) == structure(tree)
    for name in ("min_sector_size", "max_sector_size", "risk_epsilon", "conservative_tol",
                 "size", "conservative"):
        assert getattr(back, name) == getattr(tree, name)
    assert back.leaves == {n for n in all_nodes(back) if n.leaf}
    pts = guarantee_points(tree, rng)
    chains = [[tuple(n.center) for n in c] for c in tree.find_quads_chain(pts, max_depth=2)]
    assert [[tuple(n.center) for n in c] for c in back.find_quads_chain(pts, max_depth=2)] == chains
    for a, b in zip(all_nodes(tree), all_nodes(back)):
        assert [x is None for x in a.neighbors] == [x is None for x in b.neighbors]
    node = pickle.loads(pickle.dumps(tree.root["tl"]))
    assert structure_node(node) == structure_node(tree.root["tl"])


@pytest.mark.parametrize("idx, risks", [
    ([3, 1], np.array([0.5, 0.25], dtype=np.float32)),
    (np.array([4, 2], dtype=np.int32), (0.5, 0.25)),
    (np.array([[1, 2]]), np.array([0.5, 0.25])[::-1]),
])
def test_lists_that_are_not_plain_arrays_pickle_as_they_are(idx, risks):
    node = QuadNode(np.array([1.0, 2.0]), 4.0)
    node.rgj_idx, node.rgj_risks = idx, risks
    back = pickle.loads(pickle.dumps(node))
    for mine, theirs in ((back.rgj_idx, idx), (back.rgj_risks, risks)):
        assert type(mine) is type(theirs) and np.asarray(mine).tolist() == np.asarray(theirs).tolist()
        assert np.asarray(mine).dtype == np.asarray(theirs).dtype


def test_packed_lists_of_broken_length_raise():
    args = (0.0, 0.0, 1.0, b"\0" * 8, b"\0" * 8, 1, 0.0, True, [])
    assert qt._rebuild_node(*args).rgj_idx.tolist() == [0]
    for k in (3, 4):
        broken = list(args)
        broken[k] = b"\0" * 12
        with pytest.raises(ValueError, match="not a whole number of 8-byte values"):
            qt._rebuild_node(*broken)


def structure_node(n):
    return (tuple(n.center), n.size, n.leaf, n.rgj_idx.tolist(), len(n.children))


@pytest.mark.parametrize(
    "fn, args",
    [("_rebuild_node", (0.0, 0.0, 1.0, np.zeros(0), np.zeros(0), 1, 0.0, True, ("x",))),
     ("_rebuild_node", (0.0, 0.0, 1.0, np.zeros(0), np.zeros(0), 1, 0.0, True, ["x"])),
     ("_rebuild_node", ("a", 0.0, 1.0, np.zeros(0), np.zeros(0), 1, 0.0, True, [])),
     ("_rebuild_node", (0.0,)),
     ("_rebuild_tree", (None, set(), False, 1.0, 1.0, 0.01, 0.05, 1.0)),
     ("_rebuild_tree", (QuadNode(), [], False, 1.0, 1.0, 0.01, 0.05, 1.0)),
     ("_rebuild_tree", (QuadNode(), {"x"}, False, 1.0, 1.0, 0.01, 0.05, 1.0))],
)
def test_broken_pickle_state_raises(fn, args):
    with pytest.raises(TypeError):
        getattr(qt, fn)(*args)


# ---- bad fields -----------------------------------------------------------


class WrongLength(Polyline):
    def squared_dist(self, x, scaled=True, inverted=True):
        return np.zeros(len(np.atleast_2d(x)) + 1)


class TinyMatrix(Polyline):
    def get_dist_matrix(self, scaled=True, inverted=True):
        return np.eye(1)


@pytest.mark.parametrize(
    "field, error",
    [(None, TypeError), (Field([WrongLength([[0, 0], [1, 1]])]), ValueError),
     (Field([TinyMatrix([[0, 0], [1, 1]])]), ValueError),
     (Field([Polyline([[0, 0], [1, 1]])], center=np.zeros(3), size=np.ones(2)), ValueError)],
)
def test_bad_fields_raise(field, error):
    with pytest.raises(error):
        QuadTree(field)


def test_field_indexed_without_rgjs_list():
    rgjs = random_lines(np.random.default_rng(19), 5)

    class Seq(Field):
        def __getitem__(self, i):
            return self._items[i]

        def __len__(self):
            return len(self._items)

    f = Seq(rgjs)
    f._items = f.rgjs
    del f.rgjs
    tree = QuadTree(f, minimum_length_limit=5.0)
    reference = QuadTree(Field(rgjs), minimum_length_limit=5.0)
    assert structure(tree) == structure(reference)


# ---- real line strings ----------------------------------------------------


@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("layout", ["random", "parallel"])
def test_guarantee_on_line_strings(layout, conservative):
    from vesk.field.ambrel import RiskField
    from vesk.field.geometry.linestring import LineStringRGJ

    rng = np.random.default_rng(20)
    if layout == "random":
        coords = [c.coordinates for c in random_lines(rng, 40, extent=200.0, vertices=8, step=10.0)]
        repulsion = 9.0 * np.eye(2)
    else:
        coords = [np.array([[0.0, 0.4 * i], [80.0, 0.4 * i + 0.05], [160.0, 0.4 * i]])
                  for i in range(10)]
        repulsion = np.array([[4.0, 0.5], [0.5, 1.0]])
    rgjs = [LineStringRGJ(coordinates=c, repulsion=repulsion) for c in coords]
    field = RiskField(rgjs)
    tree = QuadTree(field, minimum_length_limit=..., conservative=conservative)
    assert not tree.root.leaf
    pts = guarantee_points(tree, rng)
    exact = np.max([r.eval(pts) for r in rgjs], axis=0)
    through = tree_risk(tree, Field(rgjs), pts, max_depth=2)
    assert np.max(exact - through) <= tree.risk_epsilon + 1e-12
    # The field's own quadtree path agrees within the same margin.
    field.enable_quadtree(conservative=conservative)
    assert np.max(np.abs(field.eval(pts) - exact)) <= field.risk_epsilon + 1e-12
    back = pickle.loads(pickle.dumps(field))
    assert type(back.quadtree) is QuadTree
    np.testing.assert_array_equal(back.eval(pts), field.eval(pts))

