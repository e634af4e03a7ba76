"""Bounding box, centre, size and extent of a field; shared repulsion."""

import numpy as np
import pytest

from vesk.field.ambrel import RiskField

from scripted import ScriptedRGJ, ScriptedTree


def box(name, x0, y0, x1, y1):
    return ScriptedRGJ(name, bbox=((x0, y0), (x1, y1)))


def assert_none_box(bbox):
    assert bbox.shape == (2, 2) and all(v is None for v in bbox.ravel())


# ---------------------------------------------------------------- centre


def test_calculate_center_point_stores_nothing():
    field = RiskField(center_point=np.array([9.0, 9.0]))
    field.set_bbox(0, 0, 10, 4)
    field.center_point = "kept"
    np.testing.assert_array_equal(field.__calculate_center_point__(), [5.0, 2.0])
    centre, extent = field.__calculate_center_point__(True)
    np.testing.assert_array_equal(centre, [5.0, 2.0])
    np.testing.assert_array_equal(extent, [10, 4])
    assert type(field.__calculate_center_point__(suggest_size=1)) is tuple
    assert field.center_point == "kept"


def test_calculate_center_point_on_empty_box_fails():
    with pytest.raises(TypeError):
        RiskField().__calculate_center_point__()


@pytest.mark.parametrize("recal_size", [False, True])
def test_reload_center_point_works_from_the_stored_box(recal_size):
    field = RiskField([box("a", 0, 0, 1, 1)], center_point=np.array([0.0, 0.0]), size=3)
    field.bbox = np.array([[0.0, 0.0], [10.0, 4.0]])  # not what the RGJs say
    returned = field.reload_center_point(True, recal_size)
    assert returned is field.center_point
    np.testing.assert_array_equal(field.center_point, [5.0, 2.0])
    np.testing.assert_array_equal(field.size, [10.0, 10.0] if recal_size else [3.0, 3.0])
    assert field.size.dtype == np.float64
    # the centre now follows additions
    field.addRGJ(box("b", 20, 20, 30, 30))
    np.testing.assert_array_equal(field.center_point, [15.0, 15.0])


def test_reload_center_point_toggled_off_only_clears_the_flag():
    field = RiskField([box("a", 0, 0, 2, 2)])
    centre = field.center_point
    assert field.reload_center_point(toggle=False, recal_size=True) is centre
    field.addRGJ(box("b", 10, 10, 12, 12))
    assert field.center_point is centre
    np.testing.assert_array_equal(field.size, [2.0, 2.0])


def test_reload_center_point_on_empty_field_only_sets_the_flag():
    field = RiskField(center_point="given")
    assert field.reload_center_point(True, True) == "given"
    assert field.size is None
    field.addRGJ(box("a", 0, 0, 2, 4))
    np.testing.assert_array_equal(field.center_point, [1.0, 2.0])


def test_reload_center_point_without_list():
    field = RiskField()
    field.rgjs = None
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        field.reload_center_point()
    assert field.reload_center_point(False) is None


# ---------------------------------------------------------------- bounding box


def test_reload_bbox_joins_the_rgj_boxes():
    field = RiskField([box("a", 0, 0, 2, 1), box("b", 1, -1, 4, 3)])
    field.bbox = None
    result = field.reload_bbox()
    assert result is field.bbox
    np.testing.assert_array_equal(result, [[0, -1], [4, 3]])


def test_reload_bbox_matches_numpy_on_random_point_sets():
    rng = np.random.default_rng(5)
    rgjs = []
    for i in range(20):
        r = ScriptedRGJ(str(i))
        # any array of points is a usable box: (k, 2), or flat with 2k entries
        points = rng.normal(size=(rng.integers(1, 6), 2)) * 10
        r.bbox = points.ravel() if i % 3 == 0 else points
        rgjs.append(r)
    field = RiskField(rgjs)
    allpoints = np.concatenate([np.reshape(r.bbox, (-1, 2)) for r in rgjs])
    np.testing.assert_array_equal(field.reload_bbox(), [allpoints.min(0), allpoints.max(0)])


