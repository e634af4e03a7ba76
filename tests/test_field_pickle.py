"""Pickling of RiskField: the two stored forms, the checksums, broken states."""

import copy
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField, __pyx_unpickle_RiskField as unpickle
from vesk.field.geometry import RGJGeometry, _RGJ_TYPES

CHECKSUMS = [0x35902B, 0xC9CA7CA, 0xC33CC1E]
LAYOUT = ("_reload_center, bbox, center_point, conservative, conservative_tol, extra_info, "
          "maximum_cell_size, minimum_cell_size, quadtree, rgj_idx, rgjs, risk_epsilon, size")
OBJECT_POSITIONS = [1, 2, 5, 6, 7, 8, 10, 12]


class Annotated(RiskField):
    """A subclass whose instances carry a dictionary."""


def plain_field():
    """A field of picklable stand-ins; RGJs are any objects to the field."""
    field = RiskField(center_point=np.array([1.0, 2.0]), size=[3, 4], extra_info={"k": [1]},
                      maximum_cell_size=7.5, risk_epsilon=0.2, conservative_tol=0.3,
                      conservative=True)
    field.rgjs = ["first", ("second", 2), {"third": 3}]
    field.bbox = np.array([[0.0, 0.0], [1.0, 1.0]])
    field.minimum_cell_size = ...
    field.quadtree = {"stand-in": "tree"}
    next(iter(field))
    next(field)  # cursor at 2
    return field


def state_of(field):
    reduced = field.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def assert_same_fields(a, b, skip=()):
    sa, sb = state_of(a), state_of(b)
    assert len(sa) == len(sb)
    for position, (x, y) in enumerate(zip(sa, sb)):
        if position in skip:
            continue
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
            assert x.dtype == y.dtype
        else:
            assert x == y


def test_field_with_objects_uses_the_deferred_form():
    field = plain_field()
    function, args, state = field.__reduce__()
    assert function is unpickle
    assert args == (RiskField, 0x35902B, None)
    assert len(state) == 13
    assert state[0] is False and state[3] is True and state[9] == 2
    assert (state[4], state[11]) == (0.3, 0.2)
    assert state[10] is field.rgjs and state[1] is field.bbox and state[8] is field.quadtree


def test_round_trip_restores_every_field():
    field = plain_field()
    back = pickle.loads(pickle.dumps(field))
    assert type(back) is RiskField
    assert_same_fields(field, back)
    # the cursor came back: one RGJ is left
    assert next(back) == {"third": 3}
    with pytest.raises(StopIteration):
        next(back)


def test_round_trip_keeps_the_centre_flag():
    tracking = RiskField()
    assert state_of(tracking)[0] is True
    assert state_of(pickle.loads(pickle.dumps(tracking)))[0] is True


def test_pickle_names_the_reconstructor_by_module_path():
    data = pickle.dumps(plain_field(), protocol=0)
    assert b"vesk.field.ambrel" in data and b"__pyx_unpickle_RiskField" in data


def test_bare_object_uses_the_inline_form():
    bare = RiskField.__new__(RiskField)
    function, args = bare.__reduce__()
    assert function is unpickle
    assert args == (RiskField, 0x35902B,
                    (False, None, None, False, 0.0, None, None, None, None, 0, None, 0.0, None))
    back = pickle.loads(pickle.dumps(bare))
    assert back.rgjs is None and back.extra_info is None


@pytest.mark.parametrize("position", OBJECT_POSITIONS)
def test_any_object_field_set_makes_the_form_deferred(position):
    state = [False, None, None, False, 0.0, None, None, None, None, 0, None, 0.0, None]
    state[position] = [] if position == 10 else 0
    field = unpickle(RiskField, CHECKSUMS[0], tuple(state))
    assert len(field.__reduce__()) == 3


@pytest.mark.parametrize("checksum", CHECKSUMS)
def test_each_accepted_checksum_restores_the_same_object(checksum):
    field = plain_field()
    _, _, state = field.__reduce__()
    back = unpickle(RiskField, checksum, state)
    assert_same_fields(field, back)
    inline = unpickle(__pyx_type=RiskField, __pyx_checksum=checksum, __pyx_state=None)
    assert inline.rgjs is None and inline.risk_epsilon == 0.0


