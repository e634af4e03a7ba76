"""Fields that hold every geometry type: built from a GeoJSON feature
collection, answering every query as brute-force numpy says, keeping the
quadtree's promise, and surviving merge, deletion, export and pickling."""

import pickle

import numpy as np
import pytest

import polygon_reference as ref
from segment_reference import nearest_vectors, vertex_vectors
from test_tree_guarantee import assert_within_epsilon, dividing_line_points, points_in_and_around
from vesk.field.ambrel import RiskField

shapely = pytest.importorskip("shapely")
from shapely import geometry as shapely_geometry  # noqa: E402


def random_repulsion(rng, low=4.0, high=100.0):
    q, _ = np.linalg.qr(rng.normal(size=(2, 2)))
    return (q * rng.uniform(low, high, 2)) @ q.T


def random_geometry(rng, kind, centre):
    walk = lambda k: (centre + np.cumsum(rng.normal(0, 4, (k, 2)), axis=0)).tolist()  # noqa: E731
    if kind == "Point":
        return centre.tolist()
    if kind == "MultiPoint":
        return (centre + rng.normal(0, 6, (int(rng.integers(1, 6)), 2))).tolist()
    if kind == "LineString":
        return walk(int(rng.integers(2, 7)))
    if kind == "MultiLineString":
        return [walk(int(rng.integers(2, 5))) for _ in range(int(rng.integers(1, 4)))]
    outer = ref.star(rng, centre, 4.0, 9.0, int(rng.integers(6, 12)))
    hole = ref.star(rng, centre, 0.5, 1.8, int(rng.integers(3, 7)))
    polygon = [outer.tolist(), hole.tolist()] if rng.uniform() < 0.5 else [outer.tolist()]
    if kind == "Polygon":
        return polygon
    other = ref.star(rng, centre + [30.0, 0.0], 2.0, 5.0, 5)
    return [polygon, [other.tolist()]]


KINDS = ["Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon"]


def feature_collection(rng, count, side=150.0):
    features = []
    for i in range(count):
        kind = KINDS[i % len(KINDS)]
        features.append({
            "type": "Feature",
            "geometry": {"type": kind, "coordinates": random_geometry(rng, kind, rng.uniform(0, side, 2))},
            "properties": {"index": i},
            "repulsion": random_repulsion(rng).tolist(),
        })
    return {"type": "FeatureCollection", "features": features}


def read_field(doc, minimum_cell_size=...):
    """The field's own intake of GeoJSON-like dicts: each feature's geometry
    with its "repulsion" member, and its properties."""
    features = doc["features"]
    rgjs = [dict(f["geometry"], repulsion=f["repulsion"]) for f in features]
    return RiskField(rgjs, properties=[f["properties"] for f in features],
                     minimum_cell_size=minimum_cell_size)


def reference_vectors(feature, x):
    """Per point, the RGJ's vector, from brute force over its own model."""
    geometry = feature["geometry"]
    kind, c = geometry["type"], geometry["coordinates"]
    M = np.linalg.inv(feature["repulsion"])
    if kind in ("Point", "MultiPoint"):
        return vertex_vectors(x, c, M)
    if kind in ("LineString", "MultiLineString"):
        lines = [np.asarray(c, float)] if kind == "LineString" else [np.asarray(p, float) for p in c]
        p1 = np.vstack([line[:-1] for line in lines])
        return nearest_vectors(x, p1, np.vstack([line[1:] for line in lines]) - p1, M)
    return ref.vectors(x, [c] if kind == "Polygon" else c, M)


@pytest.fixture(scope="module")
def mixed():
    rng = np.random.default_rng(2024)
    doc = feature_collection(rng, 18)
    x = np.vstack([rng.uniform(-20, 170, (1500, 2)),
                   # in and near every area
                   *[np.asarray(f["geometry"]["coordinates"][0] if f["geometry"]["type"] == "Polygon"
                                else f["geometry"]["coordinates"][0][0]).mean(0) + rng.normal(0, 3, (40, 2))
                     for f in doc["features"] if "Polygon" in f["geometry"]["type"]]])
    d = np.stack([reference_vectors(f, x) for f in doc["features"]])  # (rgjs, points, 2)
    metrics = [np.linalg.inv(f["repulsion"]) for f in doc["features"]]
    D = np.stack([np.einsum("mi,ij,mj->m", d[k], M, d[k]) for k, M in enumerate(metrics)])
    return doc, x, d, D, metrics


def test_every_type_is_read(mixed):
    doc, *_ = mixed
    field = read_field(doc, minimum_cell_size=None)
    assert [rgj.RGJType for rgj in field] == [f["geometry"]["type"] for f in doc["features"]]
    assert [rgj.properties for rgj in field] == [f["properties"] for f in doc["features"]]


