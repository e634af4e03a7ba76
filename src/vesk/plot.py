"""Pictures of risk fields: the risk raster, the hazards over it and routes through it.

Drawing uses matplotlib, imported when a picture is first drawn.
`show_field` draws on a user's own axes; `save_picture` writes a whole figure
to a file without touching pyplot's state, so it works on any machine.
"""

from typing import Any, NamedTuple

import numpy as np

__all__ = ["FieldPlot", "default_route_step", "risk_image", "save_picture", "show_field"]

# Points evaluated per call when a raster is computed in pieces.
CHUNK_POINTS = 1 << 16

# Matplotlib formats a picture can be saved in, by file suffix.
PICTURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}

ROUTE_COLOURS = ["#1f77b4", "#2ca02c", "#d62728", "#9467bd", "#17becf", "#e377c2", "#7f7f7f"]
HAZARD_COLOUR = "#00a0b0"


class FieldPlot(NamedTuple):
    """What `show_field` drew.

    Attributes
    ----------
    ax : matplotlib.axes.Axes
        The axes drawn on.
    image : matplotlib.image.AxesImage
        The risk raster.
    colorbar : matplotlib.colorbar.Colorbar or None
        The colour bar labelled "risk", when one was asked for.
    hazards : list of matplotlib artists
        One collection per hazard kind, labelled with the kind.
    routes : list of matplotlib.lines.Line2D
        One line per route, labelled with its number, name, length and
        accumulated risk.
    """

    ax: Any
    image: Any
    colorbar: Any
    hazards: list
    routes: list


def _repulsion_lengths(field):
    """The square root of each RGJ's largest and smallest repulsion eigenvalue."""
    values = [np.linalg.eigvalsh(np.asarray(rgj.repulsion, dtype=float)[:2, :2]) for rgj in field.rgjs]
    return np.sqrt(np.array([v[-1] for v in values])), np.sqrt(np.array([v[0] for v in values]))


def default_route_step(field):
    """A sampling step for pricing routes through `field`.

    Parameters
    ----------
    field : RiskField
        A field with at least one RGJ.

    Returns
    -------
    float
        A quarter of the shortest repulsion length among the field's RGJs:
        risk changes over about one repulsion length, so four samples per
        length keep a route's accumulated risk within a few percent and never
        step over a hazard.

    Examples
    --------
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [9, 0]],
    ...                     "repulsion": [[16, 0], [0, 16]]}])
    >>> default_route_step(field)
    1.0
    """
    if len(field) == 0:
        raise ValueError("the field has no RGJs to choose a step from")
    return float(_repulsion_lengths(field)[1].min() / 4.0)


def raster_window(field):
    """(centre, size) of the rectangle a picture of `field` covers, never empty.

    A side of zero (hazards all on one line) takes the other side's length;
    a field that is one point gets a square ten repulsion lengths wide.
    """
    if field.center_point is None or field.size is None or len(field) == 0:
        raise ValueError("the field has no hazards to draw")
    size = np.array(np.broadcast_to(np.asarray(field.size, dtype=float), (2,)))
    if size.max() <= 0:
        size[:] = 10.0 * _repulsion_lengths(field)[0].max()
    size[size <= 0] = size.max()
    return np.asarray(field.center_point, dtype=float), size


