"""Geodata in and out: reading GeoJSON in any CRS, the metric plane, GeoTIFF,
GeoJSON export, shapely and GeoDataFrames."""

import copy
import json
import math
import warnings

import numpy as np
import pyproj
import pytest

from vesk import io
from vesk.field import geometry
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

GEOD = pyproj.Geod(ellps="WGS84")
E1 = math.exp(-1.0)


def densified(start, end, n=24):
    """A road as a polyline with vertices about every 150 m, so that it is straight
    in any local plane to well under a millimetre."""
    return np.column_stack([np.linspace(start[0], end[0], n), np.linspace(start[1], end[1], n)]).tolist()


# Three roads around a city centre, longitude/latitude as GeoJSON has them.
EAST_WEST = densified((11.540, 48.130), (11.590, 48.130))
NORTH_SOUTH = densified((11.600, 48.110), (11.600, 48.160))
RING = [densified((11.545, 48.150), (11.575, 48.155), 12), densified((11.575, 48.155), (11.590, 48.145), 8)]


def roads_doc():
    return {"type": "FeatureCollection", "name": "city roads", "features": [
        {"type": "Feature", "id": "r1", "properties": {"name": "east-west", "lanes": 2},
         "geometry": {"type": "LineString", "coordinates": EAST_WEST}},
        {"type": "Feature", "properties": {"name": "north-south", "lanes": 4},
         "geometry": {"type": "LineString", "coordinates": NORTH_SOUTH}},
        {"type": "Feature", "properties": {"name": "ring", "lanes": 1},
         "geometry": {"type": "MultiLineString", "coordinates": RING}},
    ]}


@pytest.fixture(scope="module")
def roads():
    return io.read_field(roads_doc(), falloff=20)


def offset(lon, lat, azimuth, metres):
    lon2, lat2, _ = GEOD.fwd(lon, lat, azimuth, metres)
    return lon2, lat2


def road_normal(road, i):
    """Vertex i of a road and the azimuth square to the road there."""
    (lon0, lat0), (lon1, lat1) = road[i], road[i + 1]
    azimuth, _, _ = GEOD.inv(lon0, lat0, lon1, lat1)
    return lon0, lat0, azimuth + 90.0


# -------------------------------------------------------------- the metric plane

def test_lonlat_roads_are_read_in_their_utm_zone_and_keep_their_input_crs(roads):
    assert io.plane_crs(roads).to_epsg() == 32632
    assert io.input_crs(roads).equals(pyproj.CRS("OGC:CRS84"))
    assert roads.extra_info["name"] == "city roads"
    assert [rgj.properties["name"] for rgj in roads] == ["east-west", "north-south", "ring"]
    expected = pyproj.Transformer.from_crs("OGC:CRS84", "EPSG:32632", always_xy=True)
    np.testing.assert_allclose(roads[0].coordinates, np.column_stack(expected.transform(*np.array(EAST_WEST).T)))


@pytest.mark.parametrize("road, vertex, side", [
    (EAST_WEST, 5, 1), (EAST_WEST, 11, -1), (NORTH_SOUTH, 8, 1), (NORTH_SOUTH, 4, -1),
])
def test_risk_one_falloff_away_is_e_minus_one(roads, road, vertex, side):
    lon, lat, normal = road_normal(road, vertex)
    point = offset(lon, lat, normal if side > 0 else normal + 180, 20.0)
    risk = roads.eval(io.to_plane(roads, point))[0]
    assert risk == pytest.approx(E1, rel=0.02), point


@pytest.mark.parametrize("west, east, south, north, expected", [
    (11.5, 11.6, 48.1, 48.2, "EPSG:32632"),
    (-43.3, -43.1, -22.99, -22.9, "EPSG:32723"),
    (5.9, 6.1, 50.0, 50.1, "local"),         # across the line between zones 31 and 32
    (179.9, -179.9, 65.0, 65.1, "local"),    # across the antimeridian
    (15.0, 16.0, 85.0, 85.5, "local"),       # north of UTM's latitudes
])
def test_the_plane_follows_the_data(west, east, south, north, expected):
    doc = {"type": "LineString", "coordinates": [[west, south], [east, north]]}
    field = io.read_field(doc, falloff=1000)
    plane = io.plane_crs(field)
    if expected == "local":
        assert plane.is_projected and "local transverse Mercator" in plane.name
    else:
        assert plane.equals(pyproj.CRS(expected))
    # Lengths in the plane are ground lengths.
    a, b = field[0].coordinates
    ground = GEOD.inv(west, south, east, north)[2]
    assert np.hypot(*(b - a)) == pytest.approx(ground, rel=2e-3)
    np.testing.assert_allclose(io.from_plane(field, field[0].coordinates),
                               [[west, south], [east, north]], atol=1e-9)


