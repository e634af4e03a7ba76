"""The attribute rules of RiskField: what each attribute accepts and refuses."""

import weakref

import numpy as np
import pytest

from vesk.field.ambrel import RiskField

OBJECT_ATTRIBUTES = ["center_point", "size", "bbox", "extra_info", "quadtree",
                     "minimum_cell_size", "maximum_cell_size"]
FLOAT_ATTRIBUTES = ["risk_epsilon", "conservative_tol"]


class Floaty:
    def __float__(self):
        return 2.5


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_fresh_allocation_holds_none_and_zeros():
    field = RiskField.__new__(RiskField)
    assert field.rgjs is None
    for name in OBJECT_ATTRIBUTES:
        assert getattr(field, name) is None, name
    assert (field.risk_epsilon, field.conservative_tol, field.conservative) == (0.0, 0.0, False)


@pytest.mark.parametrize("name", OBJECT_ATTRIBUTES)
@pytest.mark.parametrize("value", [None, 3, "text", np.arange(3), ..., {"a": 1}])
def test_object_attributes_take_any_value(name, value):
    field = RiskField()
    setattr(field, name, value)
    assert getattr(field, name) is value


@pytest.mark.parametrize("name", OBJECT_ATTRIBUTES + ["rgjs"])
def test_deleting_an_object_attribute_stores_none(name):
    field = RiskField(center_point=(0, 0), size=2, extra_info={}, minimum_cell_size=None)
    setattr(field, "quadtree", object())
    delattr(field, name)
    assert getattr(field, name) is None


def test_rgjs_is_the_field_own_list():
    field = RiskField()
    own = [1, 2]
    field.rgjs = own
    assert field.rgjs is own and field.rgjs is field.rgjs
    own.append(3)
    assert len(field) == 3


class ListSubclass(list):
    pass


@pytest.mark.parametrize("value, type_name", [
    ((1, 2), "tuple"), (ListSubclass([1]), "ListSubclass"), (np.arange(2), "numpy.ndarray"),
    ("ab", "str"), (5, "int")])
def test_rgjs_refuses_anything_but_an_exact_list(value, type_name):
    field = RiskField()
    before = field.rgjs
    with pytest.raises(TypeError) as err:
        field.rgjs = value
    assert str(err.value) == f"Expected list, got {type_name}"
    assert field.rgjs is before


@pytest.mark.parametrize("name", FLOAT_ATTRIBUTES)
@pytest.mark.parametrize("value, stored", [(1, 1.0), (np.float32(0.25), 0.25), (Floaty(), 2.5),
                                           (True, 1.0), (float("inf"), float("inf"))])
def test_float_attributes_convert(name, value, stored):
    field = RiskField()
    setattr(field, name, value)
    assert type(getattr(field, name)) is float and getattr(field, name) == stored


@pytest.mark.parametrize("name", FLOAT_ATTRIBUTES)
@pytest.mark.parametrize("value", ["0.1", None, [0.1], object()])
def test_float_attributes_refuse_non_numbers_and_keep_their_value(name, value):
    field = RiskField()
    before = getattr(field, name)
    with pytest.raises(TypeError):
        setattr(field, name, value)
    assert getattr(field, name) == before


@pytest.mark.parametrize("name", FLOAT_ATTRIBUTES + ["conservative"])
def test_deleting_a_numeric_attribute_is_refused(name):
    field = RiskField()
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(field, name)


@pytest.mark.parametrize("value, stored", [(1, True), (0, False), ([], False), ("x", True),
                                           (np.float64(0.0), False)])
def test_conservative_stores_the_truth_value(value, stored):
    field = RiskField()
    field.conservative = value
    assert field.conservative is stored


def test_conservative_truth_error_propagates_and_keeps_value():
    field = RiskField(conservative=True)
    with pytest.raises(ZeroDivisionError):
        field.conservative = BadBool()
    assert field.conservative is True


@pytest.mark.parametrize("name", ["_reload_center", "rgj_idx", "colour", "__dict__"])
def test_no_other_attributes(name):
    field = RiskField()
    with pytest.raises(AttributeError):
        getattr(field, name)
    if name != "__dict__":
        with pytest.raises(AttributeError):
            setattr(field, name, 1)


def test_no_weak_references():
    with pytest.raises(TypeError):
        weakref.ref(RiskField())


def test_subclass_instances_carry_their_own_attributes():
    class Sub(RiskField):
        pass

    field = Sub()
    field.colour = "red"
    assert field.colour == "red" and isinstance(field, RiskField)
    with pytest.raises(TypeError):
        field.rgjs = ()
