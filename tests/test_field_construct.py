"""Construction of a RiskField and the intake of single RGJs."""

import math

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField

from vesk.field.geometry import RGJGeometry

from scripted import KeywordRGJ, ScriptedRGJ, ScriptedTree


def box(name, x0, y0, x1, y1):
    return ScriptedRGJ(name, bbox=((x0, y0), (x1, y1)))


@pytest.fixture
def keyword_class(monkeypatch):
    """A fresh registered RGJ class; the registry is the module's, replaced."""

    class Registered(KeywordRGJ):
        built = []

    monkeypatch.setattr(ambrel, "_RGJ_TYPES", {"Keyword": Registered})
    return Registered


class Recording(RiskField):
    """Records the calls the constructor and addRGJ make by attribute lookup."""

    def __init__(self, *args, **kwargs):
        self.log = []
        super().__init__(*args, **kwargs)

    def addRGJ(self, *args, **kwargs):
        self.log.append(("addRGJ", args, kwargs))
        return super().addRGJ(*args, **kwargs)

    def reload_bbox(self):
        self.log.append(("reload_bbox",))
        return super().reload_bbox()

    def _build_quadtree(self):
        self.log.append(("_build_quadtree", self.center_point, self.size))

    def addField(self, new_field, reload_bbox=True):
        self.log.append(("addField", new_field, reload_bbox))
        return np.array([123])


# ---------------------------------------------------------------- modes


def test_field_without_arguments_is_empty_and_follows_its_centre():
    field = RiskField()
    assert field.rgjs == [] and len(field) == 0
    assert field.bbox.shape == (2, 2) and field.bbox.dtype == object
    assert all(v is None for v in field.bbox.ravel())
    assert field.center_point is None and field.size is None
    assert field.extra_info == {} and field.quadtree is None
    assert field.minimum_cell_size is None and field.maximum_cell_size == math.inf
    assert (field.risk_epsilon, field.conservative_tol, field.conservative) == (0.01, 0.05, False)
    # the centre is tracked: the first addition sets it, the size stays unset
    field.addRGJ(box("a", 0, 0, 4, 2))
    np.testing.assert_array_equal(field.center_point, [2.0, 1.0])
    assert field.size is None


@pytest.mark.parametrize("minimum_cell_size", [None, 2.0, ...])
@pytest.mark.parametrize("inputs", [[], [("a", 0, 0, 10, 4)]])
def test_quadtree_built_exactly_when_minimum_cell_size_given(minimum_cell_size, inputs):
    field = Recording([box(*spec) for spec in inputs], minimum_cell_size=minimum_cell_size)
    builds = [entry for entry in field.log if entry[0] == "_build_quadtree"]
    assert field.minimum_cell_size is minimum_cell_size
    if minimum_cell_size is None:
        assert builds == []
        return
    # once, as the last step: centre and size are already derived
    assert field.log[-1] is builds[0] and len(builds) == 1
    if inputs:
        np.testing.assert_array_equal(builds[0][1], [5.0, 2.0])
        np.testing.assert_array_equal(builds[0][2], [10.0, 10.0])


def test_each_rgj_added_deferred_then_one_box_reload():
    rgjs = [box("a", 0, 0, 1, 1), box("b", 2, 2, 3, 3)]
    field = Recording(rgjs)
    calls = [entry for entry in field.log if entry[0] in ("addRGJ", "reload_bbox")]
    assert calls == [
        ("addRGJ", (), {"rgj": rgjs[0], "reload_bbox": False, "_skip_quad": True}),
        ("addRGJ", (), {"rgj": rgjs[1], "reload_bbox": False, "_skip_quad": True}),
        ("reload_bbox",),
    ]
    assert field.rgjs == rgjs and field.rgjs is not rgjs


# ---------------------------------------------------------------- steps


@pytest.mark.parametrize("size, expected", [
    (5, [5.0, 5.0]),
    (np.float32(2.5), [2.5, 2.5]),
    ([3, 4], [3.0, 4.0]),
    ((7,), [7.0]),
    ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
])
def test_size_normalisation(size, expected):
    field = RiskField(size=size)
    assert field.size.dtype == np.float64
    np.testing.assert_array_equal(field.size, expected)
    assert field.size.shape == np.shape(expected)


def test_size_that_is_not_numeric_fails():
    with pytest.raises(ValueError):
        RiskField(size=["wide", "tall"])


@pytest.mark.parametrize("given_size, expected_size", [(None, [10.0, 10.0]), (3, [3.0, 3.0])])
def test_centre_and_size_derived_from_box(given_size, expected_size):
    field = RiskField([box("a", 0, 0, 4, 4), box("b", 2, -2, 10, 2)], size=given_size)
    np.testing.assert_array_equal(field.bbox, [[0, -2], [10, 4]])
    np.testing.assert_array_equal(field.center_point, [5.0, 1.0])
    assert field.size.dtype == np.float64
    np.testing.assert_array_equal(field.size, expected_size)


