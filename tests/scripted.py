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
