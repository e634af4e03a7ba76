import numpy as np
import pytest

from segment_reference import foot_vectors, nearest_vectors, random_spd, vertex_vectors
from vesk.field.geometry import _RGJ_TYPES, MultiRGJGeometry, RGJGeometry
from vesk.field.geometry import linestring as ls_module
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ


def euclidean_all_segments(x, p1, v, vdv):
    """The all-segments expression, written out in numpy."""
    w = x[None, :, :] - p1[:, None, :]
    t = np.clip((w * v[:, None, :]).sum(axis=2) / vdv[:, None], 0.0, 1.0)
    proj = p1[:, None, :] + t[..., None] * v[:, None, :]
    return (x[None, :, :] - proj).reshape(-1, 2)


def random_polyline(rng, k):
    return np.cumsum(rng.normal(scale=2.0, size=(k, 2)), axis=0)


# ------------------------------------------------------------------ classes


def test_classes_and_registry():
    assert issubclass(LineStringRGJ, MultiRGJGeometry)
    assert issubclass(LineStringRGJ, RGJGeometry)
    assert issubclass(MultiLineStringRGJ, LineStringRGJ)
    assert LineStringRGJ.RGJType == "LineString"
    assert MultiLineStringRGJ.RGJType == "MultiLineString"
    assert _RGJ_TYPES["LineString"] is LineStringRGJ
    assert _RGJ_TYPES["MultiLineString"] is MultiLineStringRGJ


def test_new_object_starts_empty():
    obj = LineStringRGJ.__new__(LineStringRGJ)
    assert obj.lines_n == 0
    for name in ("points_in_line_pair", "_p1", "_v", "_v_dot_v", "coordinates", "repulsion"):
        assert getattr(obj, name) is None


# ------------------------------------------------------------------ segment model


@pytest.mark.parametrize(
    "coords, p1, v, vdv",
    [
        ([(0, 0), (3, 4)], [(0, 0)], [(3, 4)], [25.0]),
        ([(0, 0), (2, 0), (2, 2)], [(0, 0), (2, 0)], [(2, 0), (0, 2)], [4.0, 4.0]),
        # a repeated vertex: a segment of no length, whose squared length reads 1.0
        ([(1, 1), (1, 1), (4, 5)], [(1, 1), (1, 1)], [(0, 0), (3, 4)], [1.0, 25.0]),
        ([(7, 8)], np.empty((0, 2)), np.empty((0, 2)), np.empty(0)),
    ],
)
def test_segment_model(coords, p1, v, vdv):
    ls = LineStringRGJ(coords)
    n = len(coords) - 1
    assert ls.lines_n == n
    assert ls.points_in_line_pair.shape == (n, 2, 2)
    for name, want in (("_p1", p1), ("_v", v), ("_v_dot_v", vdv)):
        got = getattr(ls, name)
        assert got.dtype == np.float64
        assert got.flags.c_contiguous or name == "_v_dot_v"
        np.testing.assert_array_equal(got, np.asarray(want, dtype=float).reshape(got.shape))
        assert got.shape[0] == n
    np.testing.assert_array_equal(ls.points_in_line_pair[:, 0], ls._p1)
    np.testing.assert_array_equal(ls.points_in_line_pair[:, 1], ls._p1 + ls._v)


def test_integer_coordinates_give_float_segments():
    ls = LineStringRGJ(np.array([[0, 0], [2, 1]], dtype=np.int32))
    for name in ("coordinates", "_p1", "_v", "_v_dot_v"):
        assert getattr(ls, name).dtype == np.float64


def test_rebuild_reads_assigned_coordinates():
    # Direct assignment is not validated; the next rebuild follows it. The
    # pair array keeps the element type of the coordinates.
    ls = LineStringRGJ([(0, 0), (1, 0)])
    ls.coordinates = np.array([[0, 0], [1, 2], [3, 3]], dtype=np.int64)
    ls._build_segments()
    assert ls.lines_n == 2
    assert ls.points_in_line_pair.dtype == np.int64
    assert ls._p1.dtype == ls._v.dtype == np.float64
    np.testing.assert_array_equal(ls._v, [[1, 2], [2, 1]])
    ls.coordinates = np.empty((0, 2))
    ls._build_segments()
    assert ls.lines_n == -1
    assert ls.points_in_line_pair.shape == (0, 2, 2)
    assert ls._p1.shape == ls._v.shape == (0, 2) and ls._v_dot_v.shape == (0,)


