"""The geometry base classes: fields, validation, and the risk model checked
against a brute-force numpy computation through a small vertex geometry."""

import ctypes
import gc
import pickle
import weakref

import numpy as np
import pytest

import vesk.field.geometry.base as base
from vesk.field.geometry import MultiRGJGeometry, RGJGeometry, _RGJ_TYPES

FIELDS = ("coordinates", "repulsion", "inv_repulsion", "eye_repulsion", "grad_matrix", "properties", "bbox")


def nearest_vertex_rows(coords, x, metric, select):
    """Vectors from the vertices to the points; the nearest vertex under the
    metric (first on ties) per point, or every (vertex, point) pair, vertex-major."""
    d = x[None, :, :] - coords[:, None, :]
    if not select:
        return d.reshape(-1, 2)
    q = np.einsum("kmi,ij,kmj->km", d, metric, d)
    return d[np.argmin(q, axis=0), np.arange(len(x))]


class Vertices(RGJGeometry):
    """A set of points as a geometry: the smallest subclass the base needs."""

    RGJType = "MultiPoint"

    def repulsion_vector(self, x, min_dist_select=True, **kwargs):
        x = np.atleast_2d(np.asarray(x, dtype=np.float64))
        metric = self.get_dist_matrix(scaled=True, inverted=True)[:2, :2]
        return nearest_vertex_rows(self.coordinates, x, metric, bool(min_dist_select))


class MultiVertices(MultiRGJGeometry):
    RGJType = "MultiPoint"
    repulsion_vector = Vertices.repulsion_vector


class Scripted(RGJGeometry):
    """Returns the vectors it is given and records its calls."""

    def __init__(self, vectors, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.vectors = vectors
        self.calls = []

    def repulsion_vector(self, x, min_dist_select=True):
        self.calls.append((np.array(x), min_dist_select))
        return self.vectors


def rotation(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s], [s, c]])


def anisotropic():
    q = rotation(0.7)
    return q @ np.diag([4.0, 0.25]) @ q.T


def three_by_three():
    a = np.array([[1.0, 0.3, -0.2], [0.1, 2.0, 0.4], [0.5, -0.3, 1.5]])
    return a @ a.T + 0.5 * np.eye(3)


REPULSIONS = {
    "identity": None,
    "isotropic": 2.5 * np.eye(2),
    "anisotropic": anisotropic(),
    "three_by_three": three_by_three(),
}


@pytest.fixture(params=list(REPULSIONS))
def repulsion(request):
    return REPULSIONS[request.param]


@pytest.fixture(params=[Vertices, MultiVertices], ids=["single", "multi"])
def cls(request):
    return request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def metric_of(repulsion):
    r = np.eye(2) if repulsion is None else repulsion
    return np.linalg.inv(r)[:2, :2]


def random_case(rng, cls, repulsion, vertices=5, points=40):
    coords = rng.uniform(-5, 5, size=(vertices, 2))
    x = rng.uniform(-8, 8, size=(points, 2))
    return cls(coords, repulsion), coords, x


# ---------------------------------------------------------------- construction


