"""GeoJSON export of a field: the document, its keys and box, and a read-back
of every feature's geometry."""

import json
from collections import OrderedDict, UserDict

import numpy as np
import pytest
import shapely.geometry

from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ

from scripted import ScriptedRGJ, VertexRGJ


def pair(*names):
    return [ScriptedRGJ(n) for n in names]


def test_empty_field_document():
    assert list(RiskField().toRGeoJSON().items()) == [
        ("type", "FeatureCollection"), ("_version_", "2D"), ("features", [])]


def test_features_are_the_rgjs_own_in_order():
    rgjs = pair("a", "b")
    doc = RiskField(rgjs).toRGeoJSON()
    assert [f["properties"]["name"] for f in doc["features"]] == ["a", "b"]
    assert all(r.calls_to("toRGeoJSON") for r in rgjs)


@pytest.mark.parametrize("extra, keys, values", [
    ({"owner": "me"}, ["type", "_version_", "features", "owner"], {"owner": "me"}),
    ({"type": "Other", "z": 1}, ["type", "_version_", "features", "z"], {"type": "Other"}),
    (OrderedDict(b=1, a=2), ["type", "_version_", "features", "b", "a"], {"a": 2}),
    (UserDict(k="v"), ["type", "_version_", "features", "k"], {"k": "v"}),
])
def test_extra_info_is_merged(extra, keys, values):
    field = RiskField(pair("a"), extra_info=extra)
    doc = field.toRGeoJSON()
    assert list(doc) == keys
    assert all(doc[k] == v for k, v in values.items())


def test_box_is_the_extent_in_geojson_order_and_last():
    field = RiskField(pair("a"), extra_info={"bbox": "mine", "z": 0})
    field.center_point, field.size = np.array([5.0, 2.0]), np.array([10.0, 4.0])
    doc = field.toRGeoJSON(True)
    assert doc["bbox"] == [0.0, 0.0, 10.0, 4.0]
    assert list(doc) == ["type", "_version_", "features", "bbox", "z"]  # replaced in place
    assert "bbox" not in RiskField(pair("a")).toRGeoJSON(return_bbox=False)


def test_geo_interface_is_the_document_without_box():
    class Sub(RiskField):
        def toRGeoJSON(self, return_bbox=False):
            return {"called with": return_bbox}

    field = RiskField(pair("a", "b"), extra_info={"k": 1})
    assert field.__geo_interface__ == field.toRGeoJSON()
    assert Sub().__geo_interface__ == {"called with": False}
    assert "shapely" in type(field).__geo_interface__.__doc__
    with pytest.raises(AttributeError):
        field.__geo_interface__ = {}


@pytest.mark.parametrize("setup, error, message", [
    (lambda f: setattr(f, "rgjs", None), TypeError, "'NoneType' object is not iterable"),
    (lambda f: setattr(f, "extra_info", None), TypeError,
     "argument after \\*\\* must be a mapping, not NoneType"),
    (lambda f: setattr(f, "extra_info", [1]), TypeError, "'list' object is not a mapping"),
])
def test_unusable_fields(setup, error, message):
    field = RiskField(pair("a"))
    setup(field)
    with pytest.raises(error, match=message):
        field.toRGeoJSON()


def test_box_without_size_fails_like_get_extent():
    field = RiskField()
    with pytest.raises(TypeError):
        field.toRGeoJSON(True)


def test_argument_count():
    with pytest.raises(TypeError, match=r"toRGeoJSON\(\) takes at most 1 positional argument \(2 given\)"):
        RiskField().toRGeoJSON(True, True)


def test_document_reads_back_as_geojson():
    rng = np.random.default_rng(0)
    rgjs = [
        LineStringRGJ(coordinates=rng.uniform(-5, 5, (4, 2)), properties={"k": 1}),
        MultiLineStringRGJ(coordinates=[rng.uniform(-5, 5, (2, 2)), rng.uniform(-5, 5, (3, 2))],
                           properties={"k": 2}),
        VertexRGJ(rng.uniform(-5, 5, (3, 2)), np.eye(2), {"k": 3}),
    ]
    field = RiskField(rgjs, extra_info={"name": "harbour"})
    doc = json.loads(json.dumps(field.toRGeoJSON(return_bbox=True)))
    assert doc["type"] == "FeatureCollection" and len(doc["features"]) == 3
    for rgj, feature in zip(rgjs, doc["features"]):
        assert feature["type"] == "Feature" and feature["properties"] == rgj.properties
        geom = shapely.geometry.shape(feature)
        assert geom.geom_type == rgj.RGJType
        if isinstance(rgj, MultiLineStringRGJ):
            assert len(geom.geoms) == len(rgj.coordinates)
            for part, coords in zip(geom.geoms, rgj.coordinates):
                assert np.allclose(part.coords, coords)
        else:
            assert np.allclose(shapely.get_coordinates(geom), rgj.coordinates)
    left, bottom, right, top = doc["bbox"]
    assert left <= field.bbox[0][0] and right >= field.bbox[1][0]
    assert bottom <= field.bbox[0][1] and top >= field.bbox[1][1]