@pytest.mark.parametrize("boxes", [
    [[[0.0, np.nan], [1.0, 2.0]], [[-1.0, 5.0], [np.nan, 3.0]]],  # NaN spreads as in numpy
    [[[0.0, 0.0], [1.0, 1.0]], [[2, 3], [4, 5]], np.arange(4.0)[::-1]],  # ints, a reversed view
    [np.asfortranarray([[0.0, 7.0], [1.0, 8.0]]), [[-3.0, 0.5], [2.0, 9.0]]],  # column order
], ids=["nan", "mixed dtypes", "fortran"])
def test_reload_bbox_matches_numpy_whatever_the_box_arrays(boxes):
    rgjs = []
    for i, b in enumerate(boxes):
        r = ScriptedRGJ(str(i))
        r.bbox = np.asarray(b) if not isinstance(b, np.ndarray) else b
        rgjs.append(r)
    allpoints = np.concatenate([np.reshape(r.bbox, (-1, 2)) for r in rgjs])
    expected = np.array([allpoints.min(0), allpoints.max(0)])
    result = RiskField(rgjs).reload_bbox()
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(result, expected)


def test_reload_bbox_goes_through_a_replaced_np(monkeypatch):
    from vesk.field import ambrel

    calls = []

    class Recording:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    field = RiskField([box("a", 0, 0, 2, 1), box("b", 1, -1, 4, 3)])
    monkeypatch.setattr(ambrel, "np", Recording())
    np.testing.assert_array_equal(field.reload_bbox(), [[0, -1], [4, 3]])
    assert calls[:3] == ["reshape", "reshape", "concatenate"]


def test_reload_bbox_on_empty_field():
    field = RiskField()
    field.bbox = "stale"
    assert_none_box(field.reload_bbox())
    assert_none_box(field.bbox)


def test_reload_bbox_failure_keeps_the_previous_box():
    field = RiskField([box("a", 0, 0, 1, 1)])
    before = field.bbox
    field.rgjs[0].bbox = np.zeros(3)
    with pytest.raises(ValueError):
        field.reload_bbox()
    assert field.bbox is before


def test_reload_bbox_without_list():
    field = RiskField()
    field.rgjs = None
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        field.reload_bbox()


def test_reload_bbox_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^reload_bbox\(\) takes exactly 0 positional arguments \(1 given\)$"):
        RiskField().reload_bbox(True)


@pytest.mark.parametrize("args, kwargs", [((0, 0, 10, 4), {}),
                                          ((), {"y_max": 4, "x_max": 10, "y_min": 0, "x_min": 0})])
def test_set_bbox(args, kwargs):
    field = RiskField()
    tree = ScriptedTree()
    field.quadtree = tree
    assert field.set_bbox(*args, **kwargs) is None
    np.testing.assert_array_equal(field.bbox, [[0, 0], [10, 4]])
    assert field.bbox.dtype.kind == "i"
    np.testing.assert_array_equal(field.center_point, [5.0, 2.0])
    np.testing.assert_array_equal(field.size, [10, 4])
    assert field.quadtree is tree
    # the centre still follows additions (flag untouched)
    field.addRGJ(box("a", 0, 0, 2, 2), _skip_quad=True)
    np.testing.assert_array_equal(field.center_point, [1.0, 1.0])


def test_set_bbox_needs_four_values():
    with pytest.raises(TypeError, match=r"^set_bbox\(\) takes exactly 4 positional arguments \(3 given\)$"):
        RiskField().set_bbox(0, 0, 1)


# ---------------------------------------------------------------- extent


@pytest.mark.parametrize("centre, size, margin, expected", [
    ([5, 2], [10, 4], 1, [-1.0, 11.0, -1.0, 5.0]),
    ([5, 2], [10, 4], None, [0.0, 10.0, 0.0, 4.0]),
    ((0.0, 0.0), np.array([2.0, 2.0]), 0.5, [-1.5, 1.5, -1.5, 1.5]),
    ([1, 1], np.array([4.0, 8.0]), -1, [0.0, 2.0, -2.0, 4.0]),
])
def test_get_extent(centre, size, margin, expected):
    field = RiskField(center_point=centre, size=size)
    extent = field.get_extent() if margin is None else field.get_extent(margin)
    assert type(extent) is list and len(extent) == 4
    assert all(isinstance(v, np.generic) for v in extent)
    np.testing.assert_allclose(extent, expected)


