"""The field as a sized, iterable, indexable collection of its RGJs."""

import ctypes

import numpy as np
import pytest

from vesk.field.ambrel import RiskField

from scripted import ScriptedRGJ


@pytest.fixture
def field():
    return RiskField([ScriptedRGJ(name) for name in "abc"])


def names(rgjs):
    return [r.name for r in rgjs]


def test_length_and_truth(field):
    assert len(field) == 3 and bool(field)
    empty = RiskField()
    assert len(empty) == 0 and not empty


@pytest.mark.parametrize("index, expected", [
    (0, "a"), (-1, "c"), (np.int64(0), "a"), (np.int32(2), "c"), (np.uint8(1), "b"),
    (True, "b"), (False, "a"),
])
def test_single_index(field, index, expected):
    rgj = field[index]
    assert rgj is field.rgjs[["a", "b", "c"].index(expected)]


@pytest.mark.parametrize("indexes, expected", [
    ([2, 0, 2], ["c", "a", "c"]), (np.array([1, 0]), ["b", "a"]), ([2.9], ["c"]),
    ((-1,), ["c"]), (range(1, 3), ["b", "c"]), ((i for i in [1, 1]), ["b", "b"]),
    ({0: "x"}, ["a"]), ([], []), (["1"], ["b"]), ([np.float64(1.5)], ["b"]),
])
def test_index_lists(field, indexes, expected):
    picked = field[indexes]
    assert type(picked) is list and names(picked) == expected
    assert all(any(p is r for r in field.rgjs) for p in picked)


@pytest.mark.parametrize("index, type_text", [
    (slice(1, 3), "<class 'slice'>"), ("ab", "<class 'str'>"), (b"\x00", "<class 'bytes'>"),
    (1.5, "<class 'float'>"), (None, "<class 'NoneType'>"),
])
def test_unsupported_index_warns_and_gives_none(field, index, type_text):
    with pytest.warns(UserWarning) as record:
        assert field[index] is None
    assert [str(w.message) for w in record] == ["Object of type " + type_text + " not supported"]


@pytest.mark.parametrize("index, error", [
    (3, IndexError), (-4, IndexError), ([0, 9], IndexError), (["x"], ValueError),
    ([None], TypeError), ([[0]], TypeError), (2**70, IndexError),
])
def test_bad_indexes(field, index, error):
    with pytest.raises(error):
        field[index]


def test_field_without_list():
    field = RiskField()
    field.rgjs = None
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        len(field)
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len"):
        next(iter(field))
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        field[0]
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        field[[0]]


def test_sequence_slot_counts_negative_indexes_from_the_end(field):
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    assert get_item(field, -1) is field.rgjs[2]
    assert get_item(field, 1) is field.rgjs[1]
    with pytest.raises(IndexError):
        get_item(field, 3)


def test_iteration_and_exhausted_cursor(field):
    assert iter(field) is field
    assert names(field) == ["a", "b", "c"]
    # the cursor stays past the end until a new loop starts
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(field)
        with pytest.raises(StopIteration):
            field.__next__()
    assert names(list(field)) == ["a", "b", "c"]


def test_next_as_a_method_walks_the_cursor(field):
    iter(field)
    assert field.__next__() is field.rgjs[0]
    assert next(field) is field.rgjs[1]
    assert field.__next__() is field.rgjs[2]


def test_nested_loops_share_the_cursor(field):
    outer = []
    inner = []
    for rgj in field:
        outer.append(rgj.name)
        for other in field:
            inner.append(other.name)
    assert outer == ["a"] and inner == ["a", "b", "c"]


def test_length_read_at_each_step(field):
    seen = []
    for rgj in field:
        seen.append(rgj.name)
        if rgj.name == "a":
            field.rgjs.append(ScriptedRGJ("d"))
        if rgj.name == "b":
            del field.rgjs[0]  # shifts "c" under the cursor: "d" comes next
    assert seen == ["a", "b", "d"]


def test_subclass_length_drives_iteration():
    class FirstOnly(RiskField):
        def __len__(self):
            return 1

    field = FirstOnly([ScriptedRGJ("a"), ScriptedRGJ("b")])
    assert names(field) == ["a"]
