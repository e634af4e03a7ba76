"""Geodata in and out: GeoJSON, coordinate systems, GeoTIFF, shapely and GeoDataFrames.

A `RiskField` computes in a plane whose units are its lengths. This module puts
real data into such a plane and gets results back out where they came from:

- Longitude/latitude (GeoJSON's default, or any geographic CRS) is projected
  to a local metric plane chosen for the data's extent: its UTM zone, or a
  transverse Mercator centred on the data when it spans zones or lies beyond
  UTM's latitudes. A projected CRS is used as it is; coordinates that say
  nothing and cannot be longitude/latitude are taken as plain plane
  coordinates.
- The field remembers both CRSs in its ``extra_info``: ``"crs"`` is a GeoJSON
  crs member naming the plane (so the field's own ``toRGeoJSON`` names the CRS
  of its coordinates) and ``"input_crs"``, present when the input's CRS was
  another, names the CRS that outputs go back to. `plane_crs` and `input_crs`
  read them; pickles and merges carry them along with ``extra_info``.
- Queries take plane coordinates; `to_plane` and `from_plane` move points
  between the input's CRS and the plane. `write_geojson`, `to_geodataframe`
  and `write_geotiff` give their results in the input's CRS.

Falloffs are lengths in metres (in the plane's units when it has no CRS): a
falloff L is the distance at which a hazard's risk has fallen to e^-1, the
repulsion L² I. Two lengths and an angle, [L1, L2, degrees], give an
elliptic falloff, L1 along the direction at that angle counter-clockwise from
the plane's x axis (east) and L2 across it. A feature's ``"repulsion"`` member
is in the plane's units squared (square metres for longitude/latitude input).

pyproj is a dependency; rasterio and geopandas come with the extra
``vesk[geo]`` and are imported only by the functions that need them.
"""

import importlib
import json
import math
import numbers
import os
import warnings
from functools import lru_cache

import numpy as np
import pyproj
from pyproj.crs import ProjectedCRS
from pyproj.crs.coordinate_operation import TransverseMercatorConversion, UTMConversion

from vesk._optional import require
from vesk.field import geometry
from vesk.field.ambrel import RiskField

__all__ = [
    "read_field", "from_shapes", "from_geodataframe", "to_geodataframe",
    "to_geojson", "write_geojson", "write_geotiff",
    "plane_crs", "input_crs", "to_plane", "from_plane",
    "repulsion_from_falloff", "GeodataWarning",
]


class GeodataWarning(UserWarning):
    """Something in the data is probably not what was meant (scale, units, dropped values)."""


# Plain plane coordinates: an engineering CRS, so that no reader takes them for lon/lat.
PLANE = "plane"
_PLANE_WKT = ('ENGCRS["vesk plane",EDATUM["unknown"],CS[Cartesian,2],'
              'AXIS["x",east,ORDER[1],LENGTHUNIT["metre",1]],'
              'AXIS["y",north,ORDER[2],LENGTHUNIT["metre",1]]]')
_LONLAT = "OGC:CRS84"
_DOC_MEMBERS = ("type", "features", "_version_", "bbox", "crs", "input_crs", "plane_crs")


# ---------------------------------------------------------------- CRS helpers

@lru_cache(maxsize=64)
def _crs_from_text(text):
    return pyproj.CRS.from_wkt(_PLANE_WKT) if text == PLANE else pyproj.CRS.from_user_input(text)


@lru_cache(maxsize=64)
def _crs_text(crs):
    """A short name for a CRS when an authority knows it exactly, else its WKT."""
    if crs.type_name == "Engineering CRS" and crs.name == "vesk plane":
        return PLANE
    # A search of the authorities' database is slow; the planes made here are in none.
    known = not crs.name.startswith("vesk local")
    authority = crs.to_authority(min_confidence=100) if known else None
    return f"{authority[0]}:{authority[1]}" if authority else crs.to_wkt()


def _as_crs(value, what):
    if value is None or isinstance(value, pyproj.CRS):
        return value
    try:
        if isinstance(value, str):
            return _crs_from_text(value)
        return pyproj.CRS.from_user_input(value)
    except pyproj.exceptions.CRSError as err:
        raise ValueError(f"{what}: {value!r} is not a coordinate system pyproj knows ({err})") from None


def _crs_member(crs):
    """The GeoJSON crs member naming crs."""
    text = _crs_text(crs)
    if text == PLANE:
        text = _PLANE_WKT
    elif "[" not in text:   # an authority code rather than WKT
        authority, code = text.split(":", 1)
        text = f"urn:ogc:def:crs:{authority}::{code}"
    return {"type": "name", "properties": {"name": text}}


def _crs_of_member(member):
    """The CRS a document's crs member names, or None when it names none."""
    if member is None:
        return None
    props = member.get("properties") if isinstance(member, dict) else None
    kind = member.get("type") if isinstance(member, dict) else None
    if kind == "name" and isinstance(props, dict) and isinstance(props.get("name"), str):
        return _as_crs(props["name"], "the document's crs member")
    if kind == "EPSG" and isinstance(props, dict) and "code" in props:
        return _as_crs(f"EPSG:{props['code']}", "the document's crs member")
    raise ValueError(f"the document's crs member {member!r} names no coordinate system "
                     "vesk can read; give crs=")