def test_get_extent_uses_centre_and_size_not_box():
    field = RiskField([box("a", 0, 0, 2, 2)])
    field.center_point = np.array([100.0, 100.0])
    np.testing.assert_allclose(field.get_extent(margin=0), [99.0, 101.0, 99.0, 101.0])


@pytest.mark.parametrize("centre, size", [((0, 0), None), (None, 2), ((0, 0), "wide")])
def test_get_extent_without_centre_or_size_fails(centre, size):
    field = RiskField()
    field.center_point, field.size = centre, size
    with pytest.raises(TypeError):
        field.get_extent()


# ---------------------------------------------------------------- repulsion


class Rebuilding(RiskField):
    def _build_quadtree(self):
        self.builds.append([getattr(r, "repulsion", None) for r in self.rgjs])


@pytest.mark.parametrize("with_tree", [False, True])
def test_set_all_repulsion_shares_one_array(with_tree):
    field = Rebuilding([box("a", 0, 0, 1, 1), box("b", 1, 1, 2, 2)])
    field.builds = []
    if with_tree:
        field.quadtree = ScriptedTree()
    given = [[2.0, 0.0], [0.0, 3.0]]
    assert field.set_all_repulsion(given) is None
    received = [r.calls_to("set_repulsion")[0][1] for r in field.rgjs]
    assert isinstance(received[0], np.ndarray) and received[0] is received[1]
    np.testing.assert_array_equal(received[0], given)
    if with_tree:
        # rebuilt once, after every RGJ had its new repulsion
        assert len(field.builds) == 1 and all(r is received[0] for r in field.builds[0])
    else:
        assert field.builds == []


def test_set_all_repulsion_stops_at_the_first_failure():
    class Refusing(ScriptedRGJ):
        def set_repulsion(self, repulsion):
            raise ValueError("not positive definite")

    field = Rebuilding([box("a", 0, 0, 1, 1), Refusing("b"), box("c", 0, 0, 1, 1)])
    field.builds = []
    field.quadtree = ScriptedTree()
    with pytest.raises(ValueError, match="not positive definite"):
        field.set_all_repulsion(np.eye(2))
    assert len(field.rgjs[0].calls_to("set_repulsion")) == 1
    assert field.rgjs[2].calls_to("set_repulsion") == []
    assert field.builds == []


def test_set_all_repulsion_without_list():
    field = RiskField()
    field.rgjs = None
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        field.set_all_repulsion(np.eye(2))


# ---------------------------------------------------------------- junk


JUNK = [None, -1, 2**80, float("nan"), "x", b"y", [], [None], {}, object(), np.array([]),
        np.zeros((3, 3)), np.array([[np.nan, 1.0]]), ..., slice(None)]
CLEAR_ERRORS = (TypeError, ValueError, IndexError, AttributeError)


@pytest.mark.parametrize("method, nargs", [
    ("__calculate_center_point__", 1), ("reload_center_point", 2), ("set_bbox", 4),
    ("get_extent", 1), ("set_all_repulsion", 1)])
@pytest.mark.parametrize("junk", JUNK, ids=repr)
def test_junk_arguments_give_clear_errors(method, nargs, junk):
    field = RiskField([box("a", 0, 0, 1, 1), box("b", 2, 2, 3, 5)])
    try:
        getattr(field, method)(*[junk] * nargs)
    except CLEAR_ERRORS:
        pass


@pytest.mark.parametrize("attribute", ["bbox", "center_point", "size"])
@pytest.mark.parametrize("junk", JUNK, ids=repr)
def test_junk_field_values_give_clear_errors(attribute, junk):
    field = RiskField([box("a", 0, 0, 1, 1)])
    setattr(field, attribute, junk)
    for method, args in [("__calculate_center_point__", (True,)), ("reload_center_point", (True, True)),
                         ("get_extent", (1.0,)), ("reload_bbox", ())]:
        try:
            getattr(field, method)(*args)
        except CLEAR_ERRORS:
            pass
