"""Building, rebuilding and dropping the field's quadtree."""

import math
from fractions import Fraction

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField
from scripted import ScriptedRGJ

KEYWORDS = ["minimum_length_limit", "maximum_length_limit", "risk_epsilon", "conservative_tol",
            "conservative", "build_tree"]


@pytest.fixture
def built(monkeypatch):
    """Puts a recording class in place of QuadTree; returns its instances."""
    trees = []

    class RecordingTree:
        def __init__(self, *args, **kwargs):
            self.args = args
            self.kwargs = kwargs
            trees.append(self)

    monkeypatch.setattr(ambrel, "QuadTree", RecordingTree)
    return trees


def test_enable_with_defaults_stores_and_passes_them(built):
    field = RiskField([ScriptedRGJ("a")])
    assert field.enable_quadtree() is None
    assert field.minimum_cell_size is Ellipsis
    assert field.maximum_cell_size == math.inf
    assert (field.risk_epsilon, field.conservative_tol, field.conservative) == (0.01, 0.05, False)
    [tree] = built
    assert field.quadtree is tree
    assert tree.args == (field,)
    assert list(tree.kwargs) == KEYWORDS
    kw = tree.kwargs
    assert kw["minimum_length_limit"] is Ellipsis and kw["maximum_length_limit"] == math.inf
    assert kw["risk_epsilon"] == 0.01 and kw["conservative_tol"] == 0.05
    assert kw["conservative"] is False and kw["build_tree"] is True


LIMIT = object()


@pytest.mark.parametrize(
    "args, kwargs, stored",
    [
        ((2.0, 50, 0.1, 0.2, 1), {}, (2.0, 50, 0.1, 0.2, True)),
        ((), {"conservative": "yes", "risk_epsilon": 1}, (Ellipsis, math.inf, 1.0, 0.05, True)),
        ((None, LIMIT), {"conservative_tol": Fraction(1, 4), "conservative": []},
         (None, LIMIT, 0.01, 0.25, False)),
        ((3,), {"risk_epsilon": np.float32(0.5), "conservative": None}, (3, math.inf, 0.5, 0.05, False)),
    ],
)
def test_enable_stores_limits_unchanged_and_converts_the_rest(built, args, kwargs, stored):
    field = RiskField([ScriptedRGJ("a")])
    field.enable_quadtree(*args, **kwargs)
    got = (field.minimum_cell_size, field.maximum_cell_size, field.risk_epsilon,
           field.conservative_tol, field.conservative)
    assert got[0] is stored[0] or got[0] == stored[0]
    assert got[1] is stored[1] or got[1] == stored[1]
    assert got[2:] == stored[2:]
    kw = built[-1].kwargs
    assert type(kw["risk_epsilon"]) is float and type(kw["conservative_tol"]) is float
    assert kw["conservative"] is stored[4]
    assert kw["minimum_length_limit"] is field.minimum_cell_size
    assert kw["maximum_length_limit"] is field.maximum_cell_size


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "kwargs, error, changed",
    [
        ({"risk_epsilon": "abc"}, TypeError, {"minimum_cell_size", "maximum_cell_size"}),
        ({"conservative_tol": None}, TypeError, {"minimum_cell_size", "maximum_cell_size", "risk_epsilon"}),
        ({"conservative": Untruthful()}, ZeroDivisionError,
         {"minimum_cell_size", "maximum_cell_size", "risk_epsilon", "conservative_tol"}),
    ],
)
def test_enable_failures_keep_what_was_stored_before(built, kwargs, error, changed):
    field = RiskField([ScriptedRGJ("a")])
    field.minimum_cell_size, field.maximum_cell_size = 7.0, 8.0
    field.risk_epsilon, field.conservative_tol, field.conservative = 0.5, 0.6, True
    old_tree = field.quadtree = object()
    given = {"risk_epsilon": 0.125, "conservative_tol": 0.25, "conservative": False, **kwargs}
    with pytest.raises(error):
        field.enable_quadtree(1.0, 2.0, **given)
    new = {"minimum_cell_size": 1.0, "maximum_cell_size": 2.0, "risk_epsilon": 0.125,
           "conservative_tol": 0.25, "conservative": False}
    old = {"minimum_cell_size": 7.0, "maximum_cell_size": 8.0, "risk_epsilon": 0.5,
           "conservative_tol": 0.6, "conservative": True}
    for name in new:
        assert getattr(field, name) == (new if name in changed else old)[name], name
    assert field.quadtree is old_tree and built == []


