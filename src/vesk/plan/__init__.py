"""Least-risk routes through a risk field.

A route's cost is J = L + risk_weight * A: its length L plus its accumulated
risk A (the integral of the field's risk along it) priced in length units.
`least_risk_route` searches a 16-move lattice with A* (the straight-line
distance to the goal is an admissible heuristic, since J >= L), then moves
the route's vertices continuously to remove the lattice's staircase.
"""

import math

import numpy as np

from vesk.plan import _search

__all__ = ["NoRouteError", "Route", "least_risk_route"]

# Lattice size aimed at when the cell is chosen from the field: enough to
# find the corridors of a town of hazards, small enough to answer quickly.
_TARGET_NODES = 12_000
# The share of the field's extent added around it when no bounds are given.
_MARGIN = 0.05
# Samples per cell along a route, for its integral and for max_risk.
_SAMPLES_PER_CELL = 4


class NoRouteError(ValueError):
    """No route joins the end points inside the bounds without passing a
    point whose risk exceeds `max_risk`."""


class Route:
    """A planned route and its numbers.

    Attributes
    ----------
    coordinates : numpy.ndarray
        (k, 2) float64 vertices from the start to the goal (read-only).
    length : float
        L, the route's length.
    accumulated_risk : float
        A, the integral of the field's risk along the route (trapezoid rule
        with samples at most `sample_step` apart on every segment).
    highest_risk : float
        The largest risk among those samples.
    cost : float
        J = L + risk_weight * A.
    risk_weight : float
        The price of one unit of accumulated risk, in length units.
    sample_step : float
        The sampling step behind `accumulated_risk` and `highest_risk`.
    """

    __slots__ = ("coordinates", "length", "accumulated_risk", "highest_risk", "cost",
                 "risk_weight", "sample_step")

    def __init__(self, coordinates, length, accumulated_risk, highest_risk, risk_weight,
                 sample_step):
        coordinates = np.array(coordinates, dtype=np.float64)
        coordinates.setflags(write=False)
        self.coordinates = coordinates
        self.length = float(length)
        self.accumulated_risk = float(accumulated_risk)
        self.highest_risk = float(highest_risk)
        self.risk_weight = float(risk_weight)
        self.cost = self.length + self.risk_weight * self.accumulated_risk
        self.sample_step = float(sample_step)

    @property
    def __geo_interface__(self):
        """The route as a GeoJSON Feature: a LineString with its numbers as
        properties."""
        return {
            "type": "Feature",
            "geometry": {"type": "LineString", "coordinates": self.coordinates.tolist()},
            "properties": {
                "length": self.length,
                "accumulated_risk": self.accumulated_risk,
                "highest_risk": self.highest_risk,
                "cost": self.cost,
                "risk_weight": self.risk_weight,
            },
        }

    def __repr__(self):
        return (f"Route({len(self.coordinates)} vertices, length={self.length:.6g}, "
                f"accumulated_risk={self.accumulated_risk:.6g}, "
                f"highest_risk={self.highest_risk:.4g}, cost={self.cost:.6g})")