@pytest.mark.parametrize("doc_crs, arg_crs, input_epsg, coordinates", [
    ({"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::25832"}}, None, 25832,
     [[690000.0, 5334000.0], [691000.0, 5334500.0]]),
    ({"type": "EPSG", "properties": {"code": 32632}}, None, 32632,
     [[690000.0, 5334000.0], [691000.0, 5334500.0]]),
    (None, "EPSG:25832", 25832, [[690000.0, 5334000.0], [691000.0, 5334500.0]]),
    # crs= wins over a document that names another CRS.
    ({"type": "name", "properties": {"name": "EPSG:4326"}}, 32632, 32632,
     [[690000.0, 5334000.0], [691000.0, 5334500.0]]),
])
def test_a_projected_crs_is_used_as_it_is(doc_crs, arg_crs, input_epsg, coordinates):
    doc = {"type": "LineString", "coordinates": coordinates}
    if doc_crs is not None:
        doc["crs"] = doc_crs
    field = io.read_field(doc, crs=arg_crs, falloff=15)
    assert io.plane_crs(field).to_epsg() == input_epsg
    assert io.input_crs(field).to_epsg() == input_epsg
    np.testing.assert_array_equal(field[0].coordinates, coordinates)
    np.testing.assert_allclose(field[0].repulsion, 225 * np.eye(2))
    np.testing.assert_array_equal(io.to_plane(field, coordinates), coordinates)


def test_falloff_in_metres_is_converted_to_a_crs_in_feet():
    doc = {"type": "LineString", "coordinates": [[980000.0, 190000.0], [990000.0, 200000.0]]}
    field = io.read_field(doc, crs="EPSG:2263", falloff=30.48)  # New York, US survey feet
    np.testing.assert_allclose(field[0].repulsion, (100 / 1.000002) ** 2 * np.eye(2), rtol=1e-5)


@pytest.mark.parametrize("coordinates", [
    [[0, 0], [2500, 400]],          # cannot be longitude/latitude
    [[-500, 10], [20, 30]],
])
def test_plane_coordinates_stay_as_they_are_and_are_named_a_local_plane(coordinates):
    field = io.read_field({"type": "LineString", "coordinates": coordinates}, falloff=300)
    np.testing.assert_array_equal(field[0].coordinates, coordinates)
    plane = io.plane_crs(field)
    assert plane.type_name == "Engineering CRS" and not plane.is_geographic
    np.testing.assert_array_equal(io.to_plane(field, coordinates), coordinates)


@pytest.mark.parametrize("crs, member", [("plane", {}), (None, {"crs": None})])
def test_crs_plane_or_a_null_crs_member_keeps_small_coordinates_out_of_longitude_latitude(crs, member):
    doc = {"type": "LineString", "coordinates": [[0, 0], [50, 40]]}
    with pytest.warns(io.GeodataWarning) as caught:
        assert io.plane_crs(io.read_field(doc, falloff=2)).is_projected
    assert any("crs='plane'" in str(w.message) for w in caught)
    field = io.read_field({**doc, **member}, crs=crs, falloff=2)
    np.testing.assert_array_equal(field[0].coordinates, [[0, 0], [50, 40]])
    assert io.plane_crs(field).type_name == "Engineering CRS"


def test_to_plane_and_from_plane_are_pyprojs_transformation_and_inverse(roads):
    rng = np.random.default_rng(1)
    lonlat = np.column_stack([rng.uniform(11.5, 11.6, 50), rng.uniform(48.1, 48.2, 50)])
    plane = io.to_plane(roads, lonlat)
    reference = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:32632", always_xy=True)
    np.testing.assert_allclose(plane, np.column_stack(reference.transform(lonlat[:, 0], lonlat[:, 1])))
    np.testing.assert_allclose(io.from_plane(roads, plane), lonlat, atol=1e-10)
    assert io.to_plane(roads, [11.55, 48.13]).shape == (1, 2)
    with pytest.raises(ValueError, match=r"\(n, 2\)"):
        io.to_plane(roads, [[1, 2, 3]])


def test_a_field_made_by_hand_has_no_crs_and_moves_no_point():
    field = RiskField([LineStringRGJ(coordinates=[[0, 0], [1, 1]])])
    assert io.plane_crs(field) is None and io.input_crs(field) is None
    np.testing.assert_array_equal(io.from_plane(field, [[3, 4]]), [[3, 4]])


# ------------------------------------------------------------------ models

@pytest.mark.parametrize("feature_extra, properties, default, expected", [
    ({}, {}, 20, 400 * np.eye(2)),
    ({"falloff": 10}, {}, 20, 100 * np.eye(2)),                                   # member over default
    ({}, {"falloff": 5}, 20, 25 * np.eye(2)),                                     # property over default
    ({"falloff": 10}, {"falloff": 5}, None, 100 * np.eye(2)),                     # member over property
    ({"repulsion": [[9, 0], [0, 4]], "falloff": 10}, {"falloff": 5}, 20, [[9, 0], [0, 4]]),
    ({"falloff": [30, 10, 0]}, {}, None, [[900, 0], [0, 100]]),
    ({"falloff": [30, 10, 90]}, {}, None, [[100, 0], [0, 900]]),
    ({"falloff": [20, 10, 45]}, {}, None, [[250, 150], [150, 250]]),
    ({}, {}, None, np.eye(2)),
])
def test_the_model_comes_from_repulsion_falloff_member_property_or_default(
        feature_extra, properties, default, expected):
    feature = {"type": "Feature", "properties": properties,
               "geometry": {"type": "LineString", "coordinates": [[0, 0], [2000, 0]]}, **feature_extra}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", io.GeodataWarning)
        field = io.read_field(feature, falloff=default)
    np.testing.assert_allclose(field[0].repulsion, expected, atol=1e-9)
    assert field[0].properties == properties