@pytest.mark.parametrize(
    "coordinates, error, text",
    [
        (None, TypeError, "has no len()"),
        (5, TypeError, "has no len()"),
        ({(0, 0), (1, 1)}, TypeError, "'set' object is unsliceable"),
        ([[0, 0], [1, 1, 1]], ValueError, ""),
    ],
)
def test_rebuild_of_unusable_coordinates_raises(coordinates, error, text):
    ls = LineStringRGJ([(0, 0), (1, 0)])
    ls.coordinates = coordinates
    with pytest.raises(error, match=None) as info:
        ls._build_segments()
    assert text in str(info.value)


def test_set_coordinates_rebuilds_everything():
    ls = LineStringRGJ([(0, 0), (1, 0)], np.diag([2.0, 0.5]))
    repulsion = ls.repulsion
    assert ls.set_coordinates([(0, 0), (0, 3), (4, 3), (4, 4)]) is None
    assert ls.lines_n == 3
    assert ls.points_in_line_pair.shape == (3, 2, 2)
    np.testing.assert_array_equal(ls._v, [[0, 3], [4, 0], [0, 1]])
    np.testing.assert_array_equal(ls._v_dot_v, [9, 16, 1])
    np.testing.assert_array_equal(ls.bbox, [[0, 0], [4, 4]])
    assert ls.repulsion is repulsion
    ls.set_coordinates(new_coords=[(1, 1)])
    assert ls.lines_n == 0 and ls._p1.shape == (0, 2)


def test_subclass_build_segments_is_the_one_called():
    calls = []

    class Recording(LineStringRGJ):
        def _build_segments(self):
            calls.append(self.coordinates.copy())
            super()._build_segments()

    r = Recording([(0, 0), (1, 0)])
    r.set_coordinates([(0, 0), (1, 0), (1, 1)])
    assert [len(c) for c in calls] == [2, 3]
    assert r.lines_n == 2


def test_extra_keywords_reach_the_base():
    ls = LineStringRGJ(coordinates=[(0, 0), (1, 0)], repulsion=2 * np.eye(2),
                       properties={"name": "river"}, optional_dim=2)
    assert ls.properties == {"name": "river"}
    np.testing.assert_allclose(ls.inv_repulsion, 0.5 * np.eye(2), rtol=1e-15)


# ------------------------------------------------------------------ attributes


@pytest.mark.parametrize("name", ["points_in_line_pair", "_p1", "_v", "_v_dot_v"])
def test_object_attributes_store_anything_and_delete_to_none(name):
    ls = LineStringRGJ([(0, 0), (1, 0)])
    marker = object()
    setattr(ls, name, marker)
    assert getattr(ls, name) is marker
    delattr(ls, name)
    assert getattr(ls, name) is None


@pytest.mark.parametrize(
    "value, error, text",
    [
        (2.5, TypeError, "cannot be interpreted as an integer"),
        ("3", TypeError, ""),
        (None, TypeError, ""),
        (2**70, OverflowError, ""),
    ],
)
def test_lines_n_rejects_what_is_no_index(value, error, text):
    ls = LineStringRGJ([(0, 0), (1, 0), (2, 0)])
    with pytest.raises(error) as info:
        ls.lines_n = value
    assert text in str(info.value)
    assert ls.lines_n == 2