def _point(value, name):
    try:
        point = np.array(value, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be two numbers (x, y), got {value!r}") from None
    if point.shape != (2,):
        raise ValueError(f"{name} must be two numbers (x, y), got {value!r}")
    if not np.all(np.isfinite(point)):
        raise ValueError(f"{name} must be finite, got {tuple(point.tolist())}")
    return point


def _number(value, name, *, optional=False):
    if value is None and optional:
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, got {value!r}") from None
    if not math.isfinite(number) or number < 0:
        raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
    return number


def _repulsion_lengths(field):
    """The square root of the smallest eigenvalue of each RGJ's planar repulsion."""
    lengths = []
    for rgj in field.rgjs:
        planar = np.asarray(rgj.repulsion, dtype=np.float64)[:2, :2]
        lengths.append(math.sqrt(max(float(np.linalg.eigvalsh(planar)[0]), 0.0)))
    return [v for v in lengths if v > 0]


def _bounds(bounds, field, start, goal):
    if bounds is not None:
        try:
            box = np.array(bounds, dtype=np.float64).reshape(-1)
        except (TypeError, ValueError):
            box = np.zeros(0)
        if box.shape != (4,) or not np.all(np.isfinite(box)) or not (box[0] < box[2] and box[1] < box[3]):
            raise ValueError(f"bounds must be finite (xmin, ymin, xmax, ymax) with xmin < xmax "
                             f"and ymin < ymax, got {bounds!r}")
        for name, p in (("start", start), ("goal", goal)):
            if not (box[0] <= p[0] <= box[2] and box[1] <= p[1] <= box[3]):
                raise ValueError(f"{name} {tuple(p.tolist())} lies outside bounds {tuple(box.tolist())}")
        return box
    corners = [start, goal]
    if field.bbox is not None and len(field):
        corners.extend(np.asarray(field.bbox, dtype=np.float64).reshape(-1, 2))
    corners = np.array(corners)
    low, high = corners.min(axis=0), corners.max(axis=0)
    margin = _MARGIN * float(np.max(high - low)) or 1.0
    return np.concatenate([low - margin, high + margin])


def least_risk_route(field, start, goal, *, risk_weight=100.0, max_risk=None, bounds=None,
                     cell_size=None, refine=True):
    """The route from `start` to `goal` of least J = length + risk_weight * accumulated risk.

    Parameters
    ----------
    field : vesk.field.ambrel.RiskField
        The field; it is asked for risk (and, to refine, gradients) in
        batches through its `eval` and `gradient` methods.
    start, goal : array_like
        The end points (x, y).
    risk_weight : float, default 100.0
        How many length units one unit of accumulated risk is worth.
    max_risk : float, optional
        A hard limit: the route never passes a sample whose risk exceeds it.
    bounds : array_like, optional
        (xmin, ymin, xmax, ymax) of the search area; by default the field's
        box and both end points with a margin of 5 % of the larger side.
    cell_size : float, optional
        The lattice spacing; by default chosen from the field: half its
        smallest repulsion length, or coarser where that would put more than
        about 12,000 nodes in `bounds`. The route's risk is sampled at a
        quarter of the smaller of the spacing and that length.
    refine : bool, default True
        Move the lattice route's vertices to lower J; the refined route is
        kept only where it costs no more than the lattice route, measured
        with the same integration.

    Returns
    -------
    Route
        The route, its length, accumulated and highest risk and cost.

    Raises
    ------
    ValueError
        Start or goal outside `bounds`, not finite or riskier than
        `max_risk`; a parameter that is not a finite number >= 0.
    NoRouteError
        No route keeps within `max_risk` inside `bounds`.

    Examples
    --------
    A wall from (0, -50) to (0, 50) lies across the straight course from
    (-100, 0) to (100, 0); the route goes around one of its ends.

    >>> from vesk.field.ambrel import RiskField
    >>> wall = {"type": "LineString", "coordinates": [[0, -50], [0, 50]],
    ...         "repulsion": [[25, 0], [0, 25]]}
    >>> field = RiskField([wall])
    >>> route = least_risk_route(field, (-100, 0), (100, 0), risk_weight=50)
    >>> bool(route.highest_risk < 0.5), bool(route.length > 200)
    (True, True)
    >>> around = least_risk_route(field, (-100, 0), (100, 0), max_risk=0.1)
    >>> bool(around.highest_risk <= 0.1)
    True
    """
    start = _point(start, "start")
    goal = _point(goal, "goal")
    risk_weight = _number(risk_weight, "risk_weight")
    max_risk = _number(max_risk, "max_risk", optional=True)
    box = _bounds(bounds, field, start, goal)
    lengths = _repulsion_lengths(field)
    area = float((box[2] - box[0]) * (box[3] - box[1]))
    if cell_size is None:
        cell = math.sqrt(area / _TARGET_NODES)
        if lengths:
            cell = max(cell, min(lengths) / 2)
    else:
        cell = _number(cell_size, "cell_size")
        if cell == 0:
            raise ValueError("cell_size must be > 0")
    step = min([cell] + lengths) / _SAMPLES_PER_CELL
    if max_risk is not None:
        risks = np.asarray(field.eval(np.array([start, goal])), dtype=np.float64).reshape(-1)
        for name, p, r in (("start", start, risks[0]), ("goal", goal, risks[1])):
            if not r <= max_risk:
                raise ValueError(f"{name} {tuple(p.tolist())} has risk {r:.4g}, above max_risk {max_risk:g}")

    status, lattice = _search.lattice_route(field, start, goal, box, cell, risk_weight, max_risk, step)
    if status != "found":
        limit = "" if max_risk is None else f" keeping risk at most {max_risk:g}"
        why = "" if status == "no_route" else " (the search gave up barring edges over the limit)"
        raise NoRouteError(f"no route from {tuple(start.tolist())} to {tuple(goal.tolist())}{limit} "
                           f"inside bounds {tuple(box.tolist())}{why}")
    best = lattice, _search.measure_route(field, lattice, step)
    if refine and len(lattice) > 2:
        # A coarser integral steers the moves; the fine one below judges them.
        refined = _search.refine_route(field, lattice, risk_weight, max_risk, cell / 2, cell / 2,
                                       cell / 16, box)
        numbers = _search.measure_route(field, refined, step)
        within = max_risk is None or numbers[2] <= max_risk
        if within and numbers[0] + risk_weight * numbers[1] <= best[1][0] + risk_weight * best[1][1]:
            best = refined, numbers
    coordinates, (length, area, highest) = best
    return Route(coordinates, length, area, highest, risk_weight, step)