@pytest.mark.filterwarnings("ignore::vesk.io.GeodataWarning")
def test_an_elliptic_falloff_reaches_e_minus_one_at_each_length():
    field = io.read_field({"type": "LineString", "coordinates": [[0, 0], [0, 0.001]],
                           "falloff": [30, 10, 90]}, crs="plane")
    # Along the angle (north) 30 m, across it (east) 10 m.
    np.testing.assert_allclose(field.eval([[0, 30.001], [10, 0], [0, -30], [-10, 0]]), E1, rtol=1e-6)


def test_three_dimensional_coordinates_are_dropped_with_one_warning():
    doc = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "LineString",
                                                           "coordinates": [[0, 0, 5], [900, 0, 7]]}},
        {"type": "Feature", "properties": {}, "geometry": {"type": "MultiLineString",
                                                           "coordinates": [[[0, 50, 1], [900, 50]]]}},
        {"type": "Feature", "properties": {}, "geometry": {"type": "LineString",
                                                           "coordinates": [[0, 90], [900, 90]]}},
    ]}
    with pytest.warns(io.GeodataWarning) as caught:
        field = io.read_field(doc, falloff=20)
    assert len(caught) == 1 and "2 of 3 geometries" in str(caught[0].message)
    np.testing.assert_array_equal(field[0].coordinates, [[0, 0], [900, 0]])


def test_a_type_registered_later_is_read(monkeypatch):
    class Curve(LineStringRGJ):
        RGJType = "Curve"

    monkeypatch.setitem(geometry._RGJ_TYPES, "Curve", Curve)
    field = io.read_field({"type": "Curve", "coordinates": [[0, 0], [500, 0]]}, falloff=30)
    assert type(field[0]) is Curve


MAST, PAIR = (11.57, 48.14), [(11.58, 48.141), (11.583, 48.139)]
PARK = [[(11.550, 48.140), (11.556, 48.140), (11.556, 48.144), (11.550, 48.144), (11.550, 48.140)]]
PONDS = [[[(11.560, 48.120), (11.562, 48.120), (11.562, 48.121), (11.560, 48.120)]],
         [[(11.565, 48.120), (11.567, 48.120), (11.566, 48.122), (11.565, 48.120)]]]


def test_points_and_polygons_read_from_longitude_latitude():
    doc = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"kind": kind}, "falloff": 20,
         "geometry": {"type": kind, "coordinates": coordinates}}
        for kind, coordinates in [("Point", MAST), ("MultiPoint", PAIR), ("Polygon", PARK),
                                  ("MultiPolygon", PONDS)]]}
    told = []
    field = io.read_field(doc, progress=lambda done, total: told.append((done, total)))
    assert told[-1] == (4, 4)
    assert [r.RGJType for r in field] == ["Point", "MultiPoint", "Polygon", "MultiPolygon"]
    # One falloff from a point, a vertex, and the middle of the park's south edge.
    probes = [(MAST, 0), (MAST, 135), (PAIR[0], 270), (PAIR[1], 30), ((11.553, 48.140), 180)]
    for (lon, lat), azimuth in probes:
        risk = field.eval(io.to_plane(field, offset(lon, lat, azimuth, 20.0)))[0]
        assert risk == pytest.approx(E1, rel=0.02)
    assert field.eval(io.to_plane(field, [(11.553, 48.142), (11.566, 48.1205)])) == pytest.approx(1.0)
    again = io.read_field(io.to_geojson(field))
    for a, b in zip(again, field):
        assert a.RGJType == b.RGJType
        np.testing.assert_allclose(np.vstack(a.coordinates) if a.RGJType == "MultiPolygon" else a.coordinates,
                                   np.vstack(b.coordinates) if b.RGJType == "MultiPolygon" else b.coordinates,
                                   atol=1e-6)


def test_members_of_a_geometry_collection_share_the_features_model_and_properties():
    doc = {"type": "Feature", "properties": {"name": "pair"}, "falloff": 12,
           "geometry": {"type": "GeometryCollection", "geometries": [
               {"type": "LineString", "coordinates": [[0, 0], [400, 0]]},
               {"type": "GeometryCollection", "geometries": [
                   {"type": "MultiLineString", "coordinates": [[[0, 300], [400, 300]]]}]}]}}
    field = io.read_field(doc)
    assert [type(r).__name__ for r in field] == ["LineStringRGJ", "MultiLineStringRGJ"]
    assert all(r.properties == {"name": "pair"} for r in field)
    field[0].properties["x"] = 1
    assert field[1].properties == {"name": "pair"}
    np.testing.assert_allclose(field[1].repulsion, 144 * np.eye(2))