def test_lines_n_takes_indexes_and_cannot_be_deleted():
    ls = LineStringRGJ([(0, 0), (1, 0)])
    ls.lines_n = np.int16(-5)
    assert ls.lines_n == -5 and type(ls.lines_n) is int
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del ls.lines_n
    assert ls.lines_n == -5


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: LineStringRGJ(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: LineStringRGJ([(0, 0)], None, 3), "__init__() takes at most 2 positional arguments (3 given)"),
        (lambda: LineStringRGJ([(0, 0)], coordinates=[(0, 0)]), "multiple values for keyword argument 'coordinates'"),
        (lambda: LineStringRGJ([(0, 0)])._build_segments(1), "_build_segments() takes exactly 0 positional arguments (1 given)"),
        (lambda: LineStringRGJ([(0, 0)])._build_segments(x=1), "_build_segments() got an unexpected keyword argument 'x'"),
        (lambda: LineStringRGJ([(0, 0)]).set_coordinates(), "set_coordinates() takes exactly 1 positional argument (0 given)"),
        (lambda: LineStringRGJ([(0, 0)]).set_coordinates([(0, 0)], 1), "set_coordinates() takes exactly 1 positional argument (2 given)"),
        (lambda: LineStringRGJ([(0, 0)]).set_coordinates(coords=1), "unexpected keyword argument 'coords'"),
        (lambda: LineStringRGJ([(0, 0)]).repulsion_vector(), "repulsion_vector() takes at least 1 positional argument (0 given)"),
        (lambda: LineStringRGJ([(0, 0)]).repulsion_vector([0, 0], True, 1), "repulsion_vector() takes at most 2 positional arguments (3 given)"),
        (lambda: LineStringRGJ([(0, 0)]).repulsion_vector([0, 0], x=[0, 0]), "multiple values for keyword argument 'x'"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value)


# ------------------------------------------------------------------ bad input


@pytest.mark.parametrize(
    "coords, repulsion, error, text",
    [
        ([], None, ValueError, "no vertex"),
        (np.empty((0, 2)), None, ValueError, "no vertex"),
        ([(0, 0), (np.nan, 1)], None, ValueError, "finite"),
        ([(0, 0), (np.inf, 1)], None, ValueError, "finite"),
        ([(0, 0, 0), (1, 1, 1)], None, ValueError, "rows of two numbers"),
        ([("a", "b")], None, ValueError, ""),
        ([(0, 0), (1, 1)], [[1, 0], [0, 0]], ValueError, "positive definite"),
        ([(0, 0), (1, 1)], [[1, 2], [2, 1]], ValueError, "positive definite"),
        ([(0, 0), (1, 1)], [[1, 0.5], [0, 1]], ValueError, "symmetric"),
        ([(0, 0), (1, 1)], [[1, 0, 0], [0, 1, 0]], ValueError, "square"),
        ([(0, 0), (1, 1)], [[np.nan, 0], [0, 1]], ValueError, "finite"),
    ],
)
def test_unusable_input_is_rejected(coords, repulsion, error, text):
    with pytest.raises(error) as info:
        LineStringRGJ(coords, repulsion)
    assert text in str(info.value)


def test_set_coordinates_rejects_nan_and_keeps_the_model():
    ls = LineStringRGJ([(0, 0), (1, 0)])
    with pytest.raises(ValueError, match="finite"):
        ls.set_coordinates([(0, 0), (np.nan, 0)])
    assert ls.lines_n == 1
    np.testing.assert_array_equal(ls._v, [[1, 0]])


@pytest.mark.parametrize("select", [True, False])
@pytest.mark.parametrize(
    "points, error",
    [([[1, 2, 3]], ValueError), ("ab", ValueError), ([[[1, 2]]], ValueError), ([None], ValueError)],
)
def test_unusable_points_are_rejected(points, error, select):
    ls = LineStringRGJ([(0, 0), (1, 0)])
    with pytest.raises(error):
        ls.repulsion_vector(points, min_dist_select=select)


@pytest.mark.parametrize("select", [True, False])
def test_nan_point_gives_nan_row_only(select):
    ls = LineStringRGJ([(0, 0), (2, 0)])
    got = ls.repulsion_vector([[1.0, 1.0], [np.nan, 0.0]], min_dist_select=select)
    np.testing.assert_array_equal(got[0], [0.0, 1.0])
    assert np.isnan(got[1]).any()


@pytest.mark.parametrize(
    "field, value, text",
    [("_p1", None, "'p1'"), ("_v", np.zeros((3, 2)), "one row per segment"), ("_v_dot_v", "x", "")],
)
def test_broken_segment_model_raises_in_both_modes(field, value, text):
    ls = LineStringRGJ([(0, 0), (1, 0), (1, 1)])
    setattr(ls, field, value)
    with pytest.raises((ValueError, TypeError)) as info:
        ls.repulsion_vector([[0.5, 0.5]])
    assert text in str(info.value)
    with pytest.raises((ValueError, TypeError)):
        ls.repulsion_vector([[0.5, 0.5]], min_dist_select=False)


