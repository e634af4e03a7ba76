import pickle

import numpy as np
import pytest

from segment_reference import random_spd, vertex_vectors
from vesk.field.geometry import _RGJ_TYPES, MultiRGJGeometry, RGJGeometry
from vesk.field.geometry import point as point_module
from vesk.field.geometry.point import MultiPointRGJ, PointRGJ

shapely_geometry = pytest.importorskip("shapely.geometry")


def make(kind, rng, repulsion=None):
    if kind == "point":
        return PointRGJ(rng.uniform(-5, 5, 2), repulsion=repulsion)
    return MultiPointRGJ(rng.uniform(-5, 5, (int(rng.integers(1, 7)), 2)), repulsion=repulsion)


def vertices_of(rgj):
    return np.asarray(rgj.coordinates, dtype=float).reshape(-1, 2)


def test_classes_and_registry():
    assert issubclass(PointRGJ, MultiRGJGeometry) and issubclass(PointRGJ, RGJGeometry)
    assert issubclass(MultiPointRGJ, PointRGJ)
    assert (PointRGJ.RGJType, MultiPointRGJ.RGJType) == ("Point", "MultiPoint")
    assert _RGJ_TYPES["Point"] is PointRGJ and _RGJ_TYPES["MultiPoint"] is MultiPointRGJ