@pytest.mark.parametrize("given_size, expected_size", [(None, [6, 6]), ([1, 2], [1.0, 2.0])])
def test_size_around_given_centre(given_size, expected_size):
    centre = np.array([0.0, 0.0])
    field = RiskField([box("a", -1, -2, 3, 1)], center_point=centre, size=given_size)
    assert field.center_point is centre
    np.testing.assert_array_equal(field.size, expected_size)
    # a given centre is kept on later additions
    field.addRGJ(box("b", 50, 50, 60, 60))
    assert field.center_point is centre


def test_given_centre_that_does_not_fit_the_box_fails_even_with_size():
    with pytest.raises(ValueError):
        RiskField([box("a", 0, 0, 1, 1)], center_point=np.zeros(3), size=4)


def test_given_centre_on_empty_field_leaves_size_unset():
    field = RiskField(center_point=(1.0, 2.0))
    assert field.center_point == (1.0, 2.0) and field.size is None


def test_scalar_parameters_are_converted_and_stored():
    info = {"k": 1}
    field = RiskField(extra_info=info, minimum_cell_size=None, maximum_cell_size=8,
                      risk_epsilon=1, conservative_tol=np.float32(0.5), conservative=[])
    assert field.extra_info is info
    assert field.maximum_cell_size == 8
    assert type(field.risk_epsilon) is float and field.risk_epsilon == 1.0
    assert field.conservative_tol == 0.5
    assert field.conservative is False
    assert RiskField(conservative="yes").conservative is True
    # each field gets its own default dict
    assert RiskField().extra_info is not RiskField().extra_info


@pytest.mark.parametrize("keyword", ["risk_epsilon", "conservative_tol"])
@pytest.mark.parametrize("value", ["abc", None, [0.1]])
def test_non_numeric_tolerances_fail(keyword, value):
    with pytest.raises(TypeError):
        RiskField(**{keyword: value})


def test_argument_errors_in_standard_wording():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 10 positional arguments \(11 given\)$"):
        RiskField(*([None] * 11))
    with pytest.raises(TypeError, match="unexpected keyword argument 'centre'"):
        RiskField(centre=(0, 0))
    with pytest.raises(TypeError, match="multiple values for keyword argument 'rgjs'"):
        RiskField([], rgjs=[])


def test_all_parameters_by_position():
    rgj = box("a", 0, 0, 2, 2)
    field = RiskField([rgj], None, 4, None, {"x": 1}, None, 9.0, 0.2, 0.3, True)
    assert field.rgjs == [rgj]
    np.testing.assert_array_equal(field.size, [4.0, 4.0])
    assert (field.extra_info, field.maximum_cell_size) == ({"x": 1}, 9.0)
    assert (field.risk_epsilon, field.conservative_tol, field.conservative) == (0.2, 0.3, True)


def test_reconstruction_replaces_the_rgjs_but_not_the_cursor():
    field = RiskField([box("a", 0, 0, 1, 1), box("b", 1, 1, 2, 2)])
    old_list = field.rgjs
    next(iter(field))
    field.__init__([box("c", 5, 5, 6, 6)], center_point=None)
    assert [r.name for r in field.rgjs] == ["c"] and field.rgjs is not old_list
    np.testing.assert_array_equal(field.center_point, [5.5, 5.5])
    # the cursor kept its place (1), so the next step is past the one RGJ
    with pytest.raises(StopIteration):
        field.__next__()


# ---------------------------------------------------------------- properties pairing


def test_properties_paired_by_position(keyword_class):
    inputs = [{"type": "Keyword", "name": "a"}, {"type": "Keyword", "name": "b"}]
    field = RiskField(inputs, properties=[{"p": 0}, {"p": 1}, {"p": "extra"}])
    assert [r.kwargs["properties"] for r in field.rgjs] == [{"p": 0}, {"p": 1}]
    assert [r.kwargs["name"] for r in field.rgjs] == ["a", "b"]


def test_properties_ignored_when_first_input_is_an_rgj(keyword_class):
    first = box("first", 0, 0, 1, 1)
    field = RiskField([first, {"type": "Keyword"}], properties=[{"p": 0}, {"p": 1}])
    assert field.rgjs[0] is first
    assert field.rgjs[1].kwargs["properties"] is None


@pytest.mark.parametrize("properties", [[], [{"p": 0}], iter([{"p": 0}])])
def test_properties_shorter_than_inputs_refused_before_any_addition(keyword_class, properties):
    inputs = [{"type": "Keyword"}, {"type": "Keyword"}]
    with pytest.raises(ValueError, match=r"properties has \d entries but rgjs has 2"):
        Recording(inputs, properties=properties)
    assert keyword_class.built == []