def test_geometry_without_any_vertex_has_no_vector():
    ls = LineStringRGJ([(0, 0)])
    ls.coordinates = np.empty((0, 2))
    ls._build_segments()
    with pytest.raises(ValueError, match="no vertex"):
        ls.repulsion_vector([[1.0, 1.0]])


# ------------------------------------------------------------------ repulsion vectors

METRIC_CASES = {
    "identity": lambda rng: None,
    "isotropic": lambda rng: 3.0 * np.eye(2),
    "anisotropic": lambda rng: random_spd(rng, 2, spread=8.0),
    "3x3": lambda rng: random_spd(rng, 3, spread=4.0),
}


@pytest.mark.parametrize("case", list(METRIC_CASES))
def test_selecting_mode_matches_brute_force(case):
    rng = np.random.default_rng(sum(map(ord, case)))
    coords = random_polyline(rng, 40)
    coords[5] = coords[4]  # one segment of no length
    repulsion = METRIC_CASES[case](rng)
    ls = LineStringRGJ(coords, repulsion)
    x = rng.uniform(coords.min() - 3, coords.max() + 3, (300, 2))
    metric = np.eye(2) if repulsion is None else np.linalg.inv(repulsion)
    want = nearest_vectors(x, coords[:-1], np.diff(coords, axis=0), metric)
    got = ls.repulsion_vector(x)
    assert got.shape == (300, 2)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_anisotropic_repulsion_changes_the_nearest_segment():
    # Two segments: a vertical one at x = 0.9 and a horizontal one at y = 1.
    # Euclidean, the vertical one is nearer to the origin; a repulsion that
    # stretches y makes the horizontal one nearer in the metric.
    coords = [(0.9, -5), (0.9, -4), (0.9, 4), (0.9, 5)]
    ls = MultiLineStringRGJ([coords, [(-5, 1), (5, 1)]], repulsion=np.diag([1.0, 10.0]))
    np.testing.assert_allclose(ls.repulsion_vector([[0.0, 0.0]]), [[0.0, -1.0]])
    plain = MultiLineStringRGJ([coords, [(-5, 1), (5, 1)]])
    np.testing.assert_allclose(plain.repulsion_vector([[0.0, 0.0]]), [[-0.9, 0.0]])


@pytest.mark.parametrize("case", ["identity", "anisotropic"])
def test_all_segments_mode_is_euclidean_and_segment_major(case):
    rng = np.random.default_rng(11)
    coords = random_polyline(rng, 12)
    coords[3] = coords[2]
    ls = LineStringRGJ(coords, METRIC_CASES[case](rng))
    x = rng.uniform(-10, 10, (25, 2))
    got = ls.repulsion_vector(x, min_dist_select=False)
    assert got.shape == (11 * 25, 2)
    np.testing.assert_array_equal(got, euclidean_all_segments(x, ls._p1, ls._v, ls._v_dot_v))
    d, _ = foot_vectors(x, ls._p1, ls._v)
    np.testing.assert_allclose(got, d.transpose(1, 0, 2).reshape(-1, 2), atol=1e-12)


@pytest.mark.parametrize(
    "point, vector",
    [((1, 1), (0, 1)), ((3, 1), (1, 1)), ((-1, 0), (-1, 0)), ((1.5, 0), (0, 0))],
)
@pytest.mark.parametrize("select", [True, False])
def test_single_segment_answers(point, vector, select):
    ls = LineStringRGJ([(0, 0), (2, 0)])
    got = ls.repulsion_vector(point, min_dist_select=select)  # a flat pair is one row
    np.testing.assert_array_equal(got, [vector])


def test_points_in_input_order_within_each_segment_block():
    ls = LineStringRGJ([(0, 0), (1, 0), (1, 1)])
    x = np.array([[0.5, 1.0], [2.0, 0.5], [0.0, 0.0]])
    got = ls.repulsion_vector(x, False)
    np.testing.assert_array_equal(got[:3], [[0, 1], [1, 0.5], [0, 0]])
    np.testing.assert_array_equal(got[3:], [[-0.5, 0], [1, 0], [-1, 0]])


