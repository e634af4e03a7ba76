"""repr of the native types: what a person needs to recognise an object at a glance.

Each function takes the object and returns one line. Every part comes from
attributes that may be missing or odd on a subclass or a half-built object,
so a part that cannot be read is left out rather than failing the repr.
"""

from collections import Counter

import numpy as np


def _number(value):
    return f"{float(value):.6g}"


def _span(low, high):
    return f"{_number(low)}..{_number(high)}"


def _extent(bbox):
    """'x a..b, y c..d' of a box given as rows (minimum, maximum), repeated per part."""
    try:
        box = np.asarray(bbox, dtype=float).reshape(-1, 2)
        low, high = box[0::2].min(axis=0), box[1::2].max(axis=0)
    except (TypeError, ValueError):
        return None
    if not (np.all(np.isfinite(low)) and np.all(np.isfinite(high))):
        return None
    return f"x {_span(low[0], high[0])}, y {_span(low[1], high[1])}"


def _matrix(value):
    try:
        array = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        return None
    return np.array2string(array, separator=", ", precision=6, suppress_small=True,
                           max_line_width=1000).replace("\n", "")


def field(obj):
    """RiskField(3 hazards: 2 LineString, 1 MultiLineString; x 0..10, y 0..5; quadtree ...)."""
    rgjs = list(getattr(obj, "rgjs", None) or [])
    kinds = Counter(getattr(rgj, "RGJType", type(rgj).__name__) for rgj in rgjs)
    hazards = f"{len(rgjs)} hazard{'' if len(rgjs) == 1 else 's'}"
    if kinds:
        hazards += ": " + ", ".join(f"{n} {kind}" for kind, n in sorted(kinds.items()))
    parts = [hazards]
    extent = _extent(getattr(obj, "bbox", None)) if rgjs else None
    if extent:
        parts.append(extent)
    quadtree = getattr(obj, "quadtree", None)
    parts.append("no quadtree" if quadtree is None else _tree_summary(quadtree))
    return f"{type(obj).__name__}({'; '.join(parts)})"


def _tree_summary(obj):
    parts = []
    leaves = getattr(obj, "leaves", None)
    if leaves is not None:
        parts.append(f"{len(leaves)} leaves")
    smallest = getattr(obj, "min_sector_size", None)
    if isinstance(smallest, (int, float)):
        parts.append(f"cells down to {_number(smallest)}")
    epsilon = getattr(obj, "risk_epsilon", None)
    if isinstance(epsilon, (int, float)):
        parts.append(f"risk_epsilon {_number(epsilon)}")
    conservative = getattr(obj, "conservative", None)
    if isinstance(conservative, bool):
        parts.append("conservative" if conservative else "not conservative")
    return "quadtree of " + ", ".join(parts) if parts else "quadtree"


def tree(obj):
    """QuadTree(root centre (x, y), side s; 120 leaves, cells down to 2, risk_epsilon 0.01, ...)."""
    parts = []
    root = getattr(obj, "root", None)
    center, side = getattr(root, "center", None), getattr(root, "size", None)
    if center is not None and side is not None:
        x, y = np.asarray(center, dtype=float).ravel()[:2]
        parts.append(f"root centre ({_number(x)}, {_number(y)}), side {_number(side)}")
    summary = _tree_summary(obj)
    if summary != "quadtree":
        parts.append(summary.removeprefix("quadtree of "))
    return f"{type(obj).__name__}({'; '.join(parts)})"


def _vertex_count(coordinates):
    """(parts, vertices) of coordinates as one array or a list of arrays (one per part)."""
    if isinstance(coordinates, (list, tuple)):
        return len(coordinates), sum(len(part) for part in coordinates)
    array = np.asarray(coordinates)
    return None, (len(array) if array.ndim > 1 else (1 if array.size else 0))


def geometry(obj):
    """LineStringRGJ(9 vertices; x 0..2000, y 350..520; repulsion [[...]]; properties {...})."""
    parts = []
    try:
        count, vertices = _vertex_count(getattr(obj, "coordinates", None))
    except TypeError:
        count, vertices = None, None
    if vertices is not None:
        text = f"{vertices} vert{'ex' if vertices == 1 else 'ices'}"
        if count is not None:
            text = f"{count} part{'' if count == 1 else 's'}, " + text
        parts.append(text)
    extent = _extent(getattr(obj, "bbox", None))
    if extent:
        parts.append(extent)
    repulsion = _matrix(getattr(obj, "repulsion", None))
    if repulsion:
        parts.append(f"repulsion {repulsion}")
    properties = getattr(obj, "properties", None)
    if properties:
        parts.append(f"properties {properties!r}")
    return f"{type(obj).__name__}({'; '.join(parts)})"