def _is_lonlat_wgs84(crs):
    return crs.is_geographic and crs.equals(pyproj.CRS(_LONLAT), ignore_axis_order=True)


@lru_cache(maxsize=64)
def _transformer(source_text, target_text):
    return pyproj.Transformer.from_crs(_crs_from_text(source_text), _crs_from_text(target_text),
                                       always_xy=True)


def _transform(source, target, points):
    """(n, 2) points from one CRS to another; unchanged when either is None or both are one."""
    points = np.array(np.atleast_2d(np.asarray(points, dtype=float)), dtype=float)
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError(f"points must be (n, 2) coordinates, got shape {points.shape}")
    if source is None or target is None or source == target or not len(points):
        return points
    x, y = _transformer(_crs_text(source), _crs_text(target)).transform(points[:, 0], points[:, 1])
    return np.column_stack([x, y])


def _utm_zone(lon):
    return int(math.floor((lon + 180.0) / 6.0)) % 60 + 1


def _metric_plane(geographic, lon, lat):
    """A metric plane for lon/lat data: its UTM zone, else a local transverse Mercator."""
    # Data across the antimeridian: measure longitudes from 0 to 360 instead.
    if lon.max() - lon.min() > 180.0:
        lon = np.mod(lon, 360.0)
    west, east, south, north = lon.min(), lon.max(), lat.min(), lat.max()
    centre_lon = (west + east) / 2.0
    centre_lon = (centre_lon + 180.0) % 360.0 - 180.0
    centre_lat = (south + north) / 2.0
    geodetic = geographic.geodetic_crs
    if _utm_zone(west) == _utm_zone(east) and -80.0 <= south and north <= 84.0:
        zone = _utm_zone(centre_lon)
        if _is_lonlat_wgs84(geodetic):
            return pyproj.CRS.from_epsg((32600 if centre_lat >= 0 else 32700) + zone)
        return ProjectedCRS(conversion=UTMConversion(zone, "N" if centre_lat >= 0 else "S"),
                            geodetic_crs=geodetic)
    # Rounded so that reading the same data again chooses the very same plane.
    lat0, lon0 = round(float(centre_lat), 4), round(float(centre_lon), 4)
    return ProjectedCRS(
        conversion=TransverseMercatorConversion(latitude_natural_origin=lat0,
                                                longitude_natural_origin=lon0),
        geodetic_crs=geodetic, name=f"vesk local transverse Mercator {lat0} {lon0}")


def _metres_per_unit(crs):
    if crs is None or crs.type_name == "Engineering CRS" or not crs.axis_info:
        return 1.0
    return crs.axis_info[0].unit_conversion_factor or 1.0


def _unit_name(crs):
    if crs is None or crs.type_name == "Engineering CRS" or not crs.axis_info:
        return "units"
    return {"metre": "m"}.get(crs.axis_info[0].unit_name, crs.axis_info[0].unit_name)


def plane_crs(field):
    """The CRS of the field's plane coordinates.

    Parameters
    ----------
    field : RiskField

    Returns
    -------
    pyproj.CRS or None
        The plane read from the field's ``extra_info["crs"]``: a metric CRS
        for geodata, a local engineering CRS named "vesk plane" for plain
        plane coordinates, None for a field that records no CRS.

    Examples
    --------
    >>> field = read_field({"type": "LineString", "coordinates": [[500000, 5700000],
    ...                     [500100, 5700000]], "crs": {"type": "name",
    ...                     "properties": {"name": "EPSG:32632"}}}, falloff=20)
    >>> plane_crs(field).to_epsg()
    32632
    """
    info = field.extra_info
    if not isinstance(info, dict) or info.get("crs") is None:
        return None
    return _crs_of_member(info["crs"])


def input_crs(field):
    """The CRS the field's data came in, and where its geographic outputs go back to.

    Parameters
    ----------
    field : RiskField

    Returns
    -------
    pyproj.CRS or None
        ``extra_info["input_crs"]`` when the field records one, else the plane's CRS.
    """
    info = field.extra_info
    if isinstance(info, dict) and info.get("input_crs") is not None:
        return _as_crs(info["input_crs"], "the field's input_crs")
    return plane_crs(field)


def to_plane(field, points):
    """Points from the field's input CRS to its plane, where queries take them.

    Parameters
    ----------
    field : RiskField
    points : array_like, shape (n, 2) or (2,)
        Coordinates in the input's CRS (longitude, latitude for geographic input).

    Returns
    -------
    numpy.ndarray, shape (n, 2)

    Examples
    --------
    >>> field = read_field({"type": "LineString", "coordinates": [[9.0, 48.0], [9.01, 48.0]]},
    ...                    falloff=20)
    >>> plane_crs(field).to_epsg()
    32632
    >>> x, y = to_plane(field, [9.0, 48.0])[0]
    >>> float(round(x)), float(round(y))
    (500000.0, 5316300.0)
    """
    return _transform(input_crs(field), plane_crs(field), points)


def from_plane(field, points):
    """Points from the field's plane back to its input CRS.

    Parameters
    ----------
    field : RiskField
    points : array_like, shape (n, 2) or (2,)
        Plane coordinates, as queries and routes use them.

    Returns
    -------
    numpy.ndarray, shape (n, 2)
    """
    return _transform(plane_crs(field), input_crs(field), points)


