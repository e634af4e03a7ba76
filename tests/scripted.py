"""Scripted geometries and trees for pinning field behaviour.

A ScriptedRGJ answers each risk method with what the test gives it (a fixed
array, or a function of the points) and records every call, so a test can
check exactly which RGJ the field asked, with which points and flags.
"""

import numpy as np

from vesk.field.geometry import RGJGeometry


class ScriptedRGJ(RGJGeometry):
    """An RGJ whose answers are given and whose calls are recorded.

    Each answer is either a fixed value or a callable taking the points
    (as the field passed them) and returning the value. Methods without an
    answer compute something simple and deterministic from the points, so
    a test only scripts what it looks at.
    """

    RGJType = "Scripted"

    def __init__(self, name="rgj", bbox=((0.0, 0.0), (1.0, 1.0)), **answers):
        self.name = name
        self.bbox = np.array(bbox, dtype=float)
        self.coordinates = np.array(bbox, dtype=float)
        self.properties = {"name": name}
        self.answers = answers
        self.calls = []

    def __repr__(self):
        return f"ScriptedRGJ({self.name!r})"

    def _answer(self, method, points, default, **flags):
        self.calls.append((method, np.array(points, copy=True), flags))
        answer = self.answers.get(method)
        if answer is None:
            return default(points)
        return answer(points) if callable(answer) else np.array(answer)

    def calls_to(self, method):
        return [c for c in self.calls if c[0] == method]

    def eval(self, x):
        return self._answer("eval", x, lambda p: np.zeros(len(np.atleast_2d(p))))

    def squared_dist(self, x, scaled=True, inverted=True):
        return self._answer(
            "squared_dist", x, lambda p: np.ones(len(np.atleast_2d(p))),
            scaled=scaled, inverted=inverted)

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        return self._answer(
            "repulsion_vector", x, lambda p: np.atleast_2d(p).astype(float),
            min_dist_select=min_dist_select)

    def contact_point(self, x, min_dist_select=True):
        return self._answer(
            "contact_point", x, lambda p: np.atleast_2d(p).astype(float),
            min_dist_select=min_dist_select)

    def gradient(self, x, min_dist_select=True):
        return self._answer(
            "gradient", x, lambda p: np.zeros((len(np.atleast_2d(p)), 2)),
            min_dist_select=min_dist_select)

    def in_bbox(self, point):
        return self._answer(
            "in_bbox", point,
            lambda p: bool(np.all(self.bbox[0] <= p) and np.all(p <= self.bbox[1])))

    def set_repulsion(self, repulsion):
        self.calls.append(("set_repulsion", repulsion, {}))
        self.repulsion = repulsion

    def toRGeoJSON(self):
        self.calls.append(("toRGeoJSON", None, {}))
        return {"type": "Feature", "geometry": {"type": "Scripted", "coordinates": []},
                "properties": self.properties}


class ScriptedNode:
    """A quad node with the attributes the field reads."""

    def __init__(self, rgj_idx=(), name="node", children=None):
        self.rgj_idx = np.asarray(rgj_idx, dtype=np.int64)
        self.rgj_risks = np.ones(len(self.rgj_idx))
        self.name = name
        self.children = children if children is not None else [None] * 4
        self.leaf = children is None

    def __repr__(self):
        return f"ScriptedNode({self.name!r})"


class ScriptedTree:
    """A quadtree that serves each point by a chain the test chooses.

    `chain_of` maps a point (a tuple of two floats) to its chain, root first;
    points it does not know get `default_chain`.
    """

    def __init__(self, chain_of=None, default_chain=None):
        self.chain_of = chain_of or (lambda point: default_chain)
        self.calls = []

    def find_quads_chain(self, points, max_depth=None):
        self.calls.append(("find_quads_chain", max_depth))
        return [self.chain_of(tuple(map(float, p))) for p in np.atleast_2d(points)]

    def find_quad(self, points, max_depth=None):
        self.calls.append(("find_quad", max_depth))
        chain = self.chain_of(tuple(map(float, np.asarray(points[0]).ravel())))
        return [chain[-1]]


