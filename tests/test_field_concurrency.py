"""Queries beside mutations of the same field, from several threads.

Every answer a query gives while other threads change the field must be the
answer of one of the states the field passes through: the query sees each
mutation wholly or not at all. A mutation started from inside one of the
field's own queries is refused.
"""

import pickle
import threading

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from vesk.field.geometry import RGJGeometry
from vesk.field.geometry.linestring import LineStringRGJ


class Foreign(LineStringRGJ):
    """A subclass whose methods the field must ask through Python."""

    def eval(self, x):
        return super().eval(x)


def lines(count, seed, cls=LineStringRGJ):
    rng = np.random.default_rng(seed)
    return [cls(coordinates=rng.uniform(0, 100, (int(rng.integers(2, 6)), 2)),
                repulsion=np.eye(2) * rng.uniform(4, 40)) for _ in range(count)]


def add_first(field):
    field.addRGJ(lines(2, 9, type(field.rgjs[0]))[0])


def add_second(field):
    field.addRGJ(lines(2, 9, type(field.rgjs[0]))[1])


def delete_two(field):
    field.delRGJ([len(field) - 1, len(field) - 2])


def widen(field):
    field.set_all_repulsion(np.eye(2) * 60.0)


def narrow(field):
    field.set_all_repulsion(np.eye(2) * 9.0)


def drop_tree(field):
    field.quadtree = None


def rebuild_tree(field):
    field.enable_quadtree()


# One mutation each; the cycle runs twice.
STEPS = [add_first, add_second, widen, delete_two, drop_tree, narrow, add_first, add_second, rebuild_tree,
         delete_two] * 2

POINTS = np.random.default_rng(4).uniform(-5, 105, (3000, 2))
QUERIES = {
    "eval": lambda f: f.eval(POINTS),
    "eval few": lambda f: f.eval(POINTS[:7]),
    "squared_dist": lambda f: f.squared_dist(POINTS, return_reference=True),
    "gradient": lambda f: f.gradient(POINTS),
}


def answers(field):
    return {name: query(field) for name, query in QUERIES.items()}


def same(a, b):
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    return all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))


@pytest.mark.parametrize("cls", [LineStringRGJ, Foreign])
def test_each_answer_is_that_of_a_state_before_or_after_each_mutation(cls):
    start = pickle.dumps(RiskField(lines(30, seed=3, cls=cls), minimum_cell_size=...))
    replica = pickle.loads(start)
    expected = [answers(replica)]
    for step in STEPS:
        step(replica)
        expected.append(answers(replica))

    field = pickle.loads(start)
    done = threading.Event()
    seen, errors = [], []

    def ask(names):
        try:
            while not done.is_set():
                for name in names:
                    seen.append((name, QUERIES[name](field)))
        except Exception as exc:  # reported below, with the state it broke
            errors.append(exc)

    def mutate():
        try:
            for step in STEPS:
                step(field)
        except Exception as exc:
            errors.append(exc)
        finally:
            done.set()

    threads = [threading.Thread(target=ask, args=(names,)) for names in
               (["eval", "squared_dist"], ["gradient", "eval few"], ["squared_dist", "eval"])]
    threads.append(threading.Thread(target=mutate))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(seen) >= len(QUERIES)
    for name, answer in seen:
        assert any(same(answer, state[name]) for state in expected), name
    assert same(answers(field)["eval"], expected[-1]["eval"])


class CallingBack(RGJGeometry):
    """An RGJ whose eval changes the field that asks it."""

    def __init__(self, field_action):
        self.coordinates = np.zeros((1, 2))
        self.bbox = np.zeros((2, 2))
        self.properties = {}
        self.field_action = field_action

    def eval(self, x):
        self.field_action()
        return np.zeros(len(np.atleast_2d(x)))


@pytest.mark.parametrize("action", [
    lambda f: f.addRGJ(lines(1, seed=1)[0]),
    lambda f: f.delRGJ(0),
    lambda f: f.set_all_repulsion(np.eye(2)),
    lambda f: setattr(f, "quadtree", None),
    lambda f: setattr(f, "rgjs", []),
])
def test_a_mutation_from_inside_a_query_is_refused(action):
    field = RiskField(lines(3, seed=2))
    field.rgjs.append(CallingBack(lambda: action(field)))
    with pytest.raises(RuntimeError, match="inside one of its own queries"):
        field.eval(POINTS[:5])
    assert len(field) == 4
    action(field)  # outside a query it runs