def risk_image(field, resolution=400, margin=0.0, *, progress=None):
    """The field's risk on a grid over its extent, computed in pieces.

    The grid is the one `RiskField.to_image` lays out for the same rectangle
    (row 0 at the top, grid nodes on the edges), so the values are the same;
    computing it in pieces bounds the memory of each call and lets `progress`
    follow the work.

    Parameters
    ----------
    field : RiskField
        A field with at least one RGJ.
    resolution : int, default 400
        Number of columns; rows follow the rectangle's aspect ratio.
    margin : float, default 0.0
        Border added on every side of the field's extent, in field units.
    progress : callable, optional
        Called as ``progress(done, total)`` with the rows finished so far and
        the rows in all after each piece.

    Returns
    -------
    image : ndarray of float64, shape (rows, resolution)
        Risk at each grid node.
    extent : list of float
        [left, right, bottom, top], as matplotlib's ``imshow`` takes it.

    Examples
    --------
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]}])
    >>> image, extent = risk_image(field, resolution=11)
    >>> image.shape, extent
    ((11, 11), [0.0, 10.0, -5.0, 5.0])
    >>> float(image[5, 3])          # on the line
    1.0
    """
    center, size = raster_window(field)
    half = size / 2.0 + margin
    left, right = center[0] - half[0], center[0] + half[0]
    bottom, top = center[1] - half[1], center[1] + half[1]
    rows = int(resolution * abs(top - bottom) / abs(right - left))
    xaxis = np.linspace(left, right, resolution)
    yaxis = np.linspace(top, bottom, rows)
    image = np.empty((rows, resolution))
    step = max(1, CHUNK_POINTS // resolution)
    for start in range(0, rows, step):
        stop = min(rows, start + step)
        xgrid, ygrid = np.meshgrid(xaxis, yaxis[start:stop])
        points = np.column_stack([xgrid.ravel(), ygrid.ravel()])
        image[start:stop] = np.asarray(field.eval(points)).reshape(stop - start, resolution)
        if progress is not None:
            progress(stop, rows)
    return image, [float(left), float(right), float(bottom), float(top)]


def _matplotlib():
    try:
        import matplotlib
    except ImportError as exc:  # pragma: no cover - matplotlib is a dependency
        raise ImportError("vesk.plot needs matplotlib: pip install matplotlib") from exc
    return matplotlib


def _crs_name(field):
    crs = (field.extra_info or {}).get("crs")
    if isinstance(crs, dict):
        crs = (crs.get("properties") or {}).get("name")
    if not isinstance(crs, str):
        return None
    if "[" in crs:   # WKT, as vesk.io names the planes it makes: their name is shorter
        import pyproj

        try:
            return pyproj.CRS.from_wkt(crs).name
        except pyproj.exceptions.CRSError:
            return None
    if crs.startswith("urn:ogc:def:crs:"):   # urn:ogc:def:crs:EPSG::32632 -> EPSG:32632
        authority, _, code = crs[len("urn:ogc:def:crs:"):].partition(":")
        return f"{authority}:{code.rsplit(':', 1)[-1]}"
    return crs


def _axis_label(field, axis):
    units = (field.extra_info or {}).get("units")
    crs = _crs_name(field)
    inside = ", ".join(t for t in (units, crs) if t)
    return f"{axis} ({inside})" if inside else axis


def _route_items(routes):
    """(name, coordinates) for each route given as a mapping, arrays, or objects with coordinates."""
    items = routes.items() if hasattr(routes, "items") else ((None, r) for r in routes)
    for name, route in items:
        coords = getattr(route, "coordinates", None)
        if coords is None and hasattr(route, "__geo_interface__"):
            coords = route.__geo_interface__["geometry"]["coordinates"] \
                if route.__geo_interface__.get("type") == "Feature" \
                else route.__geo_interface__["coordinates"]
        coords = np.asarray(route if coords is None else coords, dtype=float)
        if coords.ndim != 2 or coords.shape[1] != 2 or len(coords) < 2:
            raise ValueError(f"a route must be two or more rows of (x, y), got shape {coords.shape}")
        yield name, coords


def _hazard_shapes(rgj):
    """(lines, points) of one RGJ, from its GeoJSON geometry."""
    geometry = rgj.toRGeoJSON()["geometry"]
    kind, coords = geometry["type"], geometry.get("coordinates")
    if kind == "Point":
        return [], [coords]
    if kind == "MultiPoint":
        return [], list(coords)
    if kind == "LineString":
        return [coords], []
    if kind in ("MultiLineString", "Polygon"):
        return list(coords), []
    if kind == "MultiPolygon":
        return [ring for polygon in coords for ring in polygon], []
    return [], []


def _draw_hazards(ax, field):
    from matplotlib.collections import LineCollection

    by_kind = {}
    for rgj in field.rgjs:
        kind = (rgj.properties or {}).get("kind", rgj.RGJType)
        lines, points = _hazard_shapes(rgj)
        entry = by_kind.setdefault(str(kind), ([], []))
        entry[0].extend(np.asarray(line, dtype=float)[:, :2] for line in lines if len(line))
        entry[1].extend(np.asarray(p, dtype=float)[:2] for p in points)
    styles = ["-", "--", ":", "-."]
    drawn = []
    for i, (kind, (lines, points)) in enumerate(sorted(by_kind.items())):
        style = styles[i % len(styles)]
        if lines:
            drawn.append(ax.add_collection(LineCollection(
                lines, colors=HAZARD_COLOUR, linewidths=1.2, linestyles=style, label=kind,
                zorder=3)))
        if points:
            xy = np.array(points)
            drawn.append(ax.scatter(xy[:, 0], xy[:, 1], s=12, marker="o^sD"[i % 4],
                                    color=HAZARD_COLOUR, label=kind, zorder=3))
    return drawn


def _margin_fitting_routes(field, route_items, margin):
    """`margin`, widened where a route leaves the field's box, so that the
    raster lies under every route with a little room around it."""
    if not route_items:
        return margin
    center, size = raster_window(field)
    coords = np.vstack([coords for _, coords in route_items])
    reach = float(np.max(np.abs(coords - center) - size / 2.0))
    room = 0.02 * float(size.max())
    return max(margin, reach + room) if reach > margin - room else margin


def _draw_routes(ax, field, route_items, step):
    import matplotlib.patheffects as effects

    drawn = []
    for number, (name, coords) in enumerate(route_items, start=1):
        length = float(np.sum(np.hypot(*np.diff(coords, axis=0).T)))
        risk = float(field.estimate_route_area(coords, step=step))
        label = (f"{number}  {name + ': ' if name else ''}length {length:.4g}, "
                 f"accumulated risk {risk:.4g}")
        colour = ROUTE_COLOURS[(number - 1) % len(ROUTE_COLOURS)]
        outline = [effects.Stroke(linewidth=4, foreground="white"), effects.Normal()]
        (line,) = ax.plot(coords[:, 0], coords[:, 1], color=colour, linewidth=2.2, label=label,
                          zorder=4, path_effects=outline)
        middle = coords[len(coords) // 2] if len(coords) > 2 else coords.mean(axis=0)
        ax.annotate(str(number), middle, color="white", fontsize=8, fontweight="bold",
                    ha="center", va="center", zorder=5,
                    bbox={"boxstyle": "circle,pad=0.25", "facecolor": colour, "edgecolor": "white"})
        drawn.append(line)
    return drawn


def show_field(field, ax=None, routes=(), *, resolution=400, margin=0.0, cmap="magma_r",
               title=None, hazards=True, colorbar=True, legend=True, route_step=None,
               progress=None):
    """Draws a field's risk, its hazards and routes through it on matplotlib axes.

    Parameters
    ----------
    field : RiskField
        The field to draw; it needs at least one RGJ.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; by default pyplot's current axes.
    routes : mapping or sequence, default ()
        Routes to draw and number: a mapping of names to routes, or a
        sequence of routes. A route is a (k, 2) array-like of vertices, or
        an object with a ``coordinates`` attribute or a GeoJSON LineString
        ``__geo_interface__``.
    resolution : int, default 400
        Raster columns; rows follow the field's aspect ratio.
    margin : float, default 0.0
        Border around the field's extent, in field units; widened where a
        route leaves that rectangle, so that every route lies on the raster.
    cmap : str or Colormap, default "magma_r"
        Colour map for risk 0 to 1; the default is perceptually uniform,
        pale where it is safe and dark where it is not.
    title : str, optional
        The axes title; by default the field's name (``extra_info["name"]``)
        or "Risk field", with the number of hazards.
    hazards : bool, default True
        Draw each hazard's geometry over the raster, one legend entry per
        kind (the "kind" property, else the geometry type).
    colorbar : bool, default True
        Add a colour bar labelled "risk".
    legend : bool, default True
        Add a legend of hazard kinds and routes.
    route_step : float, optional
        Sampling step for each route's accumulated risk shown in the legend;
        by default `default_route_step`.
    progress : callable, optional
        Passed to `risk_image`.

    Returns
    -------
    FieldPlot
        The axes and every artist drawn, for the caller to restyle.

    Raises
    ------
    ValueError
        The field has no RGJs, or a route is not two or more (x, y) rows.

    Examples
    --------
    >>> import matplotlib
    >>> from matplotlib.figure import Figure
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]}],
    ...                   properties=[{"kind": "road"}])
    >>> drawn = show_field(field, Figure().add_subplot(), routes={"across": [[5, -5], [5, 5]]},
    ...                    resolution=50)
    >>> drawn.colorbar.ax.get_ylabel(), [h.get_label() for h in drawn.hazards]
    ('risk', ['road'])
    >>> drawn.routes[0].get_label()
    '1  across: length 10, accumulated risk 1.772'
    """
    _matplotlib()
    if ax is None:
        import matplotlib.pyplot as plt

        ax = plt.gca()
    if route_step is None and len(field):
        route_step = default_route_step(field)
    route_items = list(_route_items(routes))
    margin = _margin_fitting_routes(field, route_items, margin)
    image, extent = risk_image(field, resolution, margin, progress=progress)
    shown = ax.imshow(image, extent=extent, origin="upper", cmap=cmap, vmin=0.0, vmax=1.0,
                      interpolation="nearest", zorder=1)
    bar = ax.figure.colorbar(shown, ax=ax, label="risk", shrink=0.85) if colorbar else None
    drawn_hazards = _draw_hazards(ax, field) if hazards else []
    drawn_routes = _draw_routes(ax, field, route_items, route_step)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("equal")
    ax.set_xlabel(_axis_label(field, "x"))
    ax.set_ylabel(_axis_label(field, "y"))
    if title is None:
        name = (field.extra_info or {}).get("name") or "Risk field"
        title = f"{name}: {len(field)} hazard{'s' if len(field) != 1 else ''}"
    ax.set_title(title)
    if legend and (drawn_hazards or drawn_routes):
        # below the axes, so that it hides nothing of the field
        ax.legend(handles=drawn_hazards + drawn_routes, loc="upper center", fontsize=8,
                  bbox_to_anchor=(0.5, -0.09), ncols=2, frameon=False)
    return FieldPlot(ax, shown, bar, drawn_hazards, drawn_routes)


def save_picture(field, path, routes=(), *, format=None, size=(8.0, 7.0), dpi=150, **options):
    """Writes a picture of a field, as `show_field` draws it, to a file.

    Parameters
    ----------
    field : RiskField
        The field to draw.
    path : str or path-like
        Where to write.
    routes : mapping or sequence, default ()
        As for `show_field`.
    format : {"png", "svg", "pdf"}, optional
        The file format; by default from the path's suffix.
    size : (float, float), default (8.0, 7.0)
        Figure width and height in inches.
    dpi : int, default 150
        Pixels per inch of a PNG.
    **options
        Passed to `show_field` (``resolution``, ``margin``, ``title``, ...).

    Returns
    -------
    FieldPlot
        What was drawn, on a figure that pyplot does not hold.
    """
    _matplotlib()
    from matplotlib.figure import Figure

    if format is None:
        suffix = str(path)[str(path).rfind("."):].lower() if "." in str(path) else ""
        if suffix not in PICTURE_FORMATS:
            raise ValueError(f"cannot tell a picture format from {str(path)!r}; "
                             f"use one of {', '.join(PICTURE_FORMATS)}")
        format = PICTURE_FORMATS[suffix]
    figure = Figure(figsize=size, layout="constrained")
    drawn = show_field(field, figure.add_subplot(), routes, **options)
    figure.savefig(path, format=format, dpi=dpi)
    return drawn