def test_extra_keywords_are_ignored_and_integer_points_converted():
    ls = LineStringRGJ([(0, 0), (2, 0)], 4 * np.eye(2))
    plain = ls.repulsion_vector(np.array([[1, 3]], dtype=np.int64))
    assert plain.dtype == np.float64
    np.testing.assert_array_equal(ls.repulsion_vector([[1, 3]], scaled=False, other=1), plain)
    np.testing.assert_array_equal(plain, [[0, 3]])


@pytest.mark.parametrize("select", [True, False])
def test_single_vertex_answers_from_its_vertex(select):
    ls = LineStringRGJ([(1, 2)], random_spd(np.random.default_rng(2)))
    x = np.array([[4.0, 6.0], [1.0, 2.0], [0.0, 0.0]])
    np.testing.assert_array_equal(ls.repulsion_vector(x, min_dist_select=select), x - [1, 2])


@pytest.mark.parametrize("select", [True, False])
def test_polylines_of_one_vertex_answer_from_the_nearest_vertex_in_the_metric(select):
    rng = np.random.default_rng(4)
    vertices = rng.uniform(-5, 5, (6, 2))
    repulsion = random_spd(rng, 2, spread=20.0)
    m = MultiLineStringRGJ([[v] for v in vertices], repulsion)
    assert m.lines_n == 0
    x = rng.uniform(-8, 8, (200, 2))
    want = vertex_vectors(x, vertices, np.linalg.inv(repulsion))
    np.testing.assert_allclose(m.repulsion_vector(x, min_dist_select=select), want, atol=1e-12)
    # the metric matters here: Euclidean nearness picks other vertices for some points
    assert not np.allclose(want, vertex_vectors(x, vertices))