def test_a_failing_build_keeps_the_previous_tree(monkeypatch):
    class FailingTree:
        def __init__(self, field, **kwargs):
            raise RuntimeError("cannot build")

    field = RiskField([ScriptedRGJ("a")])
    old_tree = field.quadtree = object()
    monkeypatch.setattr(ambrel, "QuadTree", FailingTree)
    with pytest.raises(RuntimeError, match="cannot build"):
        field.enable_quadtree(4.0, conservative=True)
    assert field.quadtree is old_tree
    assert field.minimum_cell_size == 4.0 and field.conservative is True


def test_enable_twice_builds_twice_and_keeps_the_second(built):
    field = RiskField([ScriptedRGJ("a")])
    field.enable_quadtree(1.0)
    field.enable_quadtree(2.0)
    assert len(built) == 2 and field.quadtree is built[1]
    assert built[1].kwargs["minimum_length_limit"] == 2.0


def test_enable_reaches_build_on_the_instance(built):
    calls = []

    class Field(RiskField):
        def _build_quadtree(self):
            calls.append(self.minimum_cell_size)

    field = Field([ScriptedRGJ("a")])
    assert field.enable_quadtree(9.0) is None
    assert calls == [9.0] and built == [] and field.quadtree is None


def test_build_reads_the_fields_as_they_are_now(built):
    field = RiskField([ScriptedRGJ("a")])
    field.risk_epsilon, field.conservative_tol, field.conservative = 3, 4, 1
    assert field._build_quadtree() is None
    kw = built[0].kwargs
    assert kw["minimum_length_limit"] is None and kw["maximum_length_limit"] == math.inf
    assert (kw["risk_epsilon"], kw["conservative_tol"], kw["conservative"]) == (3.0, 4.0, True)


def test_quadtree_is_looked_up_at_each_build(monkeypatch):
    field = RiskField([ScriptedRGJ("a")])
    monkeypatch.delattr(ambrel, "QuadTree")
    with pytest.raises(NameError, match="QuadTree"):
        field._build_quadtree()
    import builtins
    monkeypatch.setattr(builtins, "QuadTree", lambda field, **kw: ("from builtins", kw["build_tree"]),
                        raising=False)
    field._build_quadtree()
    assert field.quadtree == ("from builtins", True)


def test_disable_drops_the_tree_and_the_minimum_only(built):
    field = RiskField([ScriptedRGJ("a")])
    field.enable_quadtree(2.0, 30.0, 0.2, 0.3, True)
    assert field.disable_quadtree() is None
    assert field.quadtree is None and field.minimum_cell_size is None
    assert (field.maximum_cell_size, field.risk_epsilon, field.conservative_tol, field.conservative) == \
        (30.0, 0.2, 0.3, True)


@pytest.mark.parametrize("name", ["_build_quadtree", "disable_quadtree"])
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_no_argument_methods_refuse_arguments(built, name, args, kwargs):
    field = RiskField([ScriptedRGJ("a")])
    with pytest.raises(TypeError) as info:
        getattr(field, name)(*args, **kwargs)
    if args:
        assert str(info.value) == f"{name}() takes exactly 0 positional arguments (1 given)"
    assert built == []


def test_enable_refuses_a_sixth_positional_argument(built):
    with pytest.raises(TypeError, match="at most 5"):
        RiskField().enable_quadtree(1, 2, 3, 4, 5, 6)
