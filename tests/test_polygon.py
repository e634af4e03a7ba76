import pickle

import numpy as np
import pytest

import polygon_reference as ref
from segment_reference import random_spd
from vesk.field import kernels
from vesk.field.geometry import _RGJ_TYPES, MultiRGJGeometry, RGJGeometry
from vesk.field.geometry import polygon as polygon_module
from vesk.field.geometry.polygon import MultiPolygonRGJ, PolygonRGJ

shapely = pytest.importorskip("shapely")
from shapely import geometry as shapely_geometry  # noqa: E402

SQUARE_WITH_HOLE = [[[0, 0], [10, 0], [10, 10], [0, 10]], [[2, 2], [2, 4], [4, 4], [4, 2], [2, 2]]]


def random_polygon(rng, centre=(0.0, 0.0), holes=1, k=None):
    """A star-shaped outer ring and star-shaped holes well inside it."""
    k = k or int(rng.integers(3, 40))
    outer = ref.star(rng, centre, 6.0, 10.0, k)
    rings = [outer]
    for h in range(holes):
        angle = 2 * np.pi * h / max(holes, 1)
        c = np.asarray(centre) + (0.0 if holes == 1 else 3.0) * np.array([np.cos(angle), np.sin(angle)])
        rings.append(ref.star(rng, c, 0.5, 1.8, int(rng.integers(3, 12)))[::-1])
    return rings


def query_points(rng, polygons, count):
    """Inside, outside, in holes, near and on the boundary, on vertices."""
    vertices = np.vstack([r for rings in polygons for r in rings])
    lo, hi = vertices.min(0) - 4, vertices.max(0) + 4
    spread = rng.uniform(lo, hi, (count, 2))
    holes = [r for rings in polygons for r in rings[1:]]
    in_holes = np.vstack([h.mean(0) + rng.uniform(-0.3, 0.3, (10, 2)) for h in holes]) if holes else np.empty((0, 2))
    on = ref.boundary_points(polygons, rng, count // 4)
    near = on + rng.normal(0, 1e-3, on.shape)
    return np.vstack([spread, in_holes, on, near, vertices])


def test_classes_and_registry():
    assert issubclass(PolygonRGJ, MultiRGJGeometry) and issubclass(PolygonRGJ, RGJGeometry)
    assert issubclass(MultiPolygonRGJ, PolygonRGJ)
    assert (PolygonRGJ.RGJType, MultiPolygonRGJ.RGJType) == ("Polygon", "MultiPolygon")
    assert _RGJ_TYPES["Polygon"] is PolygonRGJ and _RGJ_TYPES["MultiPolygon"] is MultiPolygonRGJ


# ------------------------------------------------------------------ inside test


@pytest.mark.parametrize("seed", range(6))
def test_inside_matches_brute_force_and_shapely(seed):
    rng = np.random.default_rng(seed)
    # one polygon past the edge tile (256 edges), several with holes
    polygons = [random_polygon(rng, (0, 0), holes=3, k=600 if seed == 0 else None),
                random_polygon(rng, (25, 3), holes=1), random_polygon(rng, (5, 24), holes=0)]
    vertices = np.vstack([r for rings in polygons for r in rings])
    # rings closed by hand for the kernel: it takes vertices as they are
    closed = [[np.vstack([r, r[:1]]) for r in rings] for rings in polygons]
    flat = np.vstack([r for rings in closed for r in rings])
    ring_offsets = np.cumsum([0] + [len(r) for rings in closed for r in rings])
    polygon_offsets = np.cumsum([0] + [len(rings) for rings in closed])
    x = rng.uniform(vertices.min(0) - 2, vertices.max(0) + 2, (3000, 2))
    got = kernels.points_in_polygons(x, flat, ring_offsets, polygon_offsets)
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, ref.inside(x, polygons))
    shapes = shapely.MultiPolygon([shapely.Polygon(rings[0], rings[1:]) for rings in polygons])
    np.testing.assert_array_equal(got, shapely.contains_xy(shapes, x[:, 0], x[:, 1]))