# ------------------------------------------------------------------- falloff

def repulsion_from_falloff(falloff):
    """The repulsion matrix of a falloff.

    Parameters
    ----------
    falloff : float or sequence of three floats
        A length L (risk e^-1 at distance L, repulsion L² I), or
        [L1, L2, angle]: L1 along the direction at `angle` degrees
        counter-clockwise from the x axis, L2 across it.

    Returns
    -------
    numpy.ndarray, shape (2, 2)

    Raises
    ------
    ValueError
        For anything but positive finite lengths and a finite angle.

    Examples
    --------
    >>> repulsion_from_falloff(20).tolist()
    [[400.0, 0.0], [0.0, 400.0]]
    >>> np.round(repulsion_from_falloff([30, 10, 90]), 9).tolist()
    [[100.0, 0.0], [0.0, 900.0]]
    """
    values = falloff if isinstance(falloff, (list, tuple, np.ndarray)) else [falloff]
    good = (len(values) in (1, 3) and all(_is_number(v) and math.isfinite(v) for v in values)
            and all(v > 0 for v in values[:2]))
    if not good:
        raise ValueError(f"falloff must be a positive length or [length, length, angle in "
                         f"degrees], got {falloff!r}")
    if len(values) == 1:
        return float(values[0]) ** 2 * np.eye(2)
    along, across, angle = (float(v) for v in values)
    c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    rotation = np.array([[c, -s], [s, c]])
    return rotation @ np.diag([along ** 2, across ** 2]) @ rotation.T


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _falloff_lengths(rgj):
    matrix = np.asarray(rgj.repulsion, dtype=float)[:2, :2]
    return np.sqrt(np.linalg.eigvalsh((matrix + matrix.T) / 2.0))


def _check_scale(field, unit, guessed_lonlat):
    """Warns once when the falloffs cannot give a useful picture of the data's extent."""
    if not len(field):
        return
    (x0, y0), (x1, y1) = np.asarray(field.bbox, dtype=float)
    extent = max(x1 - x0, y1 - y0)
    if not extent > 0:
        return
    lengths = np.concatenate([_falloff_lengths(rgj) for rgj in field.rgjs])
    shortest, longest = float(lengths.min()), float(lengths.max())
    scale = (f"falloff lengths {shortest:.3g} to {longest:.3g} {unit} against the data's "
             f"extent of {extent:.3g} {unit}")
    if longest < extent / 1000.0:
        hint = " (if the coordinates are not longitude/latitude, give crs='plane')" if guessed_lonlat else ""
        warnings.warn(f"{scale}: the hazards will be hairlines in any map of the whole; "
                      f"give falloff= in metres{hint}", GeodataWarning, stacklevel=3)
    elif shortest > extent:
        warnings.warn(f"{scale}: the whole area will read as high risk; check the coordinate "
                      f"system and the falloff", GeodataWarning, stacklevel=3)


def _check_distortion(plane, xy, chosen):
    """Warns when the plane's lengths are far from ground lengths somewhere in the data."""
    if not plane.is_projected or not len(xy):
        return
    (x0, y0), (x1, y1) = xy.min(axis=0), xy.max(axis=0)
    grid = np.array([[x, y] for x in (x0, (x0 + x1) / 2, x1) for y in (y0, (y0 + y1) / 2, y1)])
    lon, lat = _transform(plane, pyproj.CRS(_LONLAT), grid).T
    factors = pyproj.Proj(plane).get_factors(lon, lat)
    scales = np.sqrt(np.asarray(factors.meridional_scale) * np.asarray(factors.parallel_scale))
    worst = float(scales[np.argmax(np.abs(scales - 1.0))])
    if abs(worst - 1.0) > 0.01:
        advice = ("the data span too wide an area for one plane of true lengths" if chosen else
                  "falloffs and lengths are in its units, not ground metres; give crs= a local "
                  "metric CRS (or read longitude/latitude data as such)")
        warnings.warn(f"{plane.name} scales lengths by up to {worst:.3g} where the data lie: "
                      f"{advice}", GeodataWarning, stacklevel=3)


# ------------------------------------------------------------------- reading

class _Hazard:
    """One geometry of the input, before its RGJ is made."""

    __slots__ = ("where", "kind", "shape", "first", "count", "repulsion", "falloff", "properties")


def _is_position(value):
    """A sequence of scalars (to be checked as numbers), as against a sequence of sequences."""
    return (isinstance(value, (list, tuple, np.ndarray)) and len(value) > 0
            and not isinstance(value[0], (list, tuple, np.ndarray)))


def _collect_positions(coordinates, rows, where):
    """The coordinates' nesting with each position replaced by its row in rows."""
    if _is_position(coordinates):
        if len(coordinates) < 2 or not all(_is_number(v) for v in coordinates):
            raise ValueError(f"{where}: position {list(coordinates)!r} is not two numbers")
        rows.append((coordinates[0], coordinates[1], len(coordinates) > 2))
        return len(rows) - 1
    if isinstance(coordinates, (list, tuple, np.ndarray)):
        return [_collect_positions(part, rows, where) for part in coordinates]
    raise ValueError(f"{where}: coordinates hold {coordinates!r}, not positions")