def test_properties_given_as_a_generator_pair_up(keyword_class):
    props = ({"p": i} for i in range(5))
    field = RiskField([{"type": "Keyword"}, {"type": "Keyword"}], properties=props)
    assert [r.kwargs["properties"] for r in field.rgjs] == [{"p": 0}, {"p": 1}]


def test_empty_input_with_properties_adds_nothing():
    field = RiskField([], properties=[{"p": 0}])
    assert field.rgjs == [] and field.center_point is None


# ---------------------------------------------------------------- _new_rgj


def test_new_rgj_returns_rgj_objects_unchanged():
    rgj = box("a", 0, 0, 1, 1)
    assert RiskField()._new_rgj(rgj, {"ignored": 1}, extra="ignored") is rgj


def test_new_rgj_builds_through_registry_with_ordered_keywords(keyword_class):
    rgj = RiskField()._new_rgj({"name": "n", "type": "Keyword", "bbox": [[0, 0], [1, 2]]},
                               properties={"p": 1}, extra=5)
    assert isinstance(rgj, keyword_class)
    assert list(rgj.kwargs.items()) == [
        ("properties", {"p": 1}), ("name", "n"), ("bbox", [[0, 0], [1, 2]]), ("extra", 5)]


def test_new_rgj_reads_the_registry_at_each_call(monkeypatch):
    field = RiskField()
    with pytest.raises(ValueError, match="^No RGJ class found for type Keyword$"):
        field._new_rgj({"type": "Keyword"})

    class Late(KeywordRGJ):
        built = []

    monkeypatch.setattr(ambrel, "_RGJ_TYPES", {"Keyword": Late})
    assert isinstance(field._new_rgj({"type": "Keyword"}), Late)


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("bad", [
    None, 5, "LineString", [("type", "Keyword")], object(), {"kind": "Keyword"},
    DictSubclass(kind="Keyword"), {},
])
def test_new_rgj_refuses_non_rgj_input(bad, keyword_class):
    with pytest.raises(ValueError, match=r"^RGJ must be an RGJGeometry\.$"):
        RiskField()._new_rgj(bad)


@pytest.mark.parametrize("type_value, text", [
    ("Polygon", "Polygon"), (7, "7"), (None, "None"), (("a", 1), "('a', 1)")])
def test_new_rgj_unknown_type(type_value, text, keyword_class):
    with pytest.raises(ValueError) as err:
        RiskField()._new_rgj({"type": type_value})
    assert str(err.value) == "No RGJ class found for type " + text


def test_new_rgj_accepts_dict_subclass(keyword_class):
    rgj = RiskField()._new_rgj(DictSubclass(type="Keyword", name="sub"))
    assert rgj.kwargs == {"properties": None, "name": "sub"}


@pytest.mark.parametrize("rgj, extra, key", [
    ({"type": "Keyword", "properties": {}}, {}, "properties"),
    ({"type": "Keyword", "name": "a"}, {"name": "b"}, "name"),
])
def test_new_rgj_duplicate_keyword(rgj, extra, key, keyword_class):
    with pytest.raises(TypeError) as err:
        RiskField()._new_rgj(rgj, **extra)
    assert str(err.value) == f"function() got multiple values for keyword argument '{key}'"
    assert keyword_class.built == []


def test_new_rgj_non_string_key(keyword_class):
    with pytest.raises(TypeError, match="keywords must be strings"):
        RiskField()._new_rgj({"type": "Keyword", 1: "x"})


def test_new_rgj_argument_count():
    with pytest.raises(TypeError, match=r"^_new_rgj\(\) takes at most 2 positional arguments \(3 given\)$"):
        RiskField()._new_rgj({}, None, None)
    with pytest.raises(TypeError, match=r"^_new_rgj\(\) takes at least 1 positional argument \(0 given\)$"):
        RiskField()._new_rgj()


def test_constructor_refuses_non_rgj_inputs():
    with pytest.raises(ValueError, match=r"^RGJ must be an RGJGeometry\.$"):
        RiskField([box("a", 0, 0, 1, 1), "not an rgj"])
    with pytest.raises(ValueError, match="^No RGJ class found for type Nowhere$"):
        RiskField([{"type": "Nowhere"}])


def test_nan_box_does_not_crash():
    field = RiskField([box("a", 0, 0, 1, 1), box("b", float("nan"), 0, 2, 2)])
    assert np.isnan(field.bbox).any()


# ---------------------------------------------------------------- addRGJ


def test_add_rgj_without_quadtree():
    field = RiskField([box("a", 0, 0, 2, 2)])
    index = field.addRGJ(box("b", 4, 4, 6, 6))
    assert index == [1] and type(index) is list
    np.testing.assert_array_equal(field.bbox, [[0, 0], [6, 6]])
    np.testing.assert_array_equal(field.center_point, [3.0, 3.0])
    np.testing.assert_array_equal(field.size, [2.0, 2.0])