def test_fields_after_init(repulsion):
    coords = [[1, 2], [-3, 5], [4, -1]]
    g = Vertices(coords, repulsion, extra="ignored", type="MultiPoint")
    r = np.eye(2) if repulsion is None else repulsion
    assert g.coordinates.dtype == np.float64
    np.testing.assert_array_equal(g.coordinates, coords)
    np.testing.assert_array_equal(g.bbox, [[-3, -1], [4, 5]])
    assert g.repulsion.dtype == np.float64
    np.testing.assert_array_equal(g.repulsion, r)
    np.testing.assert_allclose(g.inv_repulsion, np.linalg.inv(r), rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(g.eye_repulsion, np.eye(len(r)))
    np.testing.assert_allclose(g.grad_matrix, np.linalg.inv(r) + np.linalg.inv(r).T, rtol=1e-12, atol=1e-14)
    assert g.properties == {}


def test_optional_dim_gives_identity_of_that_size():
    g = Vertices([[0, 0]], optional_dim=3)
    for name in ("repulsion", "inv_repulsion", "eye_repulsion"):
        np.testing.assert_array_equal(getattr(g, name), np.eye(3))
    np.testing.assert_array_equal(g.grad_matrix, 2 * np.eye(3))


def test_init_copies_inputs_and_keeps_properties_object():
    coords = np.array([[0.0, 0.0], [1.0, 1.0]])
    rep = np.eye(2)
    props = {"name": "a"}
    g = Vertices(coords, rep, props)
    coords[0, 0] = 9.0
    rep[0, 0] = 9.0
    assert g.coordinates[0, 0] == 0.0 and g.repulsion[0, 0] == 1.0
    assert g.properties is props
    assert Vertices([[0, 0]]).properties is not Vertices([[0, 0]]).properties


def test_keywords_only_as_the_field_calls_a_class():
    g = Vertices(properties=None, coordinates=[[0, 0], [2, 2]], repulsion=[[2, 0], [0, 2]], name="x")
    np.testing.assert_array_equal(g.bbox, [[0, 0], [2, 2]])
    np.testing.assert_array_equal(g.repulsion, 2 * np.eye(2))


def test_set_coordinates_replaces_coordinates_and_bbox_only():
    g = Vertices([[0, 0]], anisotropic(), {"k": 1})
    before = {name: getattr(g, name) for name in FIELDS}
    assert g.set_coordinates(new_coords=[[5, 1], [2, 7], [3, 3]]) is None
    np.testing.assert_array_equal(g.coordinates, [[5, 1], [2, 7], [3, 3]])
    np.testing.assert_array_equal(g.bbox, [[2, 1], [5, 7]])
    for name in ("repulsion", "inv_repulsion", "eye_repulsion", "grad_matrix", "properties"):
        assert getattr(g, name) is before[name]


def test_set_repulsion_replaces_the_four_matrices():
    g = Vertices([[0, 0], [1, 1]])
    coords, bbox = g.coordinates, g.bbox
    r = three_by_three()
    assert g.set_repulsion(r) is None
    np.testing.assert_array_equal(g.repulsion, r)
    np.testing.assert_allclose(g.inv_repulsion @ r, np.eye(3), atol=1e-12)
    np.testing.assert_array_equal(g.eye_repulsion, np.eye(3))
    np.testing.assert_allclose(g.grad_matrix, 2 * np.linalg.inv(r), rtol=1e-12)
    assert g.coordinates is coords and g.bbox is bbox


# ---------------------------------------------------------------- validation

BAD_COORDINATES = [
    ("text", [["a", "b"]], "numbers"),
    ("complex", [[1 + 1j, 2]], "numbers"),
    ("none", None, "numbers"),
    ("objects", [[object(), 1.0]], "numbers"),
    ("ragged", [[1, 2], [3]], "array of numbers"),
    ("three columns", [[1, 2, 3]], "rows of two"),
    ("flat pair", [1, 2], "rows of two"),
    ("scalar", 5.0, "rows of two"),
    ("three dims", np.zeros((2, 2, 2)), "rows of two"),
    ("nan", [[0, 0], [np.nan, 1]], "finite"),
    ("infinite", [[np.inf, 0]], "finite"),
    ("empty list", [], "no vertex"),
    ("no rows", np.zeros((0, 2)), "no vertex"),
]

BAD_REPULSIONS = [
    ("not square", [[1, 0, 0], [0, 1, 0]], "square"),
    ("one by one", [[1.0]], "square"),
    ("vector", [1.0, 1.0], "square"),
    ("not symmetric", [[1, 0.5], [0, 1]], "symmetric"),
    ("indefinite", [[1, 0], [0, -1]], "positive definite"),
    ("singular", [[1, 1], [1, 1]], "positive definite"),
    ("zero", np.zeros((2, 2)), "positive definite"),
    ("numerically singular", [[1, 1], [1, np.nextafter(1.0, 2.0)]], "positive definite"),
    ("nan", [[np.nan, 0], [0, 1]], "finite"),
    ("text", [["a", "b"], ["c", "d"]], "numbers"),
]


@pytest.mark.parametrize("coords, match", [c[1:] for c in BAD_COORDINATES], ids=[c[0] for c in BAD_COORDINATES])
def test_bad_coordinates_raise_and_change_nothing(coords, match):
    g = Vertices([[0, 0], [1, 2]], anisotropic(), {"p": 1})
    before = {name: getattr(g, name) for name in FIELDS}
    with pytest.raises(ValueError, match=match):
        g.set_coordinates(coords)
    with pytest.raises(ValueError, match=match):
        g.__init__(coords, None, None)
    with pytest.raises(ValueError, match=match):
        Vertices(coords)
    for name in FIELDS:
        assert getattr(g, name) is before[name]


@pytest.mark.parametrize("rep, match", [c[1:] for c in BAD_REPULSIONS], ids=[c[0] for c in BAD_REPULSIONS])
def test_bad_repulsion_raises_and_changes_nothing(rep, match):
    g = Vertices([[0, 0], [1, 2]], anisotropic(), {"p": 1})
    before = {name: getattr(g, name) for name in FIELDS}
    with pytest.raises(ValueError, match=match):
        g.set_repulsion(rep)
    with pytest.raises(ValueError, match=match):
        g.__init__([[5, 5]], rep, None)
    for name in FIELDS:
        assert getattr(g, name) is before[name]


def test_nearly_symmetric_repulsion_is_accepted():
    q = rotation(0.3)
    r = q @ np.diag([3.0, 0.5]) @ q.T  # symmetric up to rounding
    r[0, 1] += 1e-15
    Vertices([[0, 0]], r)


@pytest.mark.parametrize("dim, error", [(1, ValueError), (0, ValueError), (2.5, TypeError), ("2", TypeError)])
def test_bad_optional_dim(dim, error):
    with pytest.raises(error):
        Vertices([[0, 0]], optional_dim=dim)


@pytest.mark.parametrize(
    "call",
    [
        lambda g: Vertices(),
        lambda g: Vertices([[0, 0]], None, None, 2, 5),
        lambda g: Vertices([[0, 0]], coordinates=[[1, 1]]),
        lambda g: g.set_coordinates(),
        lambda g: g.set_coordinates([[0, 0]], [[1, 1]]),
        lambda g: g.set_coordinates(coords=[[0, 0]]),
        lambda g: g.set_repulsion(),
        lambda g: g.get_dist_matrix(True, True, True),
        lambda g: g.squared_dist(),
        lambda g: g.squared_dist([0, 0], bogus=1),
        lambda g: g.eval([0, 0], 1),
        lambda g: g.gradient(x=[0, 0], y=1),
        lambda g: g.contact_point([0, 0], True, True),
        lambda g: g.in_bbox(),
        lambda g: g.toRGeoJSON(1),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call(Vertices([[0, 0]]))


# ---------------------------------------------------------------- risk model


def test_get_dist_matrix_returns_the_stored_matrices(repulsion):
    g = Vertices([[0, 0]], repulsion)
    assert g.get_dist_matrix() is g.inv_repulsion
    assert g.get_dist_matrix(scaled=True, inverted=True) is g.inv_repulsion
    assert g.get_dist_matrix(True, False) is g.repulsion
    assert g.get_dist_matrix(scaled=False) is g.eye_repulsion
    assert g.get_dist_matrix(scaled=0, inverted=0) is g.eye_repulsion


def test_eval_and_squared_dist_against_numpy(rng, cls, repulsion):
    g, coords, x = random_case(rng, cls, repulsion)
    r = np.eye(2) if repulsion is None else repulsion
    metric = metric_of(repulsion)
    d = nearest_vertex_rows(coords, x, metric, True)
    q = np.einsum("mi,ij,mj->m", d, metric, d)
    np.testing.assert_allclose(g.eval(x), np.exp(-q), rtol=1e-12, atol=1e-300)
    assert np.all((g.eval(x) > 0) & (g.eval(x) <= 1))
    for scaled, inverted, matrix in [
        (True, True, np.linalg.inv(r)),
        (True, False, r),
        (False, True, np.eye(len(r))),
        (False, False, np.eye(len(r))),
    ]:
        expected = np.einsum("mi,ij,mj->m", d, matrix[:2, :2], d)
        got = g.squared_dist(x, scaled=scaled, inverted=inverted)
        assert got.shape == (len(x),)
        np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_eval_is_one_on_the_geometry(cls, repulsion):
    g = cls([[1, 2], [3, -4]], repulsion)
    np.testing.assert_array_equal(g.eval(np.array([[1.0, 2.0], [3.0, -4.0]])), [1.0, 1.0])


@pytest.mark.parametrize("select", [True, False])
def test_contact_point_against_numpy(rng, cls, repulsion, select):
    g, coords, x = random_case(rng, cls, repulsion)
    d = nearest_vertex_rows(coords, x, metric_of(repulsion), select)
    expected = np.tile(x, (len(d) // len(x), 1)) - d
    got = g.contact_point(x, min_dist_select=select)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    if select:  # the contact points of a vertex set are its vertices
        assert all(any(np.allclose(p, c) for c in coords) for p in got)
    else:  # block i is vertex i repeated for every point
        np.testing.assert_allclose(got, np.repeat(coords, len(x), axis=0), atol=1e-12)


@pytest.mark.parametrize("select", [True, False])
def test_gradient_against_numpy(rng, cls, repulsion, select):
    g, coords, x = random_case(rng, cls, repulsion)
    metric = metric_of(repulsion)
    grad = np.linalg.inv(np.eye(2) if repulsion is None else repulsion)
    grad = (grad + grad.T)[:2, :2]
    d = nearest_vertex_rows(coords, x, metric, select).reshape(-1, len(x), 2)
    q = np.einsum("kmi,ij,kmj->km", d, metric, d)
    expected = np.sum(-np.exp(-q)[..., None] * np.einsum("ij,kmj->kmi", grad, d), axis=0)
    got = g.gradient(x, min_dist_select=select)
    assert got.shape == (len(x), 2)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-300)


def test_gradient_matches_finite_differences(rng, cls, repulsion):
    g, coords, x = random_case(rng, cls, repulsion, points=30)
    x = x / 3.0  # near the vertices, where the risk is not negligible
    h = 1e-6
    numeric = np.empty_like(x)
    for axis in range(2):
        step = np.zeros(2)
        step[axis] = h
        numeric[:, axis] = (g.eval(x + step) - g.eval(x - step)) / (2 * h)
    np.testing.assert_allclose(g.gradient(x), numeric, rtol=1e-5, atol=1e-8)


def test_single_pair_and_integer_points_are_one_row(cls):
    g = cls([[0, 0], [4, 0]], anisotropic())
    np.testing.assert_allclose(g.eval([1, 1]), g.eval(np.array([[1.0, 1.0]])))
    assert g.squared_dist((1, 1)).shape == (1,)
    assert g.gradient([1, 1]).shape == (1, 2)
    assert g.contact_point([1, 1], False).shape == (2, 2)


def test_empty_point_array():
    g = Vertices([[0, 0], [1, 1]])
    empty = np.zeros((0, 2))
    assert g.eval(empty).shape == (0,)
    assert g.squared_dist(empty).shape == (0,)
    assert g.gradient(empty, min_dist_select=False).shape == (0, 2)
    assert g.contact_point(empty, min_dist_select=False).shape == (0, 2)


def test_repulsion_vector_is_reached_on_the_instance():
    d = np.array([[1.0, 0.0], [0.0, 2.0]])
    g = Scripted(d, [[0, 0]], 2 * np.eye(2))
    x = np.array([[3, 4], [5, 6]])
    np.testing.assert_allclose(g.eval(x), np.exp(-np.array([0.5, 2.0])))
    np.testing.assert_allclose(g.contact_point(x), x - d)
    g.gradient(x, min_dist_select=False)
    assert g.calls[0][1] is True and g.calls[-1][1] is False
    # the points arrive as a float64 (m, 2) array
    assert g.calls[0][0].dtype == np.float64 and g.calls[0][0].shape == (2, 2)


def test_overridden_get_dist_matrix_is_used():
    class Doubled(Scripted):
        def get_dist_matrix(self, scaled=True, inverted=True):
            self.asked = (scaled, inverted)
            return 2 * np.eye(2)

    g = Doubled(np.array([[1.0, 1.0]]), [[0, 0]])
    assert g.squared_dist([0, 0], scaled=False, inverted=True) == 4.0
    assert g.asked == (False, True)
    np.testing.assert_allclose(g.eval([0, 0]), np.exp(-4.0))
    assert g.asked == (True, True)


def test_method_shadowed_on_the_instance_is_used():
    g = Scripted(np.array([[1.0, 0.0]]), [[0, 0]])
    g.get_dist_matrix = lambda scaled=True, inverted=True: 3 * np.eye(2)
    assert g.squared_dist([0, 0]) == 3.0


def test_gradient_reads_grad_matrix_field():
    g = Scripted(np.array([[1.0, 0.0]]), [[0, 0]])
    g.grad_matrix = np.array([[0.0, 1.0], [1.0, 0.0]])
    np.testing.assert_allclose(g.gradient([0, 0]), [[0.0, -np.exp(-1.0)]])


@pytest.mark.parametrize(
    "vectors, call, match",
    [
        (np.zeros((3, 2)), lambda g, x: g.eval(x), "3 rows for 2 points"),
        (np.zeros((3, 2)), lambda g, x: g.squared_dist(x), "3 rows for 2 points"),
        (np.zeros((3, 2)), lambda g, x: g.gradient(x, min_dist_select=False), "multiple"),
        (np.zeros((3, 2)), lambda g, x: g.contact_point(x, min_dist_select=False), "multiple"),
        (np.zeros(5), lambda g, x: g.eval(x), "rows of two"),
        (None, lambda g, x: g.eval(x), "rows of two"),
    ],
)
def test_bad_repulsion_vector_results(vectors, call, match):
    g = Scripted(vectors, [[0, 0]])
    with pytest.raises((ValueError, TypeError), match=match):
        call(g, np.zeros((2, 2)))


@pytest.mark.parametrize("points", [np.zeros((2, 3)), [[1, 2, 3]], "ab", np.zeros((2, 2, 2))])
def test_bad_points(points):
    g = Vertices([[0, 0]])
    for method in (g.eval, g.squared_dist, g.gradient, g.contact_point):
        with pytest.raises(ValueError):
            method(points)


def test_base_leaves_repulsion_vector_to_subclasses():
    for cls in (RGJGeometry, MultiRGJGeometry):
        g = cls([[0, 0], [1, 1]])
        with pytest.raises(NotImplementedError, match="repulsion_vector"):
            g.repulsion_vector([[0, 0]], min_dist_select=False, extra=1)
        for method in (g.eval, g.squared_dist, g.gradient, g.contact_point):
            with pytest.raises(NotImplementedError):
                method([[0, 0]])


def test_uninitialised_instance_raises_instead_of_crashing():
    g = Scripted.__new__(Scripted, "anything", key=1)
    g.vectors = np.zeros((1, 2))
    g.calls = []
    for name in FIELDS:
        assert getattr(g, name) is None
    for call in (g.eval, g.squared_dist, g.gradient):
        with pytest.raises(ValueError, match="None"):
            call([[0, 0]])
    np.testing.assert_array_equal(g.contact_point([[1, 1]]), [[1, 1]])
    with pytest.raises(ValueError, match="bbox"):
        g.in_bbox(np.array([0, 0]))


@pytest.mark.parametrize(
    "field, value, call",
    [
        ("inv_repulsion", "text", lambda g: g.eval([[0, 0]])),
        ("inv_repulsion", np.eye(1), lambda g: g.eval([[0, 0]])),
        ("inv_repulsion", [1.0, 2.0], lambda g: g.squared_dist([[0, 0]])),
        ("grad_matrix", np.zeros(3), lambda g: g.gradient([[0, 0]])),
        ("bbox", [[0, 0], [1, 1], [2, 2]], lambda g: g.in_bbox([0, 0])),
        ("bbox", "x", lambda g: g.in_bbox([0, 0])),
    ],
)
def test_assigned_garbage_gives_clear_errors(field, value, call):
    g = Vertices([[0, 0]])
    setattr(g, field, value)
    with pytest.raises((ValueError, TypeError)):
        call(g)


# ---------------------------------------------------------------- bounding boxes

TWO_BOXES = np.array([[0, 0], [1, 1], [5, 5], [6, 7]], dtype=float)


@pytest.mark.parametrize(
    "point, inside",
    [
        ([0.5, 0.5], True),
        ([5.5, 6.0], True),
        ([6, 7], True),  # corner of the second box
        ([0, 0.5], True),  # edge of the first box
        ([3, 3], False),  # between the boxes, inside their union's box
        ([0.5, 6], False),
        ([-1e-12, 0.5], False),
        ([np.nan, 0.5], False),
        ([[5, 5]], True),  # one row is one point
    ],
)
def test_in_bbox_with_several_boxes(point, inside):
    g = MultiVertices([[0, 0]])
    g.bbox = TWO_BOXES
    result = g.in_bbox(np.array(point))
    assert result is inside


def test_in_bbox_follows_set_coordinates():
    g = Vertices([[0, 0], [2, 1]])
    assert g.in_bbox(np.array([2, 1])) is True
    g.set_coordinates([[10, 10], [11, 12]])
    assert g.in_bbox(np.array([2, 1])) is False
    assert g.in_bbox([10.5, 12]) is True


@pytest.mark.parametrize("point", [[1, 2, 3], [1], [], "ab", [[1, 2], [3, 4]]])
def test_in_bbox_bad_point(point):
    with pytest.raises(ValueError):
        Vertices([[0, 0]]).in_bbox(point)


# ---------------------------------------------------------------- attributes and classes


@pytest.mark.parametrize("name", FIELDS)
def test_fields_are_read_write_attributes(name):
    g = Vertices([[0, 0]])
    marker = object()
    setattr(g, name, marker)
    assert getattr(g, name) is marker
    delattr(g, name)
    assert getattr(g, name) is None


def test_classes():
    assert issubclass(MultiRGJGeometry, RGJGeometry)
    assert MultiRGJGeometry.__basicsize__ == RGJGeometry.__basicsize__
    assert RGJGeometry.RGJType is None and MultiRGJGeometry.RGJType is None
    assert base.RGJGeometry is RGJGeometry and isinstance(_RGJ_TYPES, dict)
    g = RGJGeometry.__new__(RGJGeometry, 1, 2, three=3)
    assert all(getattr(g, name) is None for name in FIELDS)
    assert not hasattr(g, "__dict__")


def test_python_subclass_has_a_dict_and_its_own_fields():
    g = MultiVertices([[0, 0]], None, {"a": 1})
    g.note = "kept"
    assert g.__dict__ == {"note": "kept"}
    assert isinstance(g, RGJGeometry)


def test_cycles_are_collected():
    g = Vertices([[0, 0]])
    g.properties = {"self": g}
    g.bbox = [g]
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- GeoJSON


def test_toRGeoJSON_round_trip(repulsion):
    props = {"name": "rocks"}
    g = Vertices([[0, 1], [2.5, 3]], repulsion, props)
    feature = g.toRGeoJSON()
    assert list(feature) == ["type", "geometry", "properties", "repulsion"]
    assert feature["type"] == "Feature"
    assert feature["geometry"] == {"type": "MultiPoint", "coordinates": [[0.0, 1.0], [2.5, 3.0]]}
    assert feature["properties"] is props
    assert isinstance(feature["repulsion"], list)
    back = Vertices(**feature["geometry"], repulsion=feature["repulsion"], properties=feature["properties"])
    for name in ("coordinates", "repulsion", "inv_repulsion", "bbox"):
        np.testing.assert_array_equal(getattr(back, name), getattr(g, name))


def test_toRGeoJSON_nests_lists_of_arrays_and_uses_the_class_type():
    g = RGJGeometry([[0, 0]])
    g.coordinates = [np.array([[0.0, 1.0]]), (np.array([[2.0, 3.0], [4.0, 5.0]]),)]
    feature = g.toRGeoJSON()
    assert feature["geometry"] == {"type": None, "coordinates": [[[0.0, 1.0]], [[[2.0, 3.0], [4.0, 5.0]]]]}


def test_toRGeoJSON_of_a_list_holding_itself_raises():
    g = RGJGeometry([[0, 0]])
    loop = []
    loop.append(loop)
    g.coordinates = loop
    with pytest.raises(RecursionError):
        g.toRGeoJSON()


# ---------------------------------------------------------------- pickling


@pytest.mark.parametrize("cls", [RGJGeometry, MultiRGJGeometry, Vertices, MultiVertices])
def test_pickle_round_trip(cls):
    g = cls([[0, 1], [2, 5]], anisotropic(), {"name": "a"})
    if cls in (Vertices, MultiVertices):
        g.note = [1, 2]
    back = pickle.loads(pickle.dumps(g))
    assert type(back) is cls
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(back, name), getattr(g, name))
    assert getattr(back, "__dict__", None) == getattr(g, "__dict__", None)
    if cls is Vertices:
        x = np.array([[1.0, 1.0], [3.0, 4.0]])
        np.testing.assert_array_equal(back.eval(x), g.eval(x))


@pytest.mark.parametrize("state", [None, (), (1,) * 7, (None,) * 7 + ("not a dict",)])
def test_setstate_rejects_bad_states(state):
    g = Vertices([[0, 0]])
    with pytest.raises(TypeError):
        g.__setstate__(state)
    np.testing.assert_array_equal(g.coordinates, [[0, 0]])


def test_setstate_with_a_dict_needs_an_instance_dict():
    with pytest.raises(AttributeError):
        RGJGeometry([[0, 0]]).__setstate__((None,) * 7 + ({"a": 1},))


# ---------------------------------------------------------------- native entry points


class CApi(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("rgj_type", ctypes.py_object),
        ("multi_rgj_type", ctypes.py_object),
        ("is_own", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)),
        ("eval", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)),
        (
            "squared_dist",
            ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int),
        ),
        ("gradient", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("contact_point", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("in_bbox", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object)),
        ("get_dist_matrix", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int)),
    ]


