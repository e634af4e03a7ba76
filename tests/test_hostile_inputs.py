"""Every public operation meets hostile arguments: each call raises a Python
exception or returns, and never brings the interpreter down (under the debug
interpreter its assertions check reference counts and pending errors too).
The table crosses each operation with each hostile value in every argument
position the operation takes."""

import pickle

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore")

from vesk.field import kernels
from vesk.field.ambrel import RiskField
from vesk.field.geometry.base import RGJGeometry
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vesk.field.quadtree import QuadNode, QuadTree


class RaisingLen:
    def __len__(self):
        raise RuntimeError("hostile __len__")

    def __iter__(self):
        raise RuntimeError("hostile __iter__")


class HugeLen:
    def __len__(self):
        return 2**62


class RaisingArray:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("hostile __array__")


class RaisingFloat:
    def __float__(self):
        raise RuntimeError("hostile __float__")

    def __index__(self):
        raise RuntimeError("hostile __index__")


def recursive_list():
    a = []
    a.append(a)
    return a


HOSTILE = {
    "None": None,
    "str": "xy",
    "bytes": b"\x00\xff",
    "negative": -1,
    "huge int": 2**100,
    "nan": float("nan"),
    "inf": float("inf"),
    "complex": 1 + 2j,
    "empty list": [],
    "empty array": np.empty((0, 2)),
    "3-d array": np.zeros((2, 2, 2)),
    "rows of three": np.ones((4, 3)),
    "nan rows": np.full((3, 2), np.nan),
    "object array": np.array([object(), object()], dtype=object),
    "int8 array": np.ones((3, 2), dtype=np.int8),
    "strided": np.ones((6, 4))[::2, ::2],
    "byte-swapped": np.ones((3, 2), dtype=">f8"),
    "recursive list": recursive_list(),
    "dict": {"type": "LineString", "coordinates": "nope"},
    "raising len": RaisingLen(),
    "huge len": HugeLen(),
    "raising array": RaisingArray(),
    "raising float": RaisingFloat(),
    "node": QuadNode(),
}

POINTS = np.array([[0.5, 0.5], [3.0, 1.0]])


def a_field(tree):
    field = RiskField([LineStringRGJ(coordinates=[[0.0, 0.0], [4.0, 1.0]]),
                       MultiLineStringRGJ(coordinates=[[[1.0, 3.0], [2.0, 2.0]], [[5.0, 5.0], [6.0, 4.0]]])])
    if tree:
        field.enable_quadtree(risk_epsilon=1e-3)
    return field


def a_line():
    return LineStringRGJ(coordinates=[[0.0, 0.0], [4.0, 1.0]])


# name: (receiver factory, method name or None for the receiver itself, normal arguments)
OPERATIONS = {
    "RiskField()": (lambda: RiskField, None, [[a_line()]]),
    "eval": (lambda: a_field(True), "eval", [POINTS]),
    "eval plain": (lambda: a_field(False), "eval", [POINTS]),
    "call": (lambda: a_field(True), None, [POINTS]),
    "eval_per": (lambda: a_field(False), "eval_per", [POINTS, [0, 1]]),
    "squared_dist": (lambda: a_field(True), "squared_dist", [POINTS]),
    "squared_dist_list": (lambda: a_field(False), "squared_dist_list", [POINTS]),
    "gradient": (lambda: a_field(True), "gradient", [POINTS]),
    "repulsion_vectors": (lambda: a_field(True), "repulsion_vectors", [POINTS]),
    "contact_points": (lambda: a_field(False), "contact_points", [POINTS]),
    "in_bbox": (lambda: a_field(True), "in_bbox", [[0.5, 0.5]]),
    "find_bbox": (lambda: a_field(False), "find_bbox", [[0.5, 0.5]]),
    "to_image": (lambda: a_field(True), "to_image", [8, 0.5]),
    "estimate_route_area": (lambda: a_field(False), "estimate_route_area", [POINTS]),
    "addRGJ": (lambda: a_field(True), "addRGJ", [a_line()]),
    "addField": (lambda: a_field(True), "addField", [RiskField([a_line()])]),
    "delRGJ": (lambda: a_field(True), "delRGJ", [[0]]),
    "set_bbox": (lambda: a_field(False), "set_bbox", [[[0.0, 0.0], [1.0, 1.0]]]),
    "set_all_repulsion": (lambda: a_field(True), "set_all_repulsion", [np.eye(2)]),
    "enable_quadtree": (lambda: a_field(False), "enable_quadtree", [...]),
    "__setstate__": (lambda: a_field(False), "__setstate__", [a_field(False).__reduce__()[-1]]),
    "getitem": (lambda: a_field(False), "__getitem__", [0]),
    "LineStringRGJ()": (lambda: LineStringRGJ, None, [[[0.0, 0.0], [1.0, 1.0]]]),
    "MultiLineStringRGJ()": (lambda: MultiLineStringRGJ, None, [[[[0.0, 0.0], [1.0, 1.0]]]]),
    "rgj eval": (a_line, "eval", [POINTS]),
    "rgj set_repulsion": (a_line, "set_repulsion", [np.eye(2)]),
    "rgj set_coordinates": (a_line, "set_coordinates", [[[0.0, 0.0], [1.0, 1.0]]]),
    "rgj repulsion_vector": (a_line, "repulsion_vector", [POINTS, False]),
    "base RGJGeometry()": (lambda: RGJGeometry, None, [[[0.0, 0.0], [1.0, 1.0]]]),
    "QuadTree()": (lambda: QuadTree, None, [a_field(False)]),
    "find_quads_chain": (lambda: QuadTree(a_field(False)), "find_quads_chain", [POINTS, 2]),
    "replace_branch": (lambda: QuadTree(a_field(False)), "replace_branch", [QuadNode(), "tl", None]),
    "mark_leaf": (lambda: QuadTree(a_field(False)), "mark_leaf", [QuadNode()]),
    "kernel": (lambda: kernels.segment_repulsion_vectors, None,
               [POINTS, np.zeros((1, 2)), np.ones((1, 2)), np.ones(1), np.eye(2)]),
}

def call_reporting_internal_errors(target, *args):
    """Any exception but SystemError is an answer: SystemError means a native
    function failed without a Python error or let a C++ exception through."""
    try:
        target(*args)
    except SystemError as e:
        pytest.fail(f"internal error: {e!r}")
    except Exception:
        pass


CASES = [(op, position, value)
         for op, (_, _, normal) in OPERATIONS.items()
         for position in range(len(normal))
         for value in HOSTILE]


@pytest.mark.parametrize("op, position, value", CASES)
def test_hostile_argument_raises_or_returns(op, position, value):
    make, method, normal = OPERATIONS[op]
    receiver = make()
    target = receiver if method is None else getattr(receiver, method)
    args = list(normal)
    args[position] = HOSTILE[value]
    call_reporting_internal_errors(target, *args)


@pytest.mark.parametrize("value", HOSTILE)
@pytest.mark.parametrize("attribute", ["rgjs", "center_point", "size", "bbox", "quadtree",
                                       "minimum_cell_size", "risk_epsilon"])
def test_queries_on_a_field_with_a_hostile_attribute_raise_or_return(attribute, value):
    field = a_field(True)
    try:
        setattr(field, attribute, HOSTILE[value])
    except Exception:
        return
    for query in ("eval", "gradient", "squared_dist", "repulsion_vectors"):
        call_reporting_internal_errors(getattr(field, query), POINTS)
    call_reporting_internal_errors(lambda: pickle.loads(pickle.dumps(field)))