def test_inside_rules():
    # A hole wound either way is a hole; two rings without polygon offsets
    # are one polygon, with them two; overlapping polygons stay inside.
    outer = [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]]
    inner = [[1, 1], [3, 1], [3, 3], [1, 3], [1, 1]]
    x = np.array([[2.0, 2.0], [0.5, 0.5], [5.0, 5.0], [2.0, 3.5]])
    for hole in (inner, inner[::-1]):
        vertices = np.array(outer + hole, dtype=float)
        np.testing.assert_array_equal(kernels.points_in_polygons(x, vertices, [0, 5, 10]),
                                      [False, True, False, True])
        np.testing.assert_array_equal(kernels.points_in_polygons(x, vertices, [0, 5, 10], [0, 1, 2]),
                                      [True, True, False, True])
    # a vertex at the ray's height is crossed once; NaN points are outside
    diamond = np.array([[0, -1], [1, 0], [0, 1], [-1, 0], [0, -1]], dtype=float)
    y = np.array([[-0.5, 0.0], [-2.0, 0.0], [2.0, 0.0], [np.nan, 0.0]])
    np.testing.assert_array_equal(kernels.points_in_polygons(y, diamond, [0, 5]), [True, False, False, False])
    assert kernels.points_in_polygons(np.empty((0, 2)), diamond, [0, 5]).shape == (0,)
    # rings of one vertex, or none, have no edge
    np.testing.assert_array_equal(kernels.points_in_polygons(y, diamond, [0, 0, 1, 5]), [True, False, False, False])


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros((2, 3)), np.zeros((5, 2)), [0, 5]), ValueError, r"'x' must have shape \(m, 2\)"),
    ((np.zeros((2, 2)), np.zeros(5), [0, 5]), ValueError, r"'vertices' must have shape \(k, 2\)"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), [1, 5]), ValueError, "'ring_offsets' must start at 0"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), [0, 4]), ValueError, r"end at the number of vertices \(5\)"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), [0, 3, 2, 5]), ValueError, "never decrease"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), []), ValueError, "must start at 0"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), [0.0, 5.0]), TypeError, "int64"),
    ((np.zeros((2, 2)), np.zeros((5, 2)), [0, 5], [0, 2]), ValueError, r"'polygon_offsets'.*rings \(1\)"),
    ((None, np.zeros((5, 2)), [0, 5]), TypeError, "not None"),
])
def test_inside_refuses_bad_input(args, error, message):
    with pytest.raises(error, match=message):
        kernels.points_in_polygons(*args)


# ------------------------------------------------------------------ geometry


def test_rings_are_closed_and_modelled():
    rgj = PolygonRGJ(SQUARE_WITH_HOLE)
    assert len(rgj.coordinates) == 2
    np.testing.assert_array_equal(rgj.coordinates[0][-1], [0, 0])  # closed
    assert rgj.coordinates[1].shape == (5, 2)  # already closed, left so
    np.testing.assert_array_equal(rgj._ring_offsets, [0, 5, 10])
    np.testing.assert_array_equal(rgj._polygon_offsets, [0, 2])
    assert rgj._ring_offsets.dtype == np.int64
    np.testing.assert_array_equal(rgj._vertices, np.vstack(rgj.coordinates))
    p1, v = ref.edges([SQUARE_WITH_HOLE])
    np.testing.assert_array_equal(rgj._p1, p1)
    np.testing.assert_array_equal(rgj._v, v)
    np.testing.assert_array_equal(rgj._v_dot_v, (v * v).sum(1))
    np.testing.assert_array_equal(rgj.bbox, [[0, 0], [10, 10]])
    np.testing.assert_array_equal(rgj.get_center_point(), [5, 5])

    multi = MultiPolygonRGJ([SQUARE_WITH_HOLE, [[[20, 20], [21, 20], [21, 22]]]])
    np.testing.assert_array_equal(multi._ring_offsets, [0, 5, 10, 14])
    np.testing.assert_array_equal(multi._polygon_offsets, [0, 2, 3])
    np.testing.assert_array_equal(multi.bbox, [[0, 0], [10, 10], [20, 20], [21, 22]])
    np.testing.assert_array_equal(multi.get_center_point(), [10.5, 11])
    assert multi._p1.shape == (11, 2)
    # each polygon's own box: the gap between them lies in none
    assert [multi.in_bbox(np.array(p)) for p in ([10, 10], [21, 22], [15, 15])] == [True, True, False]