def feature(geometry, **extra):
    return {"type": "Feature", "properties": {}, "geometry": geometry, **extra}


LINE = {"type": "LineString", "coordinates": [[0, 0], [500, 0]]}


def collection(*bad, **extra):
    """Two good features, then the bad one as feature 2."""
    return {"type": "FeatureCollection", "features": [feature(LINE), feature(LINE), *bad], **extra}


@pytest.mark.parametrize("doc, crs, pattern", [
    (collection(feature(None)), None, r"feature 2: the geometry is null"),
    (collection(feature({"type": "Circle", "coordinates": [0, 0]})), None,
     r"feature 2: geometry type 'Circle' is not one vesk knows \(LineString, MultiLineString"),
    (collection({"type": "Feature", "properties": {}}), None, r"feature 2: no geometry member"),
    (collection(["not", "a feature"]), None, r"feature 2: not a GeoJSON Feature"),
    (collection(feature(LINE, repulsion=[[1, 2], [2, 1]])), None,
     r"feature 2: repulsion must be positive definite"),
    (collection(feature(LINE, repulsion=[[1, 0, 0], [0, 1, 0]])), None, r"feature 2: repulsion"),
    (collection(feature(LINE, falloff=-5)), None, r"feature 2: falloff must be a positive length"),
    (collection(feature(LINE, falloff=[10, 20])), None, r"feature 2: falloff must be"),
    (collection(feature(LINE, falloff="wide")), None, r"feature 2: falloff must be"),
    (collection(feature({"type": "LineString", "coordinates": [[0, 0], [1, float("nan")]]})), None,
     r"feature 2: coordinates hold a NaN or infinite value"),
    (collection(feature({"type": "LineString", "coordinates": [[0, 0], ["1", 2]]})), None,
     r"feature 2: position \['1', 2\] is not two numbers"),
    (collection(feature({"type": "LineString", "coordinates": [[0, 0], [7]]})), None,
     r"feature 2: position \[7\] is not two numbers"),
    (collection(feature({"type": "LineString", "coordinates": [[0, 0], None]})), None,
     r"feature 2: coordinates hold None"),
    (collection(feature({"type": "LineString"})), None, r"feature 2: the LineString has no coordinates"),
    (collection(feature({"type": "LineString", "coordinates": []})), None,
     r"feature 2: coordinates hold no vertex"),
    (collection(feature({"type": "LineString", "coordinates": [1000, 0]})), None,
     r"feature 2: coordinates must be rows of two numbers"),
    (collection(feature({"type": "LineString", "coordinates": [[10, 48], [10, 95]]}, id="road-7")), 4326,
     r"feature 2 \('road-7'\): latitude 95 is beyond ±90"),
    (collection({"type": "Feature", "properties": {"name": "N7"}, "geometry": None}), None,
     r"feature 2 \('N7'\): the geometry is null"),
    (collection(feature({"type": "GeometryCollection", "geometries": [
        LINE, {"type": "Polyhedron", "coordinates": []}]})), None,
     r"feature 2, member 1 of its GeometryCollection: geometry type 'Polyhedron'"),
    (collection(feature(LINE, properties=[1, 2])), None, r"feature 2: properties are a list"),
    ({"type": "FeatureCollection"}, None, r"the FeatureCollection has no list of features"),
    ({"features": []}, None, r"the document has no GeoJSON type"),
    ([LINE], None, r"the document is a list"),
    (collection(crs={"type": "link", "properties": {"href": "x"}}), None, r"crs member .* names no"),
    (collection(crs={"type": "name", "properties": {"name": "EPSG:999999"}}), None,
     r"the document's crs member: 'EPSG:999999' is not a coordinate system"),
    (collection(), "no such CRS", r"crs: 'no such CRS' is not a coordinate system"),
])
def test_malformed_input_gets_one_clear_error(doc, crs, pattern):
    with pytest.raises(ValueError, match=pattern) as caught:
        io.read_field(doc, crs=crs)
    assert "\n" not in str(caught.value)


def test_a_file_that_is_not_json_names_the_file(tmp_path):
    path = tmp_path / "roads.geojson"
    path.write_text("{not json")
    with pytest.raises(ValueError, match="roads.geojson: not JSON"):
        io.read_field(path)


# ------------------------------------------------------------------ scale

@pytest.mark.parametrize("doc, kwargs, words", [
    # Longitude/latitude with no model: a fall-off of one metre over kilometres.
    (roads_doc(), {}, ["tiny", "1 to 1 m", "extent of 5.", "crs='plane'"]),
    # Data in degrees read as a plane: a fall-off of one degree over a few hundredths.
    ({"type": "LineString", "coordinates": [[11.5, 48.1], [11.53, 48.12]]}, {"crs": "plane"},
     ["huge", "1 to 1 units", "extent of 0.03 units"]),
    ({"type": "LineString", "coordinates": [[0, 0], [9000, 0]]}, {"falloff": 5},
     ["tiny", "5 to 5 units", "extent of 9e+03"]),
])
def test_falloffs_out_of_scale_with_the_data_warn_once_naming_the_scale(doc, kwargs, words):
    with pytest.warns(io.GeodataWarning) as caught:
        io.read_field(doc, **kwargs)
    assert len(caught) == 1
    message = str(caught[0].message)
    for word in words:
        assert word.replace("tiny", "hairlines").replace("huge", "high risk") in message, message