def _rebuild(shape, xy):
    if isinstance(shape, int):
        return xy[shape]
    return [_rebuild(part, xy) for part in shape]


def _describe(index, feature):
    label = f"feature {index}"
    name = feature.get("id") if isinstance(feature, dict) else None
    if name is None and isinstance(feature, dict) and isinstance(feature.get("properties"), dict):
        name = feature["properties"].get("name")
    return f"{label} ({name!r})" if name is not None else label


def _geometries(geom, where):
    """(where, geometry) pairs, GeometryCollections flattened."""
    if geom is None:
        raise ValueError(f"{where}: the geometry is null")
    if not isinstance(geom, dict):
        raise ValueError(f"{where}: the geometry is a {type(geom).__name__}, not a GeoJSON object")
    if geom.get("type") == "GeometryCollection":
        members = geom.get("geometries")
        if not isinstance(members, list):
            raise ValueError(f"{where}: the GeometryCollection has no list of geometries")
        for i, member in enumerate(members):
            yield from _geometries(member, f"{where}, member {i} of its GeometryCollection")
    else:
        yield where, geom


def _features(doc):
    """(where, feature-like dict, geometry) for every geometry of a document."""
    if not isinstance(doc, dict):
        raise ValueError(f"the document is a {type(doc).__name__}, not a GeoJSON object")
    kind = doc.get("type")
    if kind == "FeatureCollection":
        features = doc.get("features")
        if not isinstance(features, list):
            raise ValueError("the FeatureCollection has no list of features")
        for i, feature in enumerate(features):
            where = _describe(i, feature)
            if not isinstance(feature, dict) or feature.get("type") != "Feature":
                raise ValueError(f"{where}: not a GeoJSON Feature")
            if "geometry" not in feature:
                raise ValueError(f"{where}: no geometry member")
            for place, geom in _geometries(feature["geometry"], where):
                yield place, feature, geom
    elif kind == "Feature":
        if "geometry" not in doc:
            raise ValueError("feature 0: no geometry member")
        for place, geom in _geometries(doc["geometry"], _describe(0, doc)):
            yield place, doc, geom
    elif isinstance(kind, str):
        for place, geom in _geometries(doc, "the geometry"):
            yield place, {}, geom
    else:
        raise ValueError("the document has no GeoJSON type")


def _parse(doc):
    """The hazards of a document and their positions as an (n, 2) array."""
    known = geometry._RGJ_TYPES
    hazards, rows = [], []
    for where, feature, geom in _features(doc):
        kind = geom.get("type")
        if kind not in known:
            raise ValueError(f"{where}: geometry type {kind!r} is not one vesk knows "
                             f"({', '.join(sorted(known))})")
        if "coordinates" not in geom:
            raise ValueError(f"{where}: the {kind} has no coordinates")
        hazard = _Hazard()
        hazard.where, hazard.kind, hazard.first = where, kind, len(rows)
        hazard.shape = _collect_positions(geom["coordinates"], rows, where)
        hazard.count = len(rows) - hazard.first
        properties = feature.get("properties")
        if properties is not None and not isinstance(properties, dict):
            raise ValueError(f"{where}: properties are a {type(properties).__name__}, not an object")
        hazard.properties = dict(properties or {})
        hazard.repulsion = feature.get("repulsion", geom.get("repulsion"))
        hazard.falloff = feature.get("falloff", geom.get("falloff", hazard.properties.get("falloff")))
        hazards.append(hazard)
    xy = np.array([row[:2] for row in rows], dtype=float).reshape(-1, 2)
    bad = ~np.isfinite(xy).all(axis=1)
    if bad.any():
        raise ValueError(f"{_first_hazard(hazards, bad).where}: coordinates hold a NaN or "
                         f"infinite value")
    dropped = sum(any(row[2] for row in rows[h.first:h.first + h.count]) for h in hazards)
    if dropped:
        warnings.warn(f"coordinates beyond x, y dropped in {dropped} of {len(hazards)} "
                      f"geometries (vesk works in the plane)", GeodataWarning, stacklevel=3)
    return hazards, xy


def _could_be_lonlat(xy):
    return bool(len(xy)) and bool(np.all(np.abs(xy[:, 0]) <= 180.0) and np.all(np.abs(xy[:, 1]) <= 90.0))


def _first_hazard(hazards, bad_rows):
    return next(h for h in hazards if bad_rows[h.first:h.first + h.count].any())


def _choose_crs(doc, crs, hazards, xy):
    """The coordinates' CRS, the CRS outputs go to, the plane, and whether lon/lat was guessed."""
    given = _as_crs(crs, "crs") if crs is not None else _crs_of_member(doc.get("crs"))
    guessed = False
    if given is None and "crs" in doc:
        # A null crs member says that no CRS can be assumed: plain plane coordinates.
        given = _crs_from_text(PLANE)
    elif given is None:
        guessed = _could_be_lonlat(xy)
        given = pyproj.CRS(_LONLAT) if guessed else _crs_from_text(PLANE)
    plane = _as_crs(doc.get("plane_crs"), "the document's plane_crs member")
    if plane is None:
        plane = given
        if given.is_geographic and len(xy):
            bad = np.abs(xy[:, 1]) > 90.0
            if bad.any():
                latitude = xy[bad, 1][0]
                raise ValueError(f"{_first_hazard(hazards, bad).where}: latitude {latitude:g} "
                                 f"is beyond ±90")
            plane = _metric_plane(given, xy[:, 0], xy[:, 1])
    # A document of the field's own plane coordinates names where its outputs go.
    source = _as_crs(doc.get("input_crs"), "the document's input_crs member") or given
    return given, source, plane, guessed


