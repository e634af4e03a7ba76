"""A mutation that fails changes nothing: addField, addRGJ and delRGJ with a
failure injected at each of their steps leave the field's RGJs, box and
centre as they were, and a quadtree that answers for exactly those RGJs
(the same tree when it was not touched yet, else one rebuilt, or none)."""

import pickle
import warnings

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ
from vesk.field.quadtree import QuadTree

PROBES = np.random.default_rng(7).uniform(-2.0, 12.0, (200, 2))


def lines(rng, n):
    return [LineStringRGJ(coordinates=rng.uniform(0.0, 10.0, (3, 2)),
                          repulsion=np.diag(rng.uniform(0.2, 1.0, 2))) for _ in range(n)]


def field_with_tree(cls=RiskField, n=6, conservative=False):
    field = cls(lines(np.random.default_rng(1), n))
    field.enable_quadtree(risk_epsilon=1e-3, conservative=conservative)
    return field


def snapshot(field):
    return (list(field.rgjs), field.rgjs, np.array(field.bbox, copy=True),
            np.array(field.center_point, copy=True), field.quadtree)


def assert_unchanged(field, before, same_tree=True):
    rgjs, rgjs_list, bbox, center, tree = before
    assert field.rgjs is rgjs_list
    assert len(field.rgjs) == len(rgjs) and all(a is b for a, b in zip(field.rgjs, rgjs))
    np.testing.assert_array_equal(field.bbox, bbox)
    np.testing.assert_array_equal(field.center_point, center)
    if same_tree:
        assert field.quadtree is tree
    assert_tree_answers_for_the_field(field)


def assert_tree_answers_for_the_field(field):
    tree = field.quadtree
    if tree is None:
        return
    n = len(field)
    assert all(int(i) < n for node in tree.nodes() for i in node.rgj_idx)
    with_tree = field.eval(PROBES, max_depth=None)
    field.quadtree = None
    try:
        plain = field.eval(PROBES)
    finally:
        field.quadtree = tree
    assert np.all(np.abs(with_tree - plain) <= tree.risk_epsilon + 1e-12)


def incoming():
    return RiskField(lines(np.random.default_rng(2), 3))


class FailingReload(RiskField):
    fail = False

    def reload_bbox(self, *args, **kwargs):
        if self.fail:
            raise RuntimeError("injected: reload_bbox")
        return super().reload_bbox(*args, **kwargs)


class FailingRebuild(RiskField):
    fail = False

    def _build_quadtree(self):
        if self.fail:
            raise RuntimeError("injected: rebuild")
        return super()._build_quadtree()


def break_root_risks(field):
    """The root's risks become something numpy cannot join: the graft and the
    repair fail after they have edited the root's indexes."""
    field.quadtree.root.rgj_risks = "not an array"


# ---------------------------------------------------------------- addField with a tree


def test_add_field_refuses_what_is_no_field_before_changing_anything():
    field = field_with_tree(conservative=True)
    before = snapshot(field)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the conservative warning must not come first
        with pytest.raises(TypeError, match="takes a RiskField, not str"):
            field.addField("xy")
    assert_unchanged(field, before)
    assert field.quadtree.conservative


def test_add_field_refuses_elements_that_are_no_rgjs():
    field = field_with_tree()
    other = incoming()
    other.rgjs.append("junk")
    before = snapshot(field)
    with pytest.raises(ValueError, match="RGJ must be an RGJGeometry"):
        field.addField(other)
    assert_unchanged(field, before)


def test_add_field_warning_turned_error_changes_nothing():
    field = field_with_tree(conservative=True)
    before = snapshot(field)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            field.addField(incoming())
    assert_unchanged(field, before)
    assert field.quadtree.conservative


@pytest.mark.parametrize("step", ["reload_bbox", "second tree"])
def test_add_field_failing_before_the_graft_keeps_the_tree(monkeypatch, step):
    field = field_with_tree(FailingReload, conservative=True)
    before = snapshot(field)
    if step == "reload_bbox":
        field.fail = True
    else:
        def failing(*args, **kwargs):
            raise RuntimeError("injected: second tree")
        monkeypatch.setattr(ambrel, "QuadTree", failing)
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match="injected"):
        field.addField(incoming())
    monkeypatch.undo()
    assert_unchanged(field, before)
    assert field.quadtree.conservative


def test_add_field_failing_in_the_graft_rebuilds_the_tree():
    field = field_with_tree()
    break_root_risks(field)
    before = snapshot(field)
    with pytest.raises(ValueError):
        field.addField(incoming())
    assert_unchanged(field, before, same_tree=False)
    assert isinstance(field.quadtree, QuadTree) and field.quadtree is not before[-1]


def test_add_field_drops_the_tree_when_it_cannot_be_rebuilt():
    field = field_with_tree(FailingRebuild)
    field.fail = True
    break_root_risks(field)
    before = snapshot(field)
    with pytest.raises(ValueError):
        field.addField(incoming())
    assert_unchanged(field, before, same_tree=False)
    assert field.quadtree is None