def test_queries_without_tree_match_brute_force(mixed):
    doc, x, d, D, metrics = mixed
    field = read_field(doc, minimum_cell_size=None)
    np.testing.assert_allclose(field.eval(x), np.exp(-D).max(0), rtol=1e-9, atol=1e-12)
    dists, refs = field.squared_dist(x, return_reference=True)
    np.testing.assert_allclose(dists, D.min(0), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(D[refs, np.arange(len(x))], D.min(0), rtol=1e-9, atol=1e-12)
    rows, row_refs = field.repulsion_vectors(x, return_reference=True)
    contacts = field.contact_points(x)
    for k in range(len(field)):
        np.testing.assert_allclose(rows[row_refs == k], d[k], atol=1e-9)
        np.testing.assert_allclose(contacts[row_refs == k], x - d[k], atol=1e-9)
    nearest = d[refs, np.arange(len(x))]
    grads = np.stack([-np.exp(-D[k, i]) * (metrics[k] + metrics[k].T) @ nearest[i]
                      for i, k in enumerate(refs)])
    np.testing.assert_allclose(field.gradient(x), grads, atol=1e-9)


@pytest.mark.filterwarnings("ignore:Quadtree made")
@pytest.mark.parametrize("conservative", [False, True])
@pytest.mark.parametrize("seed, risk_epsilon", [(1, 0.01), (2, 0.05)])
def test_tree_guarantee_on_mixed_fields(seed, risk_epsilon, conservative):
    rng = np.random.default_rng(seed)
    rgjs = list(read_field(feature_collection(rng, 30), minimum_cell_size=None))
    field = RiskField(rgjs, minimum_cell_size=..., risk_epsilon=risk_epsilon, conservative=conservative)
    assert_within_epsilon(field, points_in_and_around(field, rng, 4000))
    assert_within_epsilon(field, dividing_line_points(field, rng))
    # merged and, for a conservative tree, after deletions as well
    field.addField(RiskField(list(read_field(feature_collection(rng, 12), minimum_cell_size=None))))
    assert_within_epsilon(field, points_in_and_around(field, rng, 3000))
    if conservative:
        field = RiskField(list(field), minimum_cell_size=..., risk_epsilon=risk_epsilon, conservative=True)
        field.delRGJ([0, 3, 7, 11, len(field) - 1])
        assert_within_epsilon(field, points_in_and_around(field, rng, 3000))


def test_export_pickle_raster_and_routes(mixed):
    doc, x, *_ = mixed
    field = read_field(doc)
    exported = field.toRGeoJSON()
    for feature, rgj in zip(exported["features"], field):
        shape = shapely_geometry.shape(feature["geometry"])
        assert shape.geom_type == rgj.RGJType and shape.is_valid
    again = read_field(exported)
    np.testing.assert_array_equal(again.eval(x), field.eval(x))
    back = pickle.loads(pickle.dumps(field))
    assert [type(r) for r in back] == [type(r) for r in field]
    np.testing.assert_array_equal(back.eval(x), field.eval(x))
    image, extent = field.to_image(resolution=40)
    assert image.shape == (40, 40) and np.all((image >= 0) & (image <= 1))
    route = np.array([[-10.0, -10.0], [160.0, 160.0]])
    assert field.estimate_route_area(route) > 0
    # deleting every area leaves the other RGJs answering as before
    areas = [i for i, rgj in enumerate(field) if "Polygon" in rgj.RGJType]
    popped = field.delRGJ(areas, pop_field=True)
    assert all("Polygon" in r.RGJType for r in popped) and not any("Polygon" in r.RGJType for r in field)


def test_geometry_collection_is_taken_apart():
    collection = {
        "type": "GeometryCollection",
        "repulsion": [[4.0, 0.0], [0.0, 4.0]],
        "geometries": [
            {"type": "Point", "coordinates": [0.0, 0.0]},
            {"type": "Polygon", "coordinates": [[[5, 5], [9, 5], [9, 9]]], "repulsion": [[1.0, 0.0], [0.0, 1.0]]},
            {"type": "GeometryCollection", "geometries": [{"type": "LineString", "coordinates": [[0, 9], [3, 9]]}]},
        ],
    }
    field = RiskField([collection, {"type": "Point", "coordinates": [1.0, 1.0]}],
                      properties=[{"name": "site"}, {"name": "mast"}])
    assert [r.RGJType for r in field] == ["Point", "Polygon", "LineString", "Point"]
    assert [r.properties["name"] for r in field] == ["site", "site", "site", "mast"]
    # the collection's repulsion where a member has none of its own
    np.testing.assert_array_equal([r.repulsion[0, 0] for r in field], [4.0, 1.0, 4.0, 1.0])
    with pytest.raises(ValueError, match="geometries"):
        RiskField([{"type": "GeometryCollection"}])
    looped = {"type": "GeometryCollection", "geometries": []}
    looped["geometries"].append(looped)
    with pytest.raises(RecursionError):
        RiskField([looped])