@pytest.mark.parametrize("checksum, shown", [(0, "0x0"), (0x35902C, "0x35902c"), (-1, "0x-1"),
                                             (2**40, "0x10000000000")])
def test_incompatible_checksum(checksum, shown):
    with pytest.raises(pickle.PickleError) as err:
        unpickle(RiskField, checksum, None)
    assert str(err.value) == (f"Incompatible checksums ({shown} vs (0x35902b, 0xc9ca7ca, 0xc33cc1e)"
                              f" = ({LAYOUT}))")


@pytest.mark.parametrize("checksum, error", [("0x35902b", TypeError), (3510315.0, TypeError),
                                             (2**70, OverflowError)])
def test_checksum_that_is_not_an_integer(checksum, error):
    with pytest.raises(error):
        unpickle(RiskField, checksum, None)


@pytest.mark.parametrize("state, type_name", [([], "list"), ("abc", "str"), (5, "int")])
def test_reconstructor_state_must_be_a_tuple(state, type_name):
    with pytest.raises(TypeError) as err:
        unpickle(RiskField, CHECKSUMS[0], state)
    assert str(err.value) == (f"Argument '__pyx_state' has incorrect type "
                              f"(expected tuple, got {type_name})")


@pytest.mark.parametrize("target", [int, object, "RiskField", None, np.ndarray])
def test_reconstructor_type_must_be_a_field_class(target):
    with pytest.raises(TypeError):
        unpickle(target, CHECKSUMS[0], None)


def test_reconstructor_argument_count():
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        unpickle(RiskField, CHECKSUMS[0])
    with pytest.raises(TypeError, match="unexpected keyword argument 'state'"):
        unpickle(RiskField, CHECKSUMS[0], state=None)


def test_reduce_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        RiskField().__reduce__(2)
    with pytest.raises(TypeError):
        RiskField().__reduce__(protocol=2)


def test_setstate_argument_checks():
    field = RiskField()
    with pytest.raises(TypeError) as err:
        field.__setstate__(None)
    assert str(err.value) == "cannot pass None into a C function argument that is declared 'not None'"
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        field.__setstate__([False] * 13)


def test_setstate_restores_into_an_existing_field():
    source = plain_field()
    target = RiskField(center_point=(9, 9))
    assert target.__setstate__(state_of(source)) is None
    assert_same_fields(source, target)


# ---------------------------------------------------------------- broken states


def good_state():
    return list(state_of(plain_field()))


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("position, value, error", [
    (0, NoTruth(), ZeroDivisionError),
    (3, NoTruth(), ZeroDivisionError),
    (4, "0.3", TypeError),
    (4, None, TypeError),
    (9, 1.5, TypeError),
    (9, "2", TypeError),
    (9, 2**70, OverflowError),
    (10, ("a", "b"), TypeError),
    (10, {"a": 1}, TypeError),
    (11, [0.2], TypeError),
    (11, object(), TypeError),
])
def test_state_entry_of_the_wrong_type(position, value, error):
    state = good_state()
    state[position] = value
    field = RiskField.__new__(RiskField)
    with pytest.raises(error):
        field.__setstate__(tuple(state))
    with pytest.raises(error):
        unpickle(RiskField, CHECKSUMS[0], tuple(state))


def test_rgjs_entry_of_the_wrong_type_names_it_and_stops():
    state = good_state()
    state[10] = ("a",)
    field = RiskField.__new__(RiskField)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        field.__setstate__(tuple(state))
    # entries before it were applied, entries after it were not
    assert field.quadtree == {"stand-in": "tree"}
    assert field.risk_epsilon == 0.0 and field.size is None