def test_add_rgj_with_a_tree_is_as_atomic_as_add_field():
    field = field_with_tree()
    break_root_risks(field)
    before = snapshot(field)
    with pytest.raises(ValueError):
        field.addRGJ(incoming().rgjs[0])
    assert_unchanged(field, before, same_tree=False)


# ---------------------------------------------------------------- additions without a tree


class FailingSecondAdd(RiskField):
    calls = None  # counting once armed

    def addRGJ(self, *args, **kwargs):
        if FailingSecondAdd.calls is not None:
            FailingSecondAdd.calls += 1
        if FailingSecondAdd.calls == 2:
            raise RuntimeError("injected: addRGJ")
        return super().addRGJ(*args, **kwargs)


@pytest.mark.parametrize("make, items, error", [
    (RiskField, lambda rgjs: [rgjs[0], {"type": "Nowhere", "coordinates": []}], ValueError),
    (RiskField, lambda rgjs: [rgjs[0], 42], ValueError),
    (FailingSecondAdd, lambda rgjs: rgjs, RuntimeError),
    (FailingReload, lambda rgjs: rgjs, RuntimeError),
], ids=["unknown type", "no rgj", "addRGJ fails", "reload fails"])
def test_add_field_without_a_tree_adds_all_or_nothing(make, items, error):
    field = make(lines(np.random.default_rng(3), 4))
    FailingSecondAdd.calls = 0
    if make is FailingReload:
        field.fail = True
    before = snapshot(field)
    try:
        with pytest.raises(error):
            field.addField(items(incoming().rgjs))
    finally:
        FailingSecondAdd.calls = None
    assert_unchanged(field, before)


# ---------------------------------------------------------------- delRGJ


def test_del_rgj_failing_before_the_repair_puts_the_rgjs_back():
    field = field_with_tree(FailingReload, conservative=True)
    before = snapshot(field)
    field.fail = True
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match="injected"):
        field.delRGJ([4, 1])
    assert_unchanged(field, before)
    assert field.quadtree.conservative


def test_del_rgj_failing_in_the_repair_rebuilds_the_tree():
    field = field_with_tree()
    break_root_risks(field)
    before = snapshot(field)
    with pytest.raises(TypeError):
        field.delRGJ([0, 3])
    assert_unchanged(field, before, same_tree=False)
    assert isinstance(field.quadtree, QuadTree)


# ---------------------------------------------------------------- the merge's own state


def tree_lists(tree):
    """Every node's lists and flags, read on a copy: reading a node's lists
    makes them into arrays, and the merge treats arrays otherwise."""
    tree = pickle.loads(pickle.dumps(tree))
    return [(np.asarray(n.rgj_idx).tolist(), np.asarray(n.rgj_risks).tolist(), n.boundary_zone,
             n.boundary_max_range, n.leaf) for n in tree.nodes()]


class FailingBound(LineStringRGJ):
    """Fails the n-th distance it is asked for, counted over all instances."""
    calls = 0
    fail_at = None

    def squared_dist(self, *args, **kwargs):
        FailingBound.calls += 1
        if FailingBound.calls == FailingBound.fail_at:
            raise RuntimeError("injected: bound")
        return super().squared_dist(*args, **kwargs)


@pytest.mark.parametrize("fail_at", [1, 4, 7])
def test_add_field_failing_in_the_bounds_keeps_the_tree_as_it_was(fail_at):
    """The merge joins entries to the tree level by level: a bound that fails
    on a deeper level takes back what the levels above joined."""
    field = field_with_tree(n=12)
    new = [FailingBound(coordinates=r.coordinates, repulsion=r.repulsion) for r in incoming().rgjs]
    before, lists = snapshot(field), tree_lists(field.quadtree)
    FailingBound.calls, FailingBound.fail_at = 0, fail_at
    try:
        with pytest.raises(RuntimeError, match="injected: bound"):
            field.addField(RiskField(new))
    finally:
        FailingBound.fail_at = None
    assert tree_lists(field.quadtree) == lists
    assert_unchanged(field, before)


@pytest.mark.parametrize("given_centre", [False, True], ids=["centre-following", "centre-given"])
def test_failed_add_field_gives_the_incoming_field_back_as_it_was(given_centre):
    """A merge puts the tree's square on the incoming field for its own use;
    one that fails takes it back."""
    field = field_with_tree()
    other = incoming()
    if given_centre:
        other = RiskField(list(other.rgjs), center_point=np.array([-4.0, 3.0]))
    centre, size = other.center_point.copy(), other.size.copy()
    break_root_risks(field)
    with pytest.raises(ValueError):
        field.addField(other)
    assert np.array_equal(other.center_point, centre) and np.array_equal(other.size, size)
    # it still follows its box, or keeps its given centre
    other.addRGJ(LineStringRGJ(coordinates=[[20.0, 20.0], [30.0, 30.0]]))
    moved = not np.array_equal(other.center_point, centre)
    assert moved is not given_centre
