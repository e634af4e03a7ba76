"""RGJ geometry classes and the registry of GeoJSON type names."""

from vesk.field.geometry.base import MultiRGJGeometry, RGJGeometry

# GeoJSON geometry type name -> RGJ class; geometry modules register here.
_RGJ_TYPES = {}

__all__ = ["RGJGeometry", "MultiRGJGeometry", "_RGJ_TYPES"]