def test_add_rgj_without_box_reload_centres_on_stored_box():
    field = RiskField([box("a", 0, 0, 2, 2)])
    assert field.addRGJ(box("b", 4, 4, 6, 6), reload_bbox=False) == [1]
    np.testing.assert_array_equal(field.bbox, [[0, 0], [2, 2]])
    np.testing.assert_array_equal(field.center_point, [1.0, 1.0])


def test_add_rgj_from_dict_hands_on_keywords(keyword_class):
    field = RiskField()
    assert field.addRGJ({"type": "Keyword", "name": "d"}, {"p": 1}, True, False, colour="red") == [0]
    assert field.rgjs[0].kwargs == {"properties": {"p": 1}, "name": "d", "colour": "red"}


def test_add_rgj_goes_through_new_rgj_by_lookup():
    class Converting(RiskField):
        def _new_rgj(self, rgj, properties=None, **kwargs):
            return box(rgj, 0, 0, 1, 1)

    field = Converting()
    field.addRGJ("from a name")
    assert field.rgjs[0].name == "from a name"


def test_add_rgj_with_quadtree_merges_a_one_rgj_field():
    field = Recording([box("a", 0, 0, 1, 1)])
    field.quadtree = ScriptedTree()
    rgj = box("b", 2, 2, 3, 3)
    result = field.addRGJ(rgj, reload_bbox=False)
    assert list(result) == [123]
    (_, merged, reload_flag), = [e for e in field.log if e[0] == "addField"]
    assert type(merged) is RiskField and merged.rgjs == [rgj] and merged.quadtree is None
    assert reload_flag is False
    assert field.rgjs == [field.rgjs[0]]  # nothing appended by addRGJ itself


def test_add_rgj_skipping_the_quadtree_appends():
    field = Recording([box("a", 0, 0, 1, 1)])
    field.quadtree = ScriptedTree()
    assert field.addRGJ(box("b", 2, 2, 3, 3), _skip_quad=True) == [1]
    assert not [e for e in field.log if e[0] == "addField"]


def test_add_rgj_on_field_without_list():
    field = RiskField()
    field.rgjs = None
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
        field.addRGJ(box("a", 0, 0, 1, 1))


def test_add_rgj_adds_nothing_when_box_reload_fails():
    field = RiskField([box("a", 0, 0, 1, 1)])
    bbox = field.bbox
    bad = box("bad", 0, 0, 1, 1)
    bad.bbox = np.zeros(3)
    with pytest.raises(ValueError):
        field.addRGJ(bad)
    assert [r.name for r in field.rgjs] == ["a"] and field.bbox is bbox


def test_add_rgj_argument_count():
    with pytest.raises(TypeError, match=r"^addRGJ\(\) takes at most 4 positional arguments \(5 given\)$"):
        RiskField().addRGJ(1, 2, 3, 4, 5)


class Points(RGJGeometry):
    RGJType = "MultiPoint"

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        return np.atleast_2d(x) - self.coordinates[0]


@pytest.mark.parametrize("coordinates", [
    [[0.0, 0.0], [float("nan"), 1.0]], [[float("inf"), 0.0]], [["a", "b"]], [[0.0, 1.0, 2.0]], []])
def test_unusable_coordinates_from_dicts_raise_value_error(monkeypatch, coordinates):
    monkeypatch.setattr(ambrel, "_RGJ_TYPES", {"MultiPoint": Points})
    good = {"type": "MultiPoint", "coordinates": [[0.0, 0.0], [2.0, 1.0]]}
    with pytest.raises(ValueError):
        RiskField([good, {"type": "MultiPoint", "coordinates": coordinates}])
    field = RiskField([good], properties=[{"name": "good"}])
    assert type(field[0]) is Points and field[0].properties == {"name": "good"}
    np.testing.assert_array_equal(field.bbox, [[0.0, 0.0], [2.0, 1.0]])


@pytest.mark.parametrize("minimum_cell_size", [None, 2.0, ...])
def test_construction_modes_with_the_real_tree(minimum_cell_size):
    rgjs = [Points(coordinates=[[0.0, 0.0], [10.0, 4.0]]), Points(coordinates=[[3.0, 3.0]])]
    field = RiskField(rgjs, minimum_cell_size=minimum_cell_size)
    if minimum_cell_size is None:
        assert field.quadtree is None
    else:
        assert isinstance(field.quadtree, ambrel.QuadTree)
    points = np.array([[1.0, 1.0], [9.0, 3.5], [30.0, -4.0]])
    expected = np.max([r.eval(points) for r in rgjs], axis=0)
    np.testing.assert_allclose(field.eval(points), expected, atol=field.risk_epsilon)