def test_kernel_and_metric_are_looked_up_at_each_call(monkeypatch):
    calls = []

    class FakeKernels:
        @staticmethod
        def segment_repulsion_vectors(*args, **kwargs):
            calls.append((args, kwargs))
            return "kernel answer"

    class Metric(LineStringRGJ):
        def get_dist_matrix(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "metric"

    ls = Metric([(0, 0), (1, 0), (1, 1)])
    monkeypatch.setattr(ls_module, "kernels", FakeKernels)
    assert ls.repulsion_vector([[1, 2]]) == "kernel answer"
    assert calls[0] == ((), {"scaled": True, "inverted": True})
    args, kwargs = calls[1]
    assert kwargs == {} and len(args) == 5
    np.testing.assert_array_equal(args[0], [[1.0, 2.0]])
    assert args[0].dtype == np.float64
    assert args[1] is ls._p1 and args[2] is ls._v and args[3] is ls._v_dot_v
    assert args[4] == "metric"
    # the all-segments mode asks neither
    calls.clear()
    ls.repulsion_vector([[1, 2]], min_dist_select=False)
    assert calls == []


def test_numpy_is_looked_up_at_each_call(monkeypatch):
    seen = []

    class RecordingNumpy:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(np, name)

    monkeypatch.setattr(ls_module, "np", RecordingNumpy())
    LineStringRGJ([(0, 0), (1, 0)]).repulsion_vector([0, 1])
    assert {"stack", "ascontiguousarray", "where", "atleast_2d"} <= set(seen)


# ------------------------------------------------------------------ the base's risk model on line strings


@pytest.fixture
def hazard():
    rng = np.random.default_rng(21)
    coords = random_polyline(rng, 15)
    repulsion = random_spd(rng, 2, spread=6.0)
    ls = LineStringRGJ(coords, repulsion)
    x = rng.uniform(coords.min() - 2, coords.max() + 2, (200, 2))
    d = nearest_vectors(x, coords[:-1], np.diff(coords, axis=0), np.linalg.inv(repulsion))
    return ls, x, d, repulsion


def test_eval_and_contact_point(hazard):
    ls, x, d, repulsion = hazard
    M = np.linalg.inv(repulsion)
    np.testing.assert_allclose(ls.eval(x), np.exp(-np.einsum("mi,ij,mj->m", d, M, d)), rtol=1e-12)
    contact = ls.contact_point(x)
    np.testing.assert_allclose(contact, x - d, atol=1e-12)
    _, D = foot_vectors(contact, ls._p1, ls._v)
    assert D.min(axis=1).max() < 1e-20  # on the polyline


@pytest.mark.parametrize(
    "scaled, inverted, matrix",
    [(True, True, "inv"), (True, False, "rep"), (False, True, "eye"), (False, False, "eye")],
)
def test_squared_dist_for_each_flag_pair(hazard, scaled, inverted, matrix):
    ls, x, d, repulsion = hazard
    G = {"inv": np.linalg.inv(repulsion), "rep": repulsion, "eye": np.eye(2)}[matrix]
    np.testing.assert_allclose(ls.squared_dist(x, scaled=scaled, inverted=inverted),
                               np.einsum("mi,ij,mj->m", d, G, d), rtol=1e-10, atol=1e-12)


def test_gradient_against_finite_differences(hazard):
    ls, x, _, _ = hazard
    h = 1e-6
    numeric = np.stack(
        [(ls.eval(x + h * e) - ls.eval(x - h * e)) / (2 * h) for e in np.eye(2)], axis=1)
    np.testing.assert_allclose(ls.gradient(x), numeric, atol=1e-6)


# ------------------------------------------------------------------ the native path and the Python path agree


class _Proxy:
    """Stands in for a module: same functions, another object, so the
    method must take the path through the module globals."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


@pytest.mark.parametrize("replaced", ["kernels", "np"])
@pytest.mark.parametrize(
    "points",
    [
        np.random.default_rng(3).uniform(-6, 6, (150, 2)),
        np.random.default_rng(4).integers(-6, 6, (20, 2)).astype(np.int16),
        np.array([0.5, 0.25]),
        [[1, 2], [3, -4]],
        np.empty((0, 2)),
    ],
)
def test_native_and_python_paths_give_the_same_bits(monkeypatch, replaced, points):
    rng = np.random.default_rng(9)
    ls = LineStringRGJ(random_polyline(rng, 30), random_spd(rng, 2, spread=5.0))
    native = ls.repulsion_vector(points)
    monkeypatch.setattr(ls_module, replaced, _Proxy(getattr(ls_module, replaced)))
    through_globals = ls.repulsion_vector(points)
    assert native.dtype == through_globals.dtype == np.float64
    np.testing.assert_array_equal(native, through_globals)


def test_overridden_metric_is_used_with_the_real_kernel():
    class Euclidean(LineStringRGJ):
        def get_dist_matrix(self, scaled=True, inverted=True):
            return np.eye(2)

    coords = [(0.9, -5), (0.9, 5), (0.9, 5), (-5, 1), (5, 1)]
    repulsion = np.diag([1.0, 10.0])
    x = [[0.0, 0.0]]
    np.testing.assert_allclose(LineStringRGJ(coords, repulsion).repulsion_vector(x), [[0, -1]])
    np.testing.assert_allclose(Euclidean(coords, repulsion).repulsion_vector(x), [[-0.9, 0]])


def test_replacing_the_kernel_function_on_its_module_takes_effect(monkeypatch):
    from vesk.field import kernels

    monkeypatch.setattr(kernels, "segment_repulsion_vectors", lambda *args: "replaced")
    assert LineStringRGJ([(0, 0), (1, 0)]).repulsion_vector([[0, 1]]) == "replaced"


@pytest.mark.parametrize("cls", [LineStringRGJ, MultiLineStringRGJ])
@pytest.mark.parametrize("field", ["properties", "_p1", "points_in_line_pair", "_v_dot_v"])
def test_reference_cycles_through_fields_are_collected(cls, field):
    import gc

    freed = []

    class Sentinel:
        def __del__(self):
            freed.append(True)

    g = cls([[(0, 0), (1, 0)]] if cls is MultiLineStringRGJ else [(0, 0), (1, 0)])
    setattr(g, field, {"owner": g, "sentinel": Sentinel()})
    del g
    gc.collect()
    assert freed == [True]


def test_selecting_mode_reads_points_and_segments_whatever_their_layout():
    line = LineStringRGJ([[0, 0], [10, 0], [10, 10]])
    points = np.array([[6.0, 4.0], [12.0, 3.0], [3.0, -2.0]])
    expected = line.repulsion_vector(points)
    fortran_subclass = np.ma.masked_invalid(np.ascontiguousarray(points.T)).T
    np.testing.assert_array_equal(line.repulsion_vector(fortran_subclass), expected)
    line._p1 = line._p1.astype(">f8")
    line._v = line._v.astype(">f8")
    np.testing.assert_array_equal(line.repulsion_vector(points), expected)
