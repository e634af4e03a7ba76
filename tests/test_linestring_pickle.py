import copy
import pickle

import numpy as np
import pytest

from segment_reference import random_spd
from vesk.field.geometry import linestring as ls_module
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ

LAYOUT = ("_p1, _v, _v_dot_v, bbox, coordinates, eye_repulsion, grad_matrix, inv_repulsion, "
          "lines_n, points_in_line_pair, properties, repulsion")
STATE_ORDER = LAYOUT.split(", ")
ACCEPTED = [113342606, 245853285, 24500477]


class TaggedLine(LineStringRGJ):
    pass


class TaggedMulti(MultiLineStringRGJ):
    pass


def line():
    return LineStringRGJ([(0, 0), (2, 0), (2, 3)], random_spd(np.random.default_rng(5)),
                         properties={"name": "cliff"})


def multi():
    return MultiLineStringRGJ([[(0, 0), (1, 0), (1, 1)], [(5, 5)], [(6, 5), (7, 7)]],
                              random_spd(np.random.default_rng(6)), {"id": 3})


def assert_same_geometry(a, b):
    assert type(a) is type(b)
    assert a.lines_n == b.lines_n
    for name in STATE_ORDER:
        if name == "lines_n":
            continue
        x, y = getattr(a, name), getattr(b, name)
        if name == "coordinates" and isinstance(x, list):
            assert len(x) == len(y)
            for cx, cy in zip(x, y):
                np.testing.assert_array_equal(cx, cy)
        elif isinstance(x, dict):
            assert x == y
        else:
            np.testing.assert_array_equal(x, y)
    pts = np.random.default_rng(0).uniform(-3, 9, (40, 2))
    for select in (True, False):
        np.testing.assert_array_equal(a.repulsion_vector(pts, select), b.repulsion_vector(pts, select))


@pytest.mark.parametrize("make", [line, multi])
def test_round_trip(make):
    g = make()
    back = pickle.loads(pickle.dumps(g))
    assert_same_geometry(g, back)
    assert_same_geometry(g, copy.deepcopy(g))


@pytest.mark.parametrize("make, name", [(line, "__pyx_unpickle_LineStringRGJ"),
                                        (multi, "__pyx_unpickle_MultiLineStringRGJ")])
def test_reduce_gives_deferred_state_in_field_order(make, name):
    g = make()
    reconstructor, args, state = g.__reduce__()
    assert reconstructor is getattr(ls_module, name)
    assert args == (type(g), 113342606, None)
    assert len(state) == 12
    for i, field in enumerate(STATE_ORDER):
        if field == "lines_n":
            assert state[i] == g.lines_n and type(state[i]) is int
        else:
            assert state[i] is getattr(g, field)


def test_restored_object_keeps_the_stored_arrays_without_rebuilding():
    g = line()
    g._v_dot_v = np.array([7.0, 7.0])  # not what a rebuild would give
    back = pickle.loads(pickle.dumps(g))
    np.testing.assert_array_equal(back._v_dot_v, [7.0, 7.0])


@pytest.mark.parametrize("cls", [LineStringRGJ, MultiLineStringRGJ])
def test_empty_object_pickles_inline(cls):
    g = cls.__new__(cls)
    g.lines_n = 4
    reduced = g.__reduce__()
    assert len(reduced) == 2
    reconstructor, (typ, checksum, state) = reduced
    assert typ is cls and checksum == 113342606
    assert state == (None,) * 8 + (4,) + (None,) * 3
    back = pickle.loads(pickle.dumps(g))
    assert type(back) is cls and back.lines_n == 4 and back._p1 is None


@pytest.mark.parametrize("cls, make", [(TaggedLine, line), (TaggedMulti, multi)])
def test_subclass_with_dictionary(cls, make):
    g = cls.__new__(cls)
    g.__setstate__(make().__reduce__()[2])
    g.tag = "surveyed"
    g.depth = [1, 2]
    state = g.__reduce__()[2]
    assert len(state) == 13 and state[12] == {"tag": "surveyed", "depth": [1, 2]}
    back = pickle.loads(pickle.dumps(g))
    assert type(back) is cls
    assert back.tag == "surveyed" and back.depth == [1, 2]
    assert_same_geometry(back, g)


def test_subclass_with_empty_dictionary_and_no_fields_is_inline():
    g = TaggedLine.__new__(TaggedLine)
    assert len(g.__reduce__()) == 2
    g.note = 1
    reduced = g.__reduce__()
    assert len(reduced) == 3 and reduced[2][12] == {"note": 1}