def read_field(source, *, crs=None, falloff=None, minimum_cell_size=..., progress=None):
    """A RiskField from GeoJSON: a path, a parsed document, or an object with ``__geo_interface__``.

    Parameters
    ----------
    source : str, os.PathLike, dict or object with ``__geo_interface__``
        A FeatureCollection, a Feature, a bare geometry or a GeometryCollection.
        Each geometry becomes an RGJ of its type (any type registered in
        ``vesk.field.geometry._RGJ_TYPES``); members of a GeometryCollection
        share their feature's properties and model.
    crs : str, int or pyproj.CRS, optional
        The coordinates' CRS, over the document's own "crs" member. "plane"
        (or a null "crs" member) says they are plain plane coordinates. When
        neither says anything,
        coordinates that can be longitude/latitude are (RFC 7946); others are
        plain plane coordinates.
    falloff : float or [float, float, float], optional
        The falloff of features without "repulsion" member and without a
        "falloff" member or property (see `repulsion_from_falloff`), in metres
        (plane units without CRS). Without any, a hazard has repulsion I, a
        falloff of one unit.
    minimum_cell_size : float, Ellipsis or None
        Handed to `RiskField`: ``...`` lets the quadtree choose, None builds none.
    progress : callable, optional
        Called as ``progress(done, total)`` while the geometries are made.

    Returns
    -------
    RiskField
        In a metric plane (see `plane_crs`); top-level members other than the
        GeoJSON ones are kept in its ``extra_info``.

    Raises
    ------
    ValueError
        For a document vesk cannot read, naming the feature and the problem: a
        null geometry, an unknown type, coordinates that are not finite
        numbers, an invalid repulsion or falloff, an unknown CRS.

    Warns
    -----
    GeodataWarning
        Once when coordinates beyond x, y were dropped; once when the
        falloffs are tiny or huge against the data's extent; once when a
        projected CRS is far from true lengths where the data lie.

    Examples
    --------
    >>> doc = {"type": "FeatureCollection", "features": [
    ...     {"type": "Feature", "properties": {"name": "A1"},
    ...      "geometry": {"type": "LineString", "coordinates": [[0, 0], [400, 300]]}}]}
    >>> field = read_field(doc, falloff=25)
    >>> field[0].properties, field[0].repulsion.tolist()
    ({'name': 'A1'}, [[625.0, 0.0], [0.0, 625.0]])
    >>> round(float(field.eval([[185, 170]])[0]), 4)  # 25 from the road: e^-1
    0.3679
    """
    doc = _load(source)
    hazards, xy = _parse(doc)
    given, source_crs, plane, guessed = _choose_crs(doc, crs, hazards, xy)
    if given != plane:
        projected = _transform(given, plane, xy)
        bad = ~np.isfinite(projected).all(axis=1)
        if bad.any():
            raise ValueError(f"{_first_hazard(hazards, bad).where}: coordinates outside what "
                             f"{given.name} covers")
        xy = projected
    _check_distortion(plane, xy, chosen=given.is_geographic)
    # Falloffs are metres; a repulsion is in plane units squared.
    area_per_square_metre = _metres_per_unit(plane) ** -2
    default = None
    if falloff is not None:
        default = repulsion_from_falloff(falloff) * area_per_square_metre
    rows = xy.tolist()
    rgjs = []
    for hazard in hazards:
        rgjs.append(_make_rgj(hazard, _rebuild(hazard.shape, rows), default, area_per_square_metre))
        if progress is not None and (len(rgjs) % 1024 == 0 or len(rgjs) == len(hazards)):
            progress(len(rgjs), len(hazards))
    extra = {k: v for k, v in doc.items() if k not in _DOC_MEMBERS}
    if len(xy) or not given.is_geographic:
        extra["crs"] = _crs_member(plane)
        if source_crs != plane:
            extra["input_crs"] = _crs_text(source_crs)
    field = RiskField(rgjs, extra_info=extra, minimum_cell_size=minimum_cell_size)
    _check_scale(field, _unit_name(plane), guessed)
    return field


def _load(source):
    if isinstance(source, (str, os.PathLike)):
        with open(source, encoding="utf-8") as handle:
            try:
                return json.load(handle)
            except json.JSONDecodeError as err:
                raise ValueError(f"{os.fspath(source)}: not JSON ({err})") from None
    if not isinstance(source, dict) and hasattr(source, "__geo_interface__"):
        return source.__geo_interface__
    return source


