"""RGJ geometry classes and the registry of GeoJSON type names."""

from vesk.field.geometry.base import MultiRGJGeometry, RGJGeometry

# GeoJSON geometry type name -> RGJ class; geometry modules register here.
_RGJ_TYPES = {}

__all__ = ["RGJGeometry", "MultiRGJGeometry", "_RGJ_TYPES"]

# The line strings bind the base classes above, so they register after them.
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ  # noqa: E402
from vesk.field.geometry.point import MultiPointRGJ, PointRGJ  # noqa: E402
from vesk.field.geometry.polygon import MultiPolygonRGJ, PolygonRGJ  # noqa: E402

for _cls in (LineStringRGJ, MultiLineStringRGJ, PointRGJ, MultiPointRGJ, PolygonRGJ,
             MultiPolygonRGJ):
    _RGJ_TYPES[_cls.RGJType] = _cls
del _cls