@pytest.mark.parametrize("kind", ["polygon", "multipolygon"])
@pytest.mark.parametrize("seed", range(5))
def test_queries_match_brute_force(kind, seed):
    rng = np.random.default_rng(100 + seed)
    repulsion = random_spd(rng) * rng.uniform(0.5, 4.0)
    if kind == "polygon":
        polygons = [random_polygon(rng, holes=seed % 3)]
        rgj = PolygonRGJ(polygons[0], repulsion=repulsion)
    else:
        polygons = [random_polygon(rng, (0, 0), holes=2), random_polygon(rng, (30, -5), holes=0)]
        rgj = MultiPolygonRGJ(polygons, repulsion=repulsion)
    M = np.linalg.inv(repulsion)
    x = query_points(rng, polygons, 800)
    d = ref.vectors(x, polygons, M)
    D = np.einsum("mi,ij,mj->m", d, M, d)
    # a point on the boundary may fall on either side: its vector is ~0 both ways
    np.testing.assert_allclose(rgj.repulsion_vector(x), d, atol=1e-9)
    np.testing.assert_allclose(rgj.squared_dist(x), D, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(rgj.eval(x), np.exp(-D), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(rgj.contact_point(x), x - d, atol=1e-9)
    grad = -np.exp(-D)[:, None] * (d @ (M + M.T).T)
    np.testing.assert_allclose(rgj.gradient(x), grad, atol=1e-9)
    p1, v = ref.edges(polygons)
    clear = np.linalg.norm(ref.nearest_vectors(x, p1, v), axis=1) > 1e-9  # off the boundary
    inside = ref.inside(x, polygons) & clear
    assert inside.any() and (~inside & clear).any()
    np.testing.assert_array_equal(rgj.eval(x[inside]), 1.0)
    np.testing.assert_array_equal(rgj.contact_point(x[inside]), x[inside])


def test_every_edge_mode_is_edge_major_with_inside_rows_zero():
    rgj = PolygonRGJ(SQUARE_WITH_HOLE, repulsion=[[9, 0], [0, 1]])
    x = np.array([[5.0, 5.0], [3.0, 3.0], [-2.0, 1.0]])  # inside, in the hole, outside
    p1, v = ref.edges([SQUARE_WITH_HOLE])
    w = x[None] - p1[:, None]
    t = np.clip((w * v[:, None]).sum(2) / (v * v).sum(1)[:, None], 0, 1)
    want = (w - t[..., None] * v[:, None]).reshape(-1, 2)
    want[0::3] = 0.0
    rows = rgj.repulsion_vector(x, min_dist_select=False)
    np.testing.assert_allclose(rows, want, atol=1e-12)
    np.testing.assert_array_equal(rgj.gradient(x[:1], min_dist_select=False), [[0.0, 0.0]])
    np.testing.assert_array_equal(rgj.repulsion_vector([5, 5]), [[0.0, 0.0]])


@pytest.mark.parametrize("cls, coordinates, message", [
    (PolygonRGJ, [[[0, 0], [1, 0], [0, 0]]], "ring 0 has fewer than 3 distinct vertices"),
    (PolygonRGJ, [[[0, 0], [1, 0], [1, 1]], [[0, 0], [0, 0], [0, 0], [0, 0]]], "ring 1 has fewer than 3"),
    (PolygonRGJ, [[[0, 0], [1, float("nan")], [1, 1]]], "ring 0 must be finite"),
    (PolygonRGJ, [[[0, 0], [1, float("inf")], [1, 1]]], "ring 0 must be finite"),
    (PolygonRGJ, [[0, 0], [1, 0], [1, 1]], r"ring 0 must be rows of two numbers \(x, y\), got shape \(2,\)"),
    (PolygonRGJ, [[["a", "b"], [1, 0], [1, 1]]], "ring 0 must be"),
    (PolygonRGJ, [], "coordinates hold no ring"),
    (PolygonRGJ, 5, "coordinates must be a list of rings"),
    (PolygonRGJ, None, "coordinates must be a list of rings"),
    (PolygonRGJ, [[]], "ring 0 hold no vertex"),
    (MultiPolygonRGJ, [], "coordinates hold no polygon"),
    (MultiPolygonRGJ, [[[[0, 0], [1, 0], [1, 1]]], []], "polygon 1 hold no ring"),
    (MultiPolygonRGJ, [[[[0, 0], [1, 0], [1, 1]]], [[[0, 0], [1, 1]]]], "ring 0 of polygon 1 has fewer"),
])
def test_unusable_rings(cls, coordinates, message):
    with pytest.raises(ValueError, match=message):
        cls(coordinates)
    good = [[[0, 0], [1, 0], [1, 1]]]
    rgj = cls(good if cls is PolygonRGJ else [good])
    before = rgj._vertices
    with pytest.raises(ValueError, match=message):
        rgj.set_coordinates(coordinates)
    assert rgj._vertices is before


def test_unusable_repulsion_changes_nothing():
    obj = PolygonRGJ.__new__(PolygonRGJ)
    with pytest.raises(ValueError, match="positive definite"):
        obj.__init__(SQUARE_WITH_HOLE, repulsion=[[1, 2], [2, 1]])
    assert obj.coordinates is None and obj._vertices is None


def test_set_coordinates_keeps_repulsion():
    rgj = MultiPolygonRGJ([SQUARE_WITH_HOLE], repulsion=[[2, 0], [0, 3]], properties={"k": 1})
    rgj.set_coordinates([[[[0, 0], [1, 0], [1, 1]]], [[[5, 5], [6, 5], [6, 6]]]])
    np.testing.assert_array_equal(rgj._polygon_offsets, [0, 1, 2])
    np.testing.assert_array_equal(rgj.bbox, [[0, 0], [1, 1], [5, 5], [6, 6]])
    np.testing.assert_array_equal(rgj.repulsion, [[2, 0], [0, 3]])
    assert rgj.properties == {"k": 1}
    np.testing.assert_array_equal(rgj.repulsion_vector([[5.9, 5.1], [3, 0]]), [[0, 0], [2, 0]])


def test_replaced_globals_are_used(monkeypatch):
    rng = np.random.default_rng(9)
    polygons = [random_polygon(rng, holes=1)]
    rgj = PolygonRGJ(polygons[0], repulsion=random_spd(rng))
    x = query_points(rng, polygons, 200)
    fast = rgj.repulsion_vector(x)
    calls = []
    real = kernels

    class Kernels:
        @staticmethod
        def segment_repulsion_vectors(*args):
            calls.append("segments")
            return real.segment_repulsion_vectors(*args)

        @staticmethod
        def points_in_polygons(*args):
            calls.append("inside")
            return real.points_in_polygons(*args)

    monkeypatch.setattr(polygon_module, "kernels", Kernels)
    np.testing.assert_array_equal(rgj.repulsion_vector(x), fast)
    assert calls == ["inside", "segments"]
    # what the fast path cannot read goes to the kernel, which says what is wrong
    monkeypatch.undo()
    rgj._ring_offsets = np.array([0, 3])
    with pytest.raises(ValueError, match="ring_offsets"):
        rgj.repulsion_vector(x)


class Tagged(MultiPolygonRGJ):
    pass


@pytest.mark.parametrize("make_rgj", [
    lambda: PolygonRGJ(SQUARE_WITH_HOLE, repulsion=[[3, 1], [1, 2]], properties={"name": "lake"}),
    lambda: MultiPolygonRGJ([SQUARE_WITH_HOLE, [[[20, 20], [21, 20], [21, 22]]]]),
    lambda: Tagged([[[[0, 0], [3, 0], [0, 3]]]]),
])
def test_pickle_round_trip(make_rgj):
    rgj = make_rgj()
    if isinstance(rgj, Tagged):
        rgj.note = "kept"
    back = pickle.loads(pickle.dumps(rgj))
    assert type(back) is type(rgj)
    for name in ("_p1", "_v", "_v_dot_v", "_vertices", "_ring_offsets", "_polygon_offsets", "bbox",
                 "repulsion", "inv_repulsion", "eye_repulsion", "grad_matrix"):
        np.testing.assert_array_equal(getattr(back, name), getattr(rgj, name))
    assert back.toRGeoJSON() == rgj.toRGeoJSON()
    assert getattr(back, "note", None) == getattr(rgj, "note", None)
    x = np.random.default_rng(1).uniform(-5, 25, (50, 2))
    np.testing.assert_array_equal(back.eval(x), rgj.eval(x))
    reconstructor, (cls, checksum, _), state = rgj.__reduce__()
    with pytest.raises(pickle.PickleError, match="Incompatible checksums"):
        reconstructor(cls, checksum ^ 1, state)


@pytest.mark.parametrize("make_rgj", [
    lambda: PolygonRGJ(SQUARE_WITH_HOLE, repulsion=[[3, 1], [1, 2]], properties={"name": "lake"}),
    lambda: MultiPolygonRGJ([SQUARE_WITH_HOLE, [[[20, 20], [21, 20], [21, 22]]]]),
])
def test_geojson_round_trip(make_rgj):
    rgj = make_rgj()
    feature = rgj.toRGeoJSON()
    assert feature["geometry"]["type"] == rgj.RGJType and feature["properties"] == rgj.properties
    geometry = shapely_geometry.shape(feature["geometry"])
    assert geometry.geom_type == rgj.RGJType and geometry.is_valid
    polygons = [SQUARE_WITH_HOLE] if isinstance(rgj, PolygonRGJ) and not isinstance(rgj, MultiPolygonRGJ) \
        else [SQUARE_WITH_HOLE, [[[20, 20], [21, 20], [21, 22]]]]
    expected = shapely.MultiPolygon([shapely.Polygon(p[0], p[1:]) for p in polygons])
    assert geometry.equals(expected if len(polygons) > 1 else expected.geoms[0])
    back = _RGJ_TYPES[feature["geometry"]["type"]](feature["geometry"]["coordinates"],
                                                   repulsion=feature["repulsion"],
                                                   properties=feature["properties"])
    assert back.toRGeoJSON() == feature
