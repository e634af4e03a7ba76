"""No public operation leaks references, on its normal path or its error
path. A leaked reference keeps its object, so the leak shows as memory
blocks the interpreter still has allocated after many calls (the total
reference count would not do: numpy's release build bumps counts the debug
interpreter does not see). Caches filling up grow less each round; a leak
grows by at least a block a call in every round. Run by `make test-debug`
(skipped on a release build, to keep the suite short)."""

import gc
import pickle
import sys

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vesk.field.quadtree import QuadTree

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="run on a debug interpreter"),
    pytest.mark.filterwarnings("ignore"),
]

POINTS = np.random.default_rng(5).uniform(-1.0, 7.0, (40, 2))


def lines():
    rng = np.random.default_rng(6)
    return [LineStringRGJ(coordinates=rng.uniform(0.0, 6.0, (3, 2)),
                          repulsion=np.diag(rng.uniform(0.2, 1.0, 2))) for _ in range(5)]


def field(tree=True):
    f = RiskField(lines())
    if tree:
        f.enable_quadtree(risk_epsilon=1e-3)
    return f


FIELD = field()
PLAIN = field(tree=False)


def add_then_delete():
    FIELD.addRGJ(LineStringRGJ(coordinates=[[0.0, 0.0], [1.0, 2.0]]))
    FIELD.delRGJ(-1)


def merge_then_delete():
    FIELD.addField(RiskField(lines()[:2]))
    FIELD.delRGJ([-1, -2])


def failing(fn, *args):
    def call():
        try:
            fn(*args)
        except Exception:
            pass
    return call


OPERATIONS = {
    "eval": lambda: FIELD.eval(POINTS),
    "eval plain": lambda: PLAIN.eval(POINTS),
    "gradient": lambda: FIELD.gradient(POINTS),
    "squared_dist": lambda: FIELD.squared_dist(POINTS),
    "repulsion_vectors": lambda: FIELD.repulsion_vectors(POINTS),
    "contact_points": lambda: FIELD.contact_points(POINTS),
    "in_bbox": lambda: FIELD.in_bbox([1.0, 1.0]),
    "find_bbox": lambda: FIELD.find_bbox([1.0, 1.0]),
    "to_image": lambda: FIELD.to_image(12),
    "route": lambda: FIELD.estimate_route_area(POINTS[:5]),
    "toRGeoJSON": lambda: FIELD.toRGeoJSON(),
    "pickle": lambda: pickle.loads(pickle.dumps(FIELD)),
    "add and delete": add_then_delete,
    "merge and delete": merge_then_delete,
    "tree build": lambda: QuadTree(PLAIN),
    "find_quads_chain": lambda: FIELD.quadtree.find_quads_chain(POINTS, 2),
    "line string": lambda: MultiLineStringRGJ(coordinates=[[[0.0, 0.0], [1.0, 1.0]]]),
    "bad points": failing(FIELD.eval, "xy"),
    "bad repulsion": failing(LineStringRGJ, [[0.0, 0.0], [1.0, 1.0]], np.zeros((2, 2))),
    "bad merge": failing(FIELD.addField, "xy"),
    "bad delete": failing(FIELD.delRGJ, 99),
    "bad image": failing(FIELD.to_image, 10, "wide"),
}


def growth(fn, reps):
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(reps):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_does_not_leak(name):
    reps = 100
    growth(OPERATIONS[name], 50)  # warm-up
    rounds = [growth(OPERATIONS[name], reps) for _ in range(3)]
    assert min(rounds) < reps, f"{name}: blocks grew by {rounds} in rounds of {reps} calls"