def _make_rgj(hazard, coordinates, default, area_per_square_metre):
    cls = geometry._RGJ_TYPES[hazard.kind]
    keywords = {"coordinates": coordinates, "properties": hazard.properties}
    try:
        if hazard.repulsion is not None:
            keywords["repulsion"] = hazard.repulsion
        elif hazard.falloff is not None:
            keywords["repulsion"] = repulsion_from_falloff(hazard.falloff) * area_per_square_metre
        elif default is not None:
            keywords["repulsion"] = default
        return cls(**keywords)
    except (ValueError, TypeError) as err:
        raise ValueError(f"{hazard.where}: {err}") from None


def from_shapes(geometries, *, falloff=None, properties=None, crs=None, minimum_cell_size=...):
    """A RiskField from shapely geometries or any objects with ``__geo_interface__``.

    Parameters
    ----------
    geometries : iterable
        Shapely geometries, GeoJSON geometry dicts, or objects with ``__geo_interface__``.
    falloff : float or [float, float, float], optional
        As for `read_field`.
    properties : sequence of dict, optional
        One properties dict per geometry.
    crs : str, int or pyproj.CRS, optional
        The geometries' CRS; without it the rules of `read_field` apply.
    minimum_cell_size : float, Ellipsis or None

    Returns
    -------
    RiskField

    Examples
    --------
    >>> from shapely.geometry import LineString
    >>> field = from_shapes([LineString([(0, 0), (0, 500)])], falloff=10,
    ...                     properties=[{"kind": "fence"}], crs="EPSG:32632")
    >>> round(float(field.eval([[10, 250]])[0]), 4)
    0.3679
    """
    geometries = list(geometries)
    if properties is None:
        properties = [{}] * len(geometries)
    properties = list(properties)
    if len(properties) != len(geometries):
        raise ValueError(f"{len(properties)} properties for {len(geometries)} geometries")
    features = []
    for geom, props in zip(geometries, properties):
        interface = geom if isinstance(geom, dict) or geom is None else geom.__geo_interface__
        features.append({"type": "Feature", "geometry": interface, "properties": props})
    return read_field({"type": "FeatureCollection", "features": features}, crs=crs,
                      falloff=falloff, minimum_cell_size=minimum_cell_size)


def from_geodataframe(gdf, *, falloff=None, minimum_cell_size=...):
    """A RiskField from a GeoDataFrame, in its CRS.

    Parameters
    ----------
    gdf : geopandas.GeoDataFrame
        Its non-geometry columns become properties; a "repulsion" column, as
        `to_geodataframe` writes it, sets each row's model.
    falloff : float, [float, float, float] or str, optional
        A falloff for every row (as for `read_field`), or the name of a column
        holding each row's falloff (it stays a property too).
    minimum_cell_size : float, Ellipsis or None

    Returns
    -------
    RiskField
    """
    column = falloff if isinstance(falloff, str) else None
    if column is not None and column not in gdf.columns:
        raise ValueError(f"falloff column {column!r} is not a column of the GeoDataFrame")
    doc = gdf.to_geo_dict(na="null", drop_id=True)
    for feature in doc["features"]:
        props = feature["properties"]
        if "repulsion" in props:
            feature["repulsion"] = props.pop("repulsion")
        if column is not None:
            feature["falloff"] = props[column]
        for key, value in props.items():
            if isinstance(value, np.generic):
                props[key] = value.item()
    return read_field(doc, crs=gdf.crs,
                      falloff=None if column is not None else falloff,
                      minimum_cell_size=minimum_cell_size)


# ------------------------------------------------------------------- writing

def _move_features(features, source, target):
    """Moves the features' coordinates, in place, from one CRS to another."""
    if source is None or target is None or source == target:
        return
    for feature in features:
        for where, geom in _geometries(feature.get("geometry"), "the feature"):
            rows = []
            shape = _collect_positions(geom["coordinates"], rows, where)
            xy = _transform(source, target, np.array([r[:2] for r in rows], dtype=float).reshape(-1, 2))
            geom["coordinates"] = _rebuild(shape, xy.tolist())