@pytest.fixture
def capi():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return CApi.from_address(get(base._C_API, b"vesk.field.geometry.base._C_API"))


EVAL, SQUARED_DIST, GRADIENT, CONTACT_POINT, IN_BBOX, GET_DIST_MATRIX = range(6)


def test_capsule_functions_answer_as_the_methods(rng, capi):
    assert capi.version == 1
    assert capi.rgj_type is RGJGeometry and capi.multi_rgj_type is MultiRGJGeometry
    g, _, x = random_case(rng, MultiVertices, anisotropic())
    for method in range(6):
        assert capi.is_own(g, method) == 1
    np.testing.assert_array_equal(capi.eval(g, x), g.eval(x))
    np.testing.assert_array_equal(capi.squared_dist(g, x, 1, 0), g.squared_dist(x, True, False))
    np.testing.assert_array_equal(capi.gradient(g, x, 0), g.gradient(x, False))
    np.testing.assert_array_equal(capi.contact_point(g, x, 1), g.contact_point(x))
    assert capi.in_bbox(g, x[0]) == int(g.in_bbox(x[0]))
    assert capi.get_dist_matrix(g, 0, 1) is g.eye_repulsion


class SlottedVertices(Vertices):
    __slots__ = ()


class SlottedEval(SlottedVertices):
    __slots__ = ()

    def eval(self, x):
        return 0.5