@pytest.mark.parametrize("checksum", ACCEPTED)
@pytest.mark.parametrize("make, name", [(line, "__pyx_unpickle_LineStringRGJ"),
                                        (multi, "__pyx_unpickle_MultiLineStringRGJ")])
def test_each_accepted_checksum_restores(make, name, checksum):
    g = make()
    state = g.__reduce__()[2]
    back = getattr(ls_module, name)(type(g), checksum, state)
    assert_same_geometry(g, back)
    by_keyword = getattr(ls_module, name)(__pyx_type=type(g), __pyx_checksum=checksum,
                                          __pyx_state=None)
    assert type(by_keyword) is type(g) and by_keyword.coordinates is None


@pytest.mark.parametrize("checksum, shown", [(1, "0x1"), (0, "0x0"), (-3, "0x-3")])
@pytest.mark.parametrize("name", ["__pyx_unpickle_LineStringRGJ", "__pyx_unpickle_MultiLineStringRGJ"])
def test_wrong_checksum_raises_pickle_error(name, checksum, shown):
    with pytest.raises(pickle.PickleError) as info:
        getattr(ls_module, name)(LineStringRGJ, checksum, None)
    assert str(info.value) == (
        f"Incompatible checksums ({shown} vs (0x6c1788e, 0xea76c65, 0x175d8fd) = ({LAYOUT}))")


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((LineStringRGJ, 113342606, [None] * 12), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        ((LineStringRGJ, "113342606", None), TypeError, ""),
        ((LineStringRGJ, 113342606), TypeError, "takes exactly 3 positional arguments (2 given)"),
        ((int, 113342606, None), TypeError, "is not a subtype"),
        ((LineStringRGJ, 113342606, (None,) * 5), IndexError, "tuple index out of range"),
        ((LineStringRGJ, 113342606, (None,) * 8 + (2.5,) + (None,) * 3), TypeError, "integer"),
        ((LineStringRGJ, 113342606, (None,) * 8 + (2**80,) + (None,) * 3), OverflowError, ""),
        ((LineStringRGJ, 113342606, (None,) * 8 + (0,) + (None,) * 3 + ({"x": 1},)), AttributeError,
         "__dict__"),
    ],
)
def test_broken_pickles_raise(args, error, text):
    with pytest.raises(error) as info:
        ls_module.__pyx_unpickle_LineStringRGJ(*args)
    assert text in str(info.value)


@pytest.mark.parametrize(
    "state, text",
    [
        (None, "cannot pass None into a C function argument that is declared 'not None'"),
        ([None] * 12, "Expected tuple, got list"),
        ({"a": 1}, "Expected tuple, got dict"),
    ],
)
def test_setstate_rejects_what_is_no_tuple(state, text):
    g = line()
    with pytest.raises(TypeError) as info:
        g.__setstate__(state)
    assert str(info.value) == text
    assert g.lines_n == 2


def test_setstate_merges_into_a_dictionary_like_object():
    class Notes(dict):
        pass

    g = TaggedLine([(0, 0), (1, 0)])
    g.__dict__["kept"] = 1
    state = g.__reduce__()[2][:12] + (Notes(added=2),)
    g.__setstate__(state)
    assert g.kept == 1 and g.added == 2


def test_truthless_dictionary_entry_is_skipped():
    g = line()  # no instance dictionary: an empty entry 12 must not be looked at
    g.__setstate__(g.__reduce__()[2] + ({},))
    assert g.lines_n == 2


def test_reconstructors_are_looked_up_in_the_module(monkeypatch):
    def other(*args):
        return ("other", args)

    monkeypatch.setattr(ls_module, "__pyx_unpickle_LineStringRGJ", other)
    assert line().__reduce__()[0] is other


def test_field_of_line_strings_pickles_with_its_geometries():
    from vesk.field.ambrel import RiskField

    field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [2, 0]]},
                       {"type": "MultiLineString", "coordinates": [[[5, 5], [6, 5]], [[0, 4]]]}])
    back = pickle.loads(pickle.dumps(field))
    assert [type(g) for g in back.rgjs] == [LineStringRGJ, MultiLineStringRGJ]
    for a, b in zip(field.rgjs, back.rgjs):
        assert_same_geometry(a, b)
    pts = np.array([[1.0, 1.0], [5.5, 6.0], [0.0, 3.0]])
    np.testing.assert_array_equal(back.eval(pts), field.eval(pts))