def _plain(value):
    """JSON-ready copies of what geometries and properties hold (arrays, numpy scalars)."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def to_geojson(obj, *, field=None):
    """A GeoJSON FeatureCollection of a field or a route, in the input's CRS.

    Parameters
    ----------
    obj : RiskField, object with ``__geo_interface__``, or array_like (k, 2)
        A field, or something in a field's plane: a route (an array of
        vertices becomes a LineString), a geometry, a Feature or a collection.
    field : RiskField, optional
        The field whose plane `obj` is in; by default `obj` itself when it is
        a field, else its ``field`` attribute when it has one. Without one the
        coordinates are written as they are, named as a local plane.

    Returns
    -------
    dict
        Coordinates in the field's input CRS; "crs" names that CRS (left out
        for longitude/latitude on WGS 84, GeoJSON's default) and "plane_crs"
        the plane, so `read_field` computes in the same plane again. A field's
        document also carries its properties, repulsions and ``extra_info``.
    """
    if isinstance(obj, RiskField):
        field = obj
        doc = _plain(obj.toRGeoJSON())
        for key in ("crs", "input_crs"):
            doc.pop(key, None)
    else:
        field = field if field is not None else getattr(obj, "field", None)
        interface = obj.__geo_interface__ if hasattr(obj, "__geo_interface__") else {
            "type": "LineString", "coordinates": np.asarray(obj, dtype=float)}
        interface = _plain(interface)
        if interface.get("type") == "FeatureCollection":
            doc = interface
        elif interface.get("type") == "Feature":
            doc = {"type": "FeatureCollection", "features": [interface]}
        else:
            doc = {"type": "FeatureCollection",
                   "features": [{"type": "Feature", "geometry": interface, "properties": {}}]}
    plane = target = None
    if field is not None:
        plane, target = plane_crs(field), input_crs(field)
        _move_features(doc["features"], plane, target)
    named = target if target is not None else _crs_from_text(PLANE)
    if not _is_lonlat_wgs84(named):
        doc["crs"] = _crs_member(named)
    if plane is not None and plane != named:
        doc["plane_crs"] = _crs_text(plane)
    return doc


def write_geojson(obj, path, *, field=None):
    """Writes `to_geojson` of a field or a route to a file.

    Parameters
    ----------
    obj : RiskField, object with ``__geo_interface__``, or array_like (k, 2)
    path : str or os.PathLike
    field : RiskField, optional
        As for `to_geojson`.
    """
    doc = to_geojson(obj, field=field)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(doc, handle)


def to_geodataframe(field):
    """A GeoDataFrame of the field's RGJs, in its input CRS.

    Parameters
    ----------
    field : RiskField

    Returns
    -------
    geopandas.GeoDataFrame
        One row per RGJ: its geometry, its properties as columns and its
        repulsion matrix (nested lists, plane units squared) in "repulsion".
    """
    geopandas = require("geopandas", "geo")
    doc = to_geojson(field)
    for feature in doc["features"]:
        feature["properties"] = dict(feature.get("properties") or {},
                                     repulsion=feature.pop("repulsion", None))
    return geopandas.GeoDataFrame.from_features(doc["features"], crs=input_crs(field))


class _RasterGrid:
    """Where a GeoTIFF's cells lie: its CRS, its top-left corner, cell sizes and shape."""

    __slots__ = ("crs", "left", "top", "cell_x", "cell_y", "width", "height")

    def transform(self):
        return (self.cell_x, 0.0, self.left, 0.0, -self.cell_y, self.top)

    def cell_centres(self, window):
        """Input-CRS centres of the window's cells, row by row from the top."""
        cols = self.left + (np.arange(window.col_off, window.col_off + window.width) + 0.5) * self.cell_x
        rows = self.top - (np.arange(window.row_off, window.row_off + window.height) + 0.5) * self.cell_y
        x, y = np.meshgrid(cols, rows)
        return np.column_stack([x.ravel(), y.ravel()])


def _raster_grid(field, cell_size, resolution, bounds, margin):
    if cell_size is not None and resolution is not None:
        raise ValueError("give cell_size or resolution, not both")
    grid = _RasterGrid()
    grid.crs = input_crs(field)
    if bounds is None:
        if field.center_point is None or field.size is None:
            raise ValueError("the field has no extent; give bounds=")
        left, right, bottom, top = (float(v) for v in field.get_extent(margin))
        corners = from_plane(field, [[left, bottom], [right, bottom], [left, top], [right, top],
                                     [(left + right) / 2, bottom], [(left + right) / 2, top],
                                     [left, (bottom + top) / 2], [right, (bottom + top) / 2]])
        (left, bottom), (right, top) = corners.min(axis=0), corners.max(axis=0)
    else:
        left, bottom, right, top = (float(v) for v in bounds)
    if not (right > left and top > bottom):
        raise ValueError(f"bounds must be (left, bottom, right, top) with some area, got "
                         f"{(left, bottom, right, top)}")
    # Plane units per input unit at the centre, so that cells are square on the ground.
    centre = np.array([(left + right) / 2, (bottom + top) / 2])
    per_x = per_y = 1.0
    if grid.crs is not None and grid.crs != plane_crs(field):
        step = 1e-3 * max(right - left, top - bottom)
        probe = to_plane(field, [centre, centre + [step, 0], centre + [0, step]])
        per_x = np.hypot(*(probe[1] - probe[0])) / step
        per_y = np.hypot(*(probe[2] - probe[0])) / step
    if cell_size is not None:
        if not (_is_number(cell_size) and cell_size > 0 and math.isfinite(cell_size)):
            raise ValueError(f"cell_size must be a positive length, got {cell_size!r}")
        grid.cell_x, grid.cell_y = cell_size / per_x, cell_size / per_y
    else:
        resolution = 512 if resolution is None else resolution
        if not (isinstance(resolution, numbers.Integral) and resolution > 0):
            raise ValueError(f"resolution must be a positive number of columns, got {resolution!r}")
        grid.cell_x = (right - left) / resolution
        grid.cell_y = grid.cell_x * per_x / per_y
    grid.left, grid.top = left, top
    grid.width = max(1, math.ceil((right - left) / grid.cell_x - 1e-6))
    grid.height = max(1, math.ceil((top - bottom) / grid.cell_y - 1e-6))
    return grid


# Side of the tiles computed as Dask tasks (a multiple of the GeoTIFF's 256 blocks).
_DASK_TILE = 2048