@pytest.mark.parametrize("position", OBJECT_POSITIONS[:-2] + [12])
@pytest.mark.parametrize("value", ["junk", 3.5, ("x",), object()])
def test_object_entries_are_stored_as_they_are(position, value):
    state = good_state()
    state[position] = value
    field = unpickle(RiskField, CHECKSUMS[0], tuple(state))
    name = {1: "bbox", 2: "center_point", 5: "extra_info", 6: "maximum_cell_size",
            7: "minimum_cell_size", 8: "quadtree", 12: "size"}[position]
    assert getattr(field, name) is value


@pytest.mark.parametrize("length", range(13))
def test_short_state_fails_at_the_first_missing_entry(length):
    state = tuple(good_state()[:length])
    field = RiskField.__new__(RiskField)
    with pytest.raises(IndexError):
        field.__setstate__(state)
    if length > 1:
        assert field.bbox is state[1]


def test_dictionary_entry_on_a_field_without_dictionary():
    state = tuple(good_state()) + ({"colour": "red"},)
    with pytest.raises(AttributeError):
        unpickle(RiskField, CHECKSUMS[0], state)
    # an empty (falsy) dictionary entry is skipped
    assert unpickle(RiskField, CHECKSUMS[0], tuple(good_state()) + ({},)).rgjs is not None


@pytest.mark.parametrize("entry", [5, "ab", [1, 2]])
def test_dictionary_entry_that_is_not_a_mapping(entry):
    state = tuple(good_state()) + (entry,)
    with pytest.raises((TypeError, ValueError, AttributeError)):
        unpickle(Annotated, CHECKSUMS[0], state)


# ---------------------------------------------------------------- subclasses


def test_subclass_with_dictionary_round_trips():
    field = Annotated(center_point=(0, 0))
    field.colour = "red"
    field.tags = ["a"]
    reduced = field.__reduce__()
    assert reduced[1] == (Annotated, 0x35902B, None)
    assert reduced[2][13] == {"colour": "red", "tags": ["a"]}
    back = pickle.loads(pickle.dumps(field))
    assert type(back) is Annotated
    assert (back.colour, back.tags) == ("red", ["a"])
    assert back.center_point == (0, 0)


def test_subclass_with_empty_dictionary_and_no_objects_is_inline():
    bare = Annotated.__new__(Annotated)
    reduced = bare.__reduce__()
    assert len(reduced) == 2 and reduced[1][0] is Annotated and len(reduced[1][2]) == 13
    bare.note = 1
    assert len(bare.__reduce__()) == 3


def test_field_that_refers_to_itself_round_trips():
    field = plain_field()
    field.extra_info = {"owner": field}
    field.rgjs.append(field)
    back = pickle.loads(pickle.dumps(field))
    assert back.extra_info["owner"] is back and back.rgjs[-1] is back


def test_copies_go_through_the_same_state():
    field = plain_field()
    shallow = copy.copy(field)
    assert shallow.rgjs is field.rgjs
    deep = copy.deepcopy(field)
    assert deep.rgjs == field.rgjs and deep.rgjs is not field.rgjs
    assert_same_fields(field, deep)


def test_reconstructor_looked_up_in_the_module_namespace(monkeypatch):
    def replacement(*args):
        return "replaced"

    monkeypatch.setattr(ambrel, "__pyx_unpickle_RiskField", replacement)
    assert RiskField().__reduce__()[0] is replacement


# ---------------------------------------------------------------- another process


class Vertices(RGJGeometry):
    """Points as a geometry; importable by name, so another process can load it."""

    RGJType = "MultiPoint"

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        x = np.atleast_2d(np.asarray(x, dtype=np.float64))
        metric = self.get_dist_matrix(scaled=True, inverted=True)[:2, :2]
        d = x[:, None, :] - self.coordinates[None, :, :]
        dist = np.einsum("pvi,ij,pvj->pv", d, metric, d)
        return d[np.arange(len(x)), dist.argmin(axis=1)]


QUERIES = ["eval", "squared_dist", "repulsion_vectors", "contact_points", "gradient"]