def test_falloffs_in_scale_and_a_true_projection_give_no_warning(roads):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        io.read_field(roads_doc(), falloff=20)
        io.read_field({"type": "LineString", "coordinates": [[0, 0], [2000, 10]]}, falloff=[40, 20, 30])


def test_a_projection_far_from_ground_metres_warns():
    lon, lat = [11.5, 11.6], [48.1, 48.2]
    x, y = pyproj.Transformer.from_crs("OGC:CRS84", "EPSG:3857", always_xy=True).transform(lon, lat)
    with pytest.warns(io.GeodataWarning, match=r"Pseudo-Mercator scales lengths by up to 1\.5.*give crs="):
        io.read_field({"type": "LineString", "coordinates": np.column_stack([x, y]).tolist()},
                      crs="EPSG:3857", falloff=100)


def test_data_too_wide_for_one_true_plane_warns():
    doc = {"type": "MultiLineString", "coordinates": [[[0, 40], [30, 40]], [[0, 45], [30, 45]]]}
    with pytest.warns(io.GeodataWarning, match=r"local transverse Mercator .* scales lengths by up "
                                               r"to 1\.0[1-3].*too wide"):
        io.read_field(doc, falloff=20000)


# ------------------------------------------------------------------ GeoTIFF

@pytest.fixture(scope="module")
def roads_tif(roads, tmp_path_factory):
    path = tmp_path_factory.mktemp("tif") / "roads.tif"
    pytest.importorskip("rasterio")
    io.write_geotiff(roads, path, cell_size=2.0, bounds=(11.555, 48.125, 11.566, 48.135))
    return path


def test_geotiff_has_the_input_crs_and_the_risk_over_and_away_from_a_road(roads, roads_tif):
    rasterio = pytest.importorskip("rasterio")
    with rasterio.open(roads_tif) as tif:
        assert pyproj.CRS(tif.crs.to_wkt()).equals(pyproj.CRS("EPSG:4326"), ignore_axis_order=True)
        assert tif.dtypes == ("float32",)
        risk = tif.read(1)
        for vertex in (5, 7):
            lon, lat, normal = road_normal(EAST_WEST, vertex)
            assert risk[tif.index(lon, lat)] > 0.95
            assert risk[tif.index(*offset(lon, lat, normal, 100.0))] < 1e-4
            assert risk[tif.index(*offset(lon, lat, normal + 180, 100.0))] < 1e-4
        # Cells are about 2 m on the ground both ways.
        west, south, east, north = tif.bounds
        width_m = GEOD.inv(west, (south + north) / 2, east, (south + north) / 2)[2]
        height_m = GEOD.inv(west, south, west, north)[2]
        assert width_m / tif.width == pytest.approx(2.0, rel=0.01)
        assert height_m / tif.height == pytest.approx(2.0, rel=0.01)
        # Every cell is the field's risk at its centre.
        rng = np.random.default_rng(5)
        rows, cols = rng.integers(0, tif.height, 300), rng.integers(0, tif.width, 300)
        centres = np.column_stack(tif.xy(rows, cols))
        np.testing.assert_allclose(risk[rows, cols], roads.eval(io.to_plane(roads, centres)),
                                   rtol=1e-6, atol=1e-7)