@pytest.mark.parametrize("kind", ["point", "multipoint"])
@pytest.mark.parametrize("seed", range(4))
def test_queries_match_brute_force(kind, seed):
    rng = np.random.default_rng(seed)
    repulsion = random_spd(rng) * rng.uniform(0.5, 4.0)
    rgj = make(kind, rng, repulsion)
    M = np.linalg.inv(repulsion)
    x = rng.uniform(-8, 8, (300, 2))
    x[:3] = vertices_of(rgj)[0]  # on a vertex
    d = vertex_vectors(x, vertices_of(rgj), M)
    D = np.einsum("mi,ij,mj->m", d, M, d)
    np.testing.assert_allclose(rgj.repulsion_vector(x), d, atol=1e-12)
    np.testing.assert_allclose(rgj.squared_dist(x), D, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(rgj.squared_dist(x, scaled=False), (d * d).sum(1), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(rgj.eval(x), np.exp(-D), rtol=1e-12)
    np.testing.assert_allclose(rgj.contact_point(x), x - d, atol=1e-12)
    grad = -np.exp(-D)[:, None] * (d @ (M + M.T).T)
    np.testing.assert_allclose(rgj.gradient(x), grad, atol=1e-12)
    np.testing.assert_array_equal(rgj.eval(x[:3]), 1.0)


def test_every_vertex_mode_is_vertex_major_and_euclidean():
    rgj = MultiPointRGJ([[0, 0], [4, 1]], repulsion=[[9, 0], [0, 1]])
    x = np.array([[1.0, 1.0], [2.0, -1.0], [5.0, 5.0]])
    want = np.concatenate([x - [0, 0], x - [4, 1]])
    np.testing.assert_array_equal(rgj.repulsion_vector(x, min_dist_select=False), want)
    np.testing.assert_array_equal(rgj.contact_point(x, min_dist_select=False), np.repeat([[0, 0], [4, 1]], 3, axis=0))
    # a flat pair is one row; extra keywords are ignored; the metric picks (4, 1)
    np.testing.assert_array_equal(rgj.repulsion_vector([1, 1], scaled=False), [[-3.0, 0.0]])


def test_model_arrays():
    rgj = MultiPointRGJ(np.array([[1, 2], [3, -4]], dtype=np.int32))
    np.testing.assert_array_equal(rgj._p1, [[1, 2], [3, -4]])
    np.testing.assert_array_equal(rgj._v, np.zeros((2, 2)))
    np.testing.assert_array_equal(rgj._v_dot_v, [1.0, 1.0])
    for name in ("coordinates", "_p1", "_v", "_v_dot_v", "bbox"):
        got = getattr(rgj, name)
        assert got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_array_equal(rgj.bbox, [[1, -4], [3, 2]])
    np.testing.assert_array_equal(rgj.get_center_point(), [2.0, -1.0])
    p = PointRGJ([[7, 8]])  # one row is taken as the position
    assert p.coordinates.shape == (2,)
    np.testing.assert_array_equal(p.bbox, [[7, 8], [7, 8]])
    np.testing.assert_array_equal(p.get_center_point(), [7, 8])


@pytest.mark.parametrize("cls, coordinates, message", [
    (PointRGJ, [1.0, float("nan")], "finite"),
    (PointRGJ, [1.0, 2.0, 3.0], "one position"),
    (PointRGJ, [[1, 2], [3, 4]], "one position"),
    (PointRGJ, ["a", "b"], "numbers"),
    (PointRGJ, None, "not None"),
    (MultiPointRGJ, [[0, 0], [float("inf"), 1]], "finite"),
    (MultiPointRGJ, [], "no vertex"),
    (MultiPointRGJ, [1.0, 2.0], "rows of two"),
    (MultiPointRGJ, [[0, 0], [1]], "numbers"),
])
def test_unusable_coordinates(cls, coordinates, message):
    with pytest.raises(ValueError, match=message):
        cls(coordinates)
    rgj = cls([0.0, 0.0] if cls is PointRGJ else [[0.0, 0.0]])
    with pytest.raises(ValueError, match=message):
        rgj.set_coordinates(coordinates)
    np.testing.assert_array_equal(rgj._p1, [[0.0, 0.0]])  # unchanged


@pytest.mark.parametrize("repulsion, message", [
    ([[1, 2], [2, 1]], "positive definite"),
    ([[1, 0, 0], [0, 1, 0]], "square"),
    ([[1, 0.5], [0, 1]], "symmetric"),
])
def test_unusable_repulsion_changes_nothing(repulsion, message):
    with pytest.raises(ValueError, match=message):
        PointRGJ([0, 0], repulsion=repulsion)
    obj = PointRGJ.__new__(PointRGJ)
    with pytest.raises(ValueError):
        obj.__init__([0, 0], repulsion=repulsion)
    assert obj.coordinates is None and obj._p1 is None


def test_set_coordinates_keeps_repulsion():
    rgj = MultiPointRGJ([[0, 0]], repulsion=[[2, 0], [0, 3]], properties={"k": 1})
    rgj.set_coordinates([[1, 1], [2, 5], [0, 4]])
    np.testing.assert_array_equal(rgj._p1, [[1, 1], [2, 5], [0, 4]])
    np.testing.assert_array_equal(rgj.bbox, [[0, 1], [2, 5]])
    np.testing.assert_array_equal(rgj.repulsion, [[2, 0], [0, 3]])
    assert rgj.properties == {"k": 1}


def test_replaced_globals_and_overrides_are_used(monkeypatch):
    rng = np.random.default_rng(5)
    rgj = MultiPointRGJ(rng.uniform(-3, 3, (5, 2)), repulsion=random_spd(rng))
    x = rng.uniform(-4, 4, (50, 2))
    fast = rgj.repulsion_vector(x)
    calls = []
    kernel = point_module.kernels.segment_repulsion_vectors

    class Kernels:
        @staticmethod
        def segment_repulsion_vectors(*args):
            calls.append(args)
            return kernel(*args)

    monkeypatch.setattr(point_module, "kernels", Kernels)
    np.testing.assert_array_equal(rgj.repulsion_vector(x), fast)
    assert len(calls) == 1 and calls[0][1] is rgj._p1
    monkeypatch.undo()

    class Euclid(MultiPointRGJ):
        def get_dist_matrix(self, scaled=True, inverted=True):
            return np.eye(2)

    plain = Euclid(rgj.coordinates, repulsion=rgj.repulsion)
    np.testing.assert_allclose(plain.repulsion_vector(x), vertex_vectors(x, rgj.coordinates), atol=1e-12)


class Tagged(MultiPointRGJ):
    pass


@pytest.mark.parametrize("make_rgj", [
    lambda: PointRGJ([1.5, -2], repulsion=[[3, 1], [1, 2]], properties={"name": "mast"}),
    lambda: MultiPointRGJ([[0, 0], [2, 1], [-1, 4]], properties={"n": [1, 2]}),
    lambda: Tagged([[0, 0], [3, 3]]),
])
def test_pickle_round_trip(make_rgj):
    rgj = make_rgj()
    if isinstance(rgj, Tagged):
        rgj.note = "kept"
    back = pickle.loads(pickle.dumps(rgj))
    assert type(back) is type(rgj)
    for name in ("coordinates", "_p1", "_v", "_v_dot_v", "bbox", "repulsion", "inv_repulsion",
                 "eye_repulsion", "grad_matrix"):
        np.testing.assert_array_equal(getattr(back, name), getattr(rgj, name))
    assert back.properties == rgj.properties
    assert getattr(back, "note", None) == getattr(rgj, "note", None)
    x = np.random.default_rng(1).uniform(-5, 5, (20, 2))
    np.testing.assert_array_equal(back.eval(x), rgj.eval(x))


def test_pickle_refuses_another_layout():
    rgj = PointRGJ([0, 0])
    reconstructor, (cls, checksum, _), state = rgj.__reduce__()
    with pytest.raises(pickle.PickleError, match="Incompatible checksums"):
        reconstructor(cls, checksum + 1, state)
    with pytest.raises(TypeError):
        reconstructor(RGJGeometry, checksum, state)
    with pytest.raises(TypeError):
        PointRGJ.__new__(PointRGJ).__setstate__(state[:-1])


@pytest.mark.parametrize("make_rgj", [
    lambda: PointRGJ([1.5, -2], repulsion=[[3, 1], [1, 2]], properties={"name": "mast"}),
    lambda: MultiPointRGJ([[0, 0], [2, 1], [-1, 4]]),
])
def test_geojson_round_trip(make_rgj):
    rgj = make_rgj()
    feature = rgj.toRGeoJSON()
    assert feature["geometry"]["type"] == rgj.RGJType and feature["properties"] == rgj.properties
    geometry = shapely_geometry.shape(feature["geometry"])
    assert geometry.geom_type == rgj.RGJType
    np.testing.assert_array_equal(shapely_geometry.mapping(geometry)["coordinates"],
                                  np.asarray(rgj.coordinates))
    back = _RGJ_TYPES[feature["geometry"]["type"]](feature["geometry"]["coordinates"],
                                                   repulsion=feature["repulsion"],
                                                   properties=feature["properties"])
    np.testing.assert_array_equal(back.coordinates, rgj.coordinates)
    np.testing.assert_array_equal(back.repulsion, rgj.repulsion)