def random_rgjs(kind, rng, n=25):
    rgjs = []
    for _ in range(n):
        start = rng.uniform(-50, 50, size=2)
        coordinates = start + np.cumsum(rng.normal(scale=3, size=(rng.integers(2, 6), 2)), axis=0)
        scale = rng.uniform(0.5, 3)
        repulsion = np.array([[scale, 0.0], [0.0, scale * rng.uniform(0.5, 2)]])
        if kind == "vertices":
            rgjs.append(Vertices(coordinates=coordinates, repulsion=repulsion))
        elif len(rgjs) % 5 == 4:
            rgjs.append({"type": "MultiLineString", "repulsion": repulsion,
                         "coordinates": [coordinates.tolist(), (coordinates[::-1] + 4).tolist()]})
        else:
            rgjs.append({"type": "LineString", "coordinates": coordinates.tolist(),
                         "repulsion": repulsion})
    return rgjs


def answers(field, points):
    out = {name: getattr(field, name)(points) for name in QUERIES}
    out["squared_dist with reference"] = field.squared_dist(points, return_reference=True)
    out["repulsion_vectors with reference"] = field.repulsion_vectors(points, return_reference=True)
    out["squared_dist_list"] = field.squared_dist_list(points)
    out["find_bbox"] = tuple(np.asarray(field.find_bbox(p)) for p in points[::10])
    return out


def assert_same_answers(a, b):
    assert a.keys() == b.keys()
    for name in a:
        x, y = a[name], b[name]
        if isinstance(x, tuple):
            assert len(x) == len(y)
            for xi, yi in zip(x, y):
                np.testing.assert_array_equal(xi, yi, err_msg=name)
        else:
            np.testing.assert_array_equal(x, y, err_msg=name)


def assert_same_tree(mine, theirs):
    assert (mine is None) == (theirs is None)
    if mine is None:
        return
    np.testing.assert_array_equal(mine.rgj_idx, theirs.rgj_idx)
    np.testing.assert_array_equal(mine.rgj_risks, theirs.rgj_risks)
    assert mine.leaf == theirs.leaf
    for name in ("tl", "tr", "bl", "br"):
        assert_same_tree(mine[name], theirs[name])


@pytest.mark.parametrize("kind", ["vertices", "line strings"])
def test_field_with_quadtree_survives_another_process(kind, tmp_path):
    if kind == "line strings" and "LineString" not in _RGJ_TYPES:
        pytest.skip("no line-string class registered")
    rng = np.random.default_rng(11)
    field = RiskField(random_rgjs(kind, rng), minimum_cell_size=..., extra_info={"run": 1})
    assert field.quadtree is not None
    # points spread over the field and points close to the geometries
    near = np.concatenate([np.reshape(r.coordinates, (-1, 2)) for r in field.rgjs])
    points = np.vstack([rng.uniform(-70, 70, size=(100, 2)),
                        near + rng.normal(scale=1.0, size=near.shape)])
    expected = answers(field, points)
    (tmp_path / "field.pickle").write_bytes(pickle.dumps((field, points)))
    code = textwrap.dedent(f"""
        import pickle, sys
        from test_field_pickle import answers
        field, points = pickle.loads(open({str(tmp_path / "field.pickle")!r}, "rb").read())
        assert field.quadtree is not None
        result = (answers(field, points), field)
        open({str(tmp_path / "answers.pickle")!r}, "wb").write(pickle.dumps(result))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    remote, back = pickle.loads((tmp_path / "answers.pickle").read_bytes())
    assert_same_answers(expected, remote)
    assert_same_fields(field, back, skip=(8, 10))
    assert [type(r) for r in back.rgjs] == [type(r) for r in field.rgjs]
    for mine, theirs in zip(field.rgjs, back.rgjs):
        np.testing.assert_array_equal(mine.coordinates, theirs.coordinates)
        np.testing.assert_array_equal(mine.repulsion, theirs.repulsion)
    assert_same_tree(field.quadtree.root, back.quadtree.root)
    assert len(back.quadtree.leaves) == len(field.quadtree.leaves)
    assert_same_answers(expected, answers(back, points))