def _tiles(width, height, size):
    window_cls = require("rasterio.windows", "geo").Window
    for row in range(0, height, size):
        for col in range(0, width, size):
            yield window_cls(col, row, min(size, width - col), min(size, height - row))


def _window_risk(field, grid, window):
    """The field's risk at the window's cell centres, as the window's float32 block."""
    risk = field.eval(to_plane(field, grid.cell_centres(window)))
    return np.asarray(risk, dtype=np.float32).reshape(window.height, window.width)


def _write_window(dataset, window, values):
    dataset.write(values, 1, window=window)


def _window_block(field, rows, cols, grid):
    """_window_risk over the cells of the given row and column indexes (a Dask tile)."""
    window = require("rasterio.windows", "geo").Window(int(cols[0]), int(rows[0]), cols.size, rows.size)
    return _window_risk(field, grid, window)


def _array_grid(image, bounds, crs):
    """The grid of a 2-D array that covers bounds, row 0 at the top."""
    if getattr(image, "ndim", None) != 2 or min(image.shape) < 1:
        raise ValueError(f"the raster must be a non-empty 2-D array, got shape {getattr(image, 'shape', None)}")
    if bounds is None:
        raise ValueError("give the bounds= (left, bottom, right, top) the array covers")
    left, bottom, right, top = (float(v) for v in bounds)
    if not (right > left and top > bottom) or not all(map(math.isfinite, (left, bottom, right, top))):
        raise ValueError(f"bounds must be (left, bottom, right, top) with some area, got {bounds}")
    grid = _RasterGrid()
    grid.crs = _as_crs(crs, "crs")
    grid.height, grid.width = image.shape
    grid.left, grid.top = left, top
    grid.cell_x, grid.cell_y = (right - left) / grid.width, (top - bottom) / grid.height
    return grid


def write_geotiff(field, path, *, cell_size=None, resolution=None, bounds=None, margin=0.0, crs=None,
                  use_dask=False, progress=False):
    """Writes the field's risk, or a raster already made, as a float32 GeoTIFF.

    Parameters
    ----------
    field : RiskField or dask.array.Array
        The field, whose risk is written in its input CRS; or a lazy 2-D
        raster (row 0 at the top), such as ``vesk.dask.risk_raster`` makes,
        computed and written block by block, never whole.
    path : str or os.PathLike
    cell_size : float, optional
        The side of a cell in the plane's units (metres for geographic
        input; for such input the cells are laid in longitude/latitude, that
        many metres wide and high at the raster's centre).
    resolution : int, optional
        The number of columns instead (default 512); rows follow so that
        cells are square on the ground.
    bounds : (left, bottom, right, top), optional
        In the input's CRS; by default the field's extent. Required for an
        array: the outer edges of its cells.
    margin : float
        Added on every side of the field's extent when no bounds are
        given, in the plane's units.
    crs : optional
        For an array only: its coordinate system (anything pyproj reads).
    use_dask : bool, default False
        For a field: compute the tiles as Dask tasks on the current
        scheduler (a distributed client, when one is the default), the field
        shipped once, each tile written as it is done.
    progress : bool or text stream, default False
        With Dask: show its progress bar (True: on standard output).

    Raises
    ------
    ValueError
        For an unusable grid, or an array without bounds or not 2-D.
    ImportError
        Without the extra ``geo`` (or ``dask`` for Dask work).

    Notes
    -----
    Each cell holds the risk at its centre. The raster is written tile by
    tile (256 × 256), each tile from one call of the field's ``eval``; with
    Dask, in tiles of 2048 × 2048 that this process receives one at a time.
    """
    rasterio = require("rasterio", "geo")
    image = None
    if hasattr(field, "__dask_graph__"):
        if cell_size is not None or resolution is not None or margin:
            raise ValueError("an array fixes its cells: give bounds= (and crs=), not cell_size, "
                             "resolution or margin")
        image, grid = field, _array_grid(field, bounds, crs)
    else:
        if crs is not None:
            raise ValueError("crs= is for an array; a field's GeoTIFF is in its input CRS")
        grid = _raster_grid(field, cell_size, resolution, bounds, margin)
        if use_dask:
            from vesk.dask import map_tiles

            da = require("dask.array", "dask")
            image = map_tiles(_window_block, field, da.arange(grid.height, chunks=_DASK_TILE),
                              da.arange(grid.width, chunks=_DASK_TILE), grid)
    profile = {
        "driver": "GTiff", "dtype": "float32", "count": 1, "width": grid.width,
        "height": grid.height, "transform": rasterio.Affine(*grid.transform()),
        "crs": None if grid.crs is None else rasterio.crs.CRS.from_wkt(grid.crs.to_wkt()),
        "tiled": True, "blockxsize": 256, "blockysize": 256, "compress": "deflate",
    }
    with rasterio.open(path, "w", **profile) as dataset:
        if image is None:
            for window in _tiles(grid.width, grid.height, 256):
                _write_window(dataset, window, _window_risk(field, grid, window))
            return
        window_cls = require("rasterio.windows", "geo").Window

        def write(rows, cols, block):
            window = window_cls.from_slices(rows, cols)
            _write_window(dataset, window, np.asarray(block, dtype=np.float32))

        from vesk.dask import store_blocks

        store_blocks(image, write, progress=progress)