def test_geotiff_of_a_projected_field_over_its_extent(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    coordinates = [[690000.0, 5334000.0], [691300.0, 5334500.0]]
    field = io.read_field({"type": "LineString", "coordinates": coordinates}, crs="EPSG:25832",
                          falloff=50)
    path = tmp_path / "f.tif"
    io.write_geotiff(field, path, resolution=300, margin=40)   # wider than one tile
    with rasterio.open(path) as tif:
        assert tif.crs.to_epsg() == 25832
        left, right, bottom, top = field.get_extent(40)
        assert tif.bounds.left == pytest.approx(left) and tif.bounds.top == pytest.approx(top)
        assert (tif.width, tif.height) == (300, 300)
        assert tif.res == pytest.approx(((right - left) / 300,) * 2)
        risk = tif.read(1)
    image = field.eval(np.column_stack(rasterio.transform.xy(
        rasterio.Affine(*tif.transform[:6]), *np.indices(risk.shape).reshape(2, -1))))
    np.testing.assert_allclose(risk.ravel(), image, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("kwargs, pattern", [
    ({"cell_size": 1, "resolution": 10}, "not both"),
    ({"cell_size": -1}, "positive length"),
    ({"resolution": 0}, "positive number of columns"),
    ({"bounds": (5, 0, 5, 10)}, "with some area"),
])
def test_geotiff_rejects_unusable_grids(tmp_path, kwargs, pattern):
    pytest.importorskip("rasterio")
    field = io.read_field({"type": "LineString", "coordinates": [[0, 0], [500, 300]]}, falloff=20)
    with pytest.raises(ValueError, match=pattern):
        io.write_geotiff(field, tmp_path / "x.tif", **kwargs)


def test_a_missing_extra_is_named(monkeypatch, tmp_path):
    import sys
    monkeypatch.setitem(sys.modules, "rasterio", None)
    field = io.read_field({"type": "LineString", "coordinates": [[0, 0], [500, 300]]}, falloff=20)
    with pytest.raises(ImportError, match=r"rasterio is not installed.*vesk\[geo\]"):
        io.write_geotiff(field, tmp_path / "x.tif")


# ------------------------------------------------------------------ routes and GeoJSON export

def test_a_route_is_priced_in_metres_and_exported_in_longitude_latitude(roads, tmp_path):
    # Along the east-west road, 20 m north of it, for about 2 km, then away.
    lon, lat = np.linspace(11.545, 11.572, 10), np.full(10, 48.130)
    north = np.array([offset(a, b, 0.0, 20.0) for a, b in zip(lon, lat)])
    route = np.vstack([north, [offset(*north[-1], 0.0, 1000.0)]])
    plane_route = io.to_plane(roads, route)
    length = np.sum(np.hypot(*np.diff(plane_route, axis=0).T))
    assert length == pytest.approx(GEOD.line_length(route[:, 0], route[:, 1]), rel=1e-3)
    along = GEOD.line_length(north[:, 0], north[:, 1])
    # Accumulated risk is risk times metres: e^-1 for the stretch beside the road.
    area = roads.estimate_route_area(plane_route, step=1.0)
    leaving = 20 * math.sqrt(math.pi) / 2 * math.erfc(1.0)
    assert area == pytest.approx(E1 * along + leaving, rel=0.02)
    path = tmp_path / "route.geojson"
    io.write_geojson(plane_route, path, field=roads)
    doc = json.loads(path.read_text())
    assert "crs" not in doc and doc["plane_crs"] == "EPSG:32632"
    np.testing.assert_allclose(doc["features"][0]["geometry"]["coordinates"], route, atol=1e-9)


def test_a_planned_route_is_in_metres_and_exported_in_longitude_latitude(roads, tmp_path):
    from vesk.plan import least_risk_route

    start, goal = [11.560, 48.128], [11.565, 48.135]   # across the east-west road
    route = least_risk_route(roads, *io.to_plane(roads, [start, goal]))
    path = tmp_path / "planned.geojson"
    io.write_geojson(route, path, field=roads)
    feature = json.loads(path.read_text())["features"][0]
    lonlat = np.array(feature["geometry"]["coordinates"])
    np.testing.assert_allclose(lonlat[[0, -1]], [start, goal], atol=1e-9)
    assert route.length == pytest.approx(GEOD.line_length(lonlat[:, 0], lonlat[:, 1]), rel=1e-3)
    assert feature["properties"]["length"] == route.length and route.highest_risk > 0.9


def test_any_geo_interface_in_the_plane_is_exported(roads):
    class Route:
        def __init__(self, coordinates, field):
            self.coordinates, self.field = coordinates, field

        @property
        def __geo_interface__(self):
            return {"type": "Feature", "properties": {"cost": np.float64(1.5)},
                    "geometry": {"type": "LineString", "coordinates": self.coordinates}}

    lonlat = np.array([[11.55, 48.13], [11.56, 48.14]])
    doc = io.to_geojson(Route(io.to_plane(roads, lonlat), roads))
    assert doc["features"][0]["properties"] == {"cost": 1.5}
    np.testing.assert_allclose(doc["features"][0]["geometry"]["coordinates"], lonlat, atol=1e-10)
    json.dumps(doc)
    # With no field to say where they are, coordinates are named a local plane, never lon/lat.
    alone = io.to_geojson(np.array([[0.5, 0.5], [1.0, 2.0]]))
    assert alone["features"][0]["geometry"] == {"type": "LineString", "coordinates": [[0.5, 0.5], [1.0, 2.0]]}
    assert "vesk plane" in alone["crs"]["properties"]["name"]


CRS_CASES = {
    "lonlat": (roads_doc(), None, 4326),
    "projected": ({"type": "FeatureCollection", "crs": {"type": "name", "properties": {"name": "EPSG:25832"}},
                   "features": [{"type": "Feature", "properties": {"name": "a", "n": 3}, "falloff": [40, 10, 30],
                                 "geometry": {"type": "LineString", "coordinates": [[690000, 5334000], [691000, 5334600]]}}]},
                  None, 25832),
    "plane": ({"type": "MultiLineString", "coordinates": [[[0, 0], [900, 300]], [[50, 50], [60, 800]]]},
              None, None),
}


@pytest.mark.parametrize("case", CRS_CASES)
def test_reading_the_export_gives_the_same_field(case, tmp_path):
    doc, crs, _ = CRS_CASES[case]
    field = io.read_field(copy.deepcopy(doc), crs=crs, falloff=25)
    path = tmp_path / "field.geojson"
    io.write_geojson(field, path)
    # Through the file, and through the field's own plane document.
    for again in (io.read_field(path), io.read_field(field.toRGeoJSON()), io.read_field(field)):
        assert io.plane_crs(again) == io.plane_crs(field)
        assert io.input_crs(again) == io.input_crs(field)
        assert len(again) == len(field)
        for a, b in zip(again, field):
            assert type(a) is type(b) and a.properties == b.properties
            np.testing.assert_allclose(a.repulsion, b.repulsion)
            np.testing.assert_allclose(a.coordinates if a.RGJType == "LineString" else np.vstack(a.coordinates),
                                       b.coordinates if b.RGJType == "LineString" else np.vstack(b.coordinates),
                                       atol=1e-6)
        assert {k: v for k, v in again.extra_info.items()} == field.extra_info


@pytest.mark.parametrize("case", CRS_CASES)
def test_geopandas_reads_the_export_in_the_right_crs(case, tmp_path):
    geopandas = pytest.importorskip("geopandas")
    doc, crs, epsg = CRS_CASES[case]
    field = io.read_field(copy.deepcopy(doc), crs=crs, falloff=25)
    path = tmp_path / "field.geojson"
    io.write_geojson(field, path)
    frame = geopandas.read_file(path)
    if epsg is None:
        assert frame.crs is not None and not frame.crs.is_geographic
        assert frame.crs.equals(io.plane_crs(field))
    else:
        assert frame.crs.to_epsg() == epsg
    first = np.asarray(frame.geometry.iloc[0].geoms[0].coords if case == "plane"
                       else frame.geometry.iloc[0].coords)
    source = doc if case == "plane" else doc["features"][0]["geometry"]
    expected = source["coordinates"][0] if case == "plane" else source["coordinates"]
    np.testing.assert_allclose(first, expected, atol=1e-7)
    # The field's own plane document names its plane for geopandas too.
    plane_path = tmp_path / "plane.geojson"
    plane_path.write_text(json.dumps(field.toRGeoJSON(), default=lambda a: a.tolist()))
    assert geopandas.read_file(plane_path).crs.equals(io.plane_crs(field))


# ------------------------------------------------------------------ shapely and GeoDataFrames

def test_from_shapes_takes_shapely_and_geo_interfaces():
    shapely = pytest.importorskip("shapely")
    from shapely.geometry import LineString, MultiLineString

    shapes = [LineString(EAST_WEST), MultiLineString(RING),
              {"type": "LineString", "coordinates": NORTH_SOUTH}]
    field = io.from_shapes(shapes, falloff=20, properties=[{"n": 1}, {"n": 2}, {"n": 3}])
    roads = io.read_field(roads_doc(), falloff=20)
    assert io.plane_crs(field) == io.plane_crs(roads)
    np.testing.assert_allclose(field[0].coordinates, roads[0].coordinates)
    assert [r.properties for r in field] == [{"n": 1}, {"n": 2}, {"n": 3}]
    assert shapely.equals_exact(shapely.geometry.shape(io.to_geojson(field)["features"][0]["geometry"]),
                                shapes[0], 1e-9)
    with pytest.raises(ValueError, match="1 properties for 3 geometries"):
        io.from_shapes(shapes, properties=[{}])


@pytest.fixture
def projected_frame():
    geopandas = pytest.importorskip("geopandas")
    from shapely.geometry import LineString, MultiLineString

    return geopandas.GeoDataFrame(
        {"name": ["A9", "B2", "ring"], "lanes": [3, 2, 1], "width": [12.5, 7.0, 5.0],
         "reach": [30.0, 20.0, 10.0]},
        geometry=[LineString([(690000, 5334000), (691000, 5334600)]),
                  LineString([(690500, 5333000), (690400, 5335000)]),
                  MultiLineString([[(689000, 5334000), (689500, 5334500)], [(689600, 5334400), (690000, 5334000)]])],
        crs="EPSG:25832")


@pytest.mark.parametrize("falloff, expected", [
    ("reach", [900, 400, 100]),
    (15.0, [225, 225, 225]),
])
def test_a_geodataframe_round_trips(projected_frame, falloff, expected):
    field = io.from_geodataframe(projected_frame, falloff=falloff)
    assert io.plane_crs(field).to_epsg() == 25832
    np.testing.assert_allclose([r.repulsion[0, 0] for r in field], expected)
    back = io.to_geodataframe(field)
    assert back.crs == projected_frame.crs
    assert back.geometry.geom_equals_exact(projected_frame.geometry, 1e-9).all()
    for column in ("name", "lanes", "width", "reach"):
        assert back[column].tolist() == projected_frame[column].tolist()
    np.testing.assert_allclose(np.array(back["repulsion"].tolist()), [r.repulsion for r in field])
    # And once more, the repulsion column now setting the model.
    again = io.from_geodataframe(back)
    np.testing.assert_allclose([r.repulsion for r in again], [r.repulsion for r in field])


def test_a_lonlat_geodataframe_comes_back_in_longitude_latitude(roads):
    geopandas = pytest.importorskip("geopandas")
    frame = io.to_geodataframe(roads)
    assert frame.crs.equals(pyproj.CRS("OGC:CRS84"))
    np.testing.assert_allclose(np.asarray(frame.geometry.iloc[0].coords), EAST_WEST, atol=1e-10)
    field = io.from_geodataframe(frame.to_crs("EPSG:4326"))
    np.testing.assert_allclose(field[1].coordinates, roads[1].coordinates, atol=1e-6)
    assert [r.properties for r in field] == [r.properties for r in roads]
    assert isinstance(frame, geopandas.GeoDataFrame)


def test_a_bad_falloff_column_is_named(projected_frame):
    with pytest.raises(ValueError, match="falloff column 'range'"):
        io.from_geodataframe(projected_frame, falloff="range")
    projected_frame.loc[1, "reach"] = -3.0
    with pytest.raises(ValueError, match=r"feature 1 \('B2'\): falloff must be"):
        io.from_geodataframe(projected_frame, falloff="reach")


def test_docstring_examples_hold():
    import doctest

    result = doctest.testmod(io)
    assert result.attempted > 0 and result.failed == 0


# ------------------------------------------------------------------ command line

@pytest.fixture
def roads_file(tmp_path):
    path = tmp_path / "roads.geojson"
    path.write_text(json.dumps(roads_doc()))
    return path


def test_render_chooses_the_writer_by_the_outputs_suffix(roads_file, tmp_path, capsys):
    rasterio = pytest.importorskip("rasterio")
    from vesk import cli

    field = io.read_field(roads_file, falloff=20)
    for name in ("risk.tif", "risk.npy", "risk.geojson", "risk.png"):
        target = tmp_path / name
        args = ["render", str(roads_file), "--falloff", "20", "--resolution", "40", "-o", str(target)]
        assert cli.main(args) == 0, capsys.readouterr().err
    with rasterio.open(tmp_path / "risk.tif") as tif:
        assert tif.width == 40 and pyproj.CRS(tif.crs.to_wkt()).is_geographic
    values = np.load(tmp_path / "risk.npy")
    image, _ = field.to_image(resolution=40)
    assert values.shape == image.shape and values.max() > 0.9
    again = io.read_field(tmp_path / "risk.geojson")
    assert io.plane_crs(again) == io.plane_crs(field) and len(again) == 3
    np.testing.assert_allclose(again[2].repulsion, 400 * np.eye(2))
    assert (tmp_path / "risk.png").read_bytes()[:4] == b"\x89PNG"


def test_route_takes_longitude_latitude_and_prices_in_metres(roads_file, capsys):
    from vesk import cli

    start, goal = (11.56, 48.125), (11.56, 48.135)   # straight across the east-west road
    points = [f"{lon},{lat}" for lon, lat in (start, goal)]
    assert cli.main(["route", str(roads_file), *points, "--falloff", "20", "--step", "0.5"]) == 0
    out = capsys.readouterr().out
    length = float(out.split("length ")[1].split(",")[0])
    assert length == pytest.approx(GEOD.inv(*start, *goal)[2], rel=1e-3)
    # Crossing one road square on: the integral of exp(-(d/20)^2) over the line, 20 sqrt(pi).
    area = float(out.split("accumulated risk ")[1].split(",")[0])
    assert area == pytest.approx(20 * math.sqrt(math.pi), rel=0.02)


ROUTE = ["11.55,48.13", "11.56,48.14"]


@pytest.mark.parametrize("args, said", [
    (ROUTE + ["--crs", "EPSG:0"], "is not a coordinate system"),
    (ROUTE + ["--falloff", "-3"], "--falloff"),
    (ROUTE + ["--falloff", "10,20"], "--falloff"),
    (["11.56,48.1", "11.56,95", "--falloff", "20"], "outside what the field's coordinate system covers"),
])
def test_command_line_geodata_mistakes_are_one_line(roads_file, capsys, args, said):
    from vesk import cli

    assert cli.main(["route", str(roads_file), *args]) == 2
    err = capsys.readouterr().err
    assert said in err and err.count("\n") == 1


@pytest.mark.parametrize("doc, crs, label", [
    (roads_doc(), None, "x (EPSG:32632)"),
    (CRS_CASES["plane"][0], None, "x (vesk plane)"),
    (CRS_CASES["projected"][0], None, "x (EPSG:25832)"),
])
def test_pictures_name_the_plane_shortly(doc, crs, label):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from vesk import plot

    field = io.read_field(copy.deepcopy(doc), crs=crs, falloff=25)
    drawn = plot.show_field(field, Figure().add_subplot(), resolution=16, colorbar=False)
    assert drawn.ax.get_xlabel() == label


def test_command_line_says_the_scale_warning_in_one_line(roads_file, capsys):
    from vesk import cli

    assert cli.main(["route", str(roads_file), "11.55,48.13", "11.56,48.14", "--step", "5"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("vesk: warning: falloff lengths 1 to 1 m")