class KeywordRGJ(ScriptedRGJ):
    """An RGJ class for the registry: records the keywords it was built with.

    `built` (a class-level list) receives every instance in creation order, so
    a test can tell whether, and how often, the class was called at all.
    """

    RGJType = "Keyword"
    built = []

    def __init__(self, **kwargs):
        super().__init__(name=kwargs.get("name", "keyword"),
                         bbox=kwargs.get("bbox", ((0.0, 0.0), (1.0, 1.0))))
        self.kwargs = kwargs
        type(self).built.append(self)


class VertexRGJ(RGJGeometry):
    """A set of points as a real geometry: the base's risk model over the
    nearest vertex under the metric. Enough to exercise real quadtrees."""

    RGJType = "MultiPoint"

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        x = np.atleast_2d(np.asarray(x, dtype=np.float64))
        metric = self.get_dist_matrix(scaled=True, inverted=True)[:2, :2]
        d = x[None, :, :] - self.coordinates[:, None, :]
        if not min_dist_select:
            return d.reshape(-1, 2)
        q = np.einsum("kmi,ij,kmj->km", d, metric, d)
        return d[np.argmin(q, axis=0), np.arange(len(x))]


class StandInNode:
    """A quad node keeping the whole node contract, in plain Python, so tree
    edits can be pinned on a hand-made tree."""

    chdToIdx = {"tl": 0, "tr": 1, "bl": 2, "br": 3}
    nghToIdx = {"tl": 0, "t": 1, "tr": 2, "l": 3, "r": 4, "bl": 5, "b": 6, "br": 7}

    def __init__(self, name, rgj_idx=(), rgj_risks=None, children=None, size=1.0,
                 center=(0.0, 0.0), boundary_zone=1, boundary_max_range=None):
        self.name = name
        self.rgj_idx = np.asarray(rgj_idx, dtype=np.int64)
        self.rgj_risks = (np.full(len(self.rgj_idx), 0.5) if rgj_risks is None
                          else np.asarray(rgj_risks, dtype=float))
        self.leaf = children is None
        self.children = [None] * 4 if children is None else [children.get(k) for k in self.chdToIdx]
        self.neighbors = [None] * 8 if children is None else ["neighbour"] * 8
        self.size = size
        self.center = np.asarray(center, dtype=float)
        self.boundary_zone = boundary_zone
        self.boundary_max_range = (float(self.rgj_risks.max()) if boundary_max_range is None
                                   and len(self.rgj_risks) else boundary_max_range or 0.0)

    def __getitem__(self, name):
        return self.children[self.chdToIdx[name]]

    def __repr__(self):
        return f"StandInNode({self.name!r})"

    def walk(self):
        yield self
        for child in self.children:
            if child is not None:
                yield from child.walk()


class StandInTree:
    """A quadtree over StandInNodes with the tree contract (leaves set,
    replace_branch, search_leaves, mark_leaf) and a log of those calls."""

    def __init__(self, root, conservative=False, min_sector_size=0.25, max_sector_size=np.inf,
                 risk_epsilon=0.01, conservative_tol=0.05, size=8.0):
        self.root = root
        self.conservative = conservative
        self.min_sector_size = min_sector_size
        self.max_sector_size = max_sector_size
        self.risk_epsilon = risk_epsilon
        self.conservative_tol = conservative_tol
        self.size = size
        self.leaves = {n for n in root.walk() if n.leaf}
        self.calls = []

    def search_leaves(self, node):
        self.calls.append(("search_leaves", node))
        return {n for n in node.walk() if n.leaf}

    def mark_leaf(self, node):
        self.calls.append(("mark_leaf", node))
        node.leaf = True
        self.leaves.add(node)

    def replace_branch(self, node, name, subtree):
        self.calls.append(("replace_branch", node, name, subtree))
        node.children[node.chdToIdx[name]] = subtree
        if subtree is not None:
            self.leaves |= {n for n in subtree.walk() if n.leaf}


def tree_nodes(root):
    """Every node reachable from a real or stand-in root, parents first."""
    out, todo = [], [root]
    while todo:
        node = todo.pop()
        out.append(node)
        todo.extend(c for c in node.children if c is not None)
    return out