class HookedVertices(SlottedVertices):
    __slots__ = ()

    def __getattribute__(self, name):
        if name == "gradient":
            return lambda x, min_dist_select=True: None
        return super().__getattribute__(name)


class DictEval(Vertices):
    def eval(self, x):
        return 0.5


@pytest.mark.parametrize(
    "make, own",
    [
        (lambda: RGJGeometry([[0, 0]]), {EVAL: 1, GRADIENT: 1}),
        (lambda: SlottedVertices([[0, 0]]), {EVAL: 1, GRADIENT: 1}),
        (lambda: SlottedEval([[0, 0]]), {EVAL: 0, GRADIENT: 1}),
        (lambda: HookedVertices([[0, 0]]), {EVAL: 1, GRADIENT: 0}),
        (lambda: DictEval([[0, 0]]), {EVAL: 0, GRADIENT: 1}),
        (lambda: object(), {EVAL: 0, GRADIENT: 0}),
    ],
    ids=["base", "slotted", "slotted override", "attribute hook", "dict override", "not an RGJ"],
)
def test_capsule_is_own_sees_overrides(capi, make, own):
    g = make()
    for method, expected in own.items():
        assert capi.is_own(g, method) == expected


def test_capsule_is_own_sees_instance_attributes_and_bad_input(capi):
    h = Vertices([[0, 0]])
    assert capi.is_own(h, GRADIENT) == 1
    h.gradient = lambda x, min_dist_select=True: None
    assert capi.is_own(h, GRADIENT) == 0
    with pytest.raises(ValueError):
        capi.is_own(h, 99)
    with pytest.raises(NotImplementedError):
        capi.eval(RGJGeometry([[0, 0]]), np.zeros((1, 2)))
