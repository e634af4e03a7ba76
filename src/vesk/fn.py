"""Route helpers."""

import math

import numpy as np

__all__ = ["interpolate_along_route"]


def _route_array(route):
    points = np.array(route, dtype=float)
    if points.ndim == 1 and points.size == 2:
        points = points.reshape(1, 2)
    if points.ndim != 2 or points.shape[1] != 2 or points.shape[0] == 0:
        raise ValueError(
            f"route must be rows of two coordinates with at least one vertex, got shape {points.shape}")
    if not np.all(np.isfinite(points)):
        raise ValueError("route coordinates must be finite")
    return points


def _points_at(points, arc, positions):
    """The points at the given arc lengths along the polyline."""
    if len(points) == 1:
        return np.repeat(points, len(positions), axis=0)
    # the segment holding each position; positions at a vertex take the
    # segment that starts there, the end point the last segment
    seg = np.searchsorted(arc, positions, side="right") - 1
    seg = np.clip(seg, 0, len(points) - 2)
    length = arc[seg + 1] - arc[seg]
    frac = np.divide(positions - arc[seg], length, out=np.zeros_like(positions), where=length > 0)
    frac = np.clip(frac, 0.0, 1.0)
    start = points[seg]
    return start + frac[:, None] * (points[seg + 1] - start)


def interpolate_along_route(route, step=0.01, n=0, return_step_n=False):
    """Samples the polyline `route` (k x 2, k >= 1) evenly by arc length.

    With n > 0: n + 1 samples from the start to the end point inclusive,
    spacing L / n. With n <= 0: N = max(1, ceil(L / step)) samples from the
    start, spacing L / N, the end point excluded, so that the sum of values
    at the samples times the spacing is a left Riemann sum along the route.
    Returns the (m, 2) samples, or with return_step_n the triple
    (samples, spacing, number of samples).
    """
    points = _route_array(route)
    seg_lengths = np.hypot(*np.diff(points, axis=0).T) if len(points) > 1 else np.zeros(0)
    arc = np.concatenate([[0.0], np.cumsum(seg_lengths)])
    total = float(arc[-1])

    if n > 0:
        count = int(n)
        spacing = total / count
        positions = np.linspace(0.0, total, count + 1)
        samples = _points_at(points, arc, positions)
        samples[-1] = points[-1]  # exactly the end vertex, free of rounding
    else:
        step = float(step)
        if not step > 0.0 or not math.isfinite(step):
            raise ValueError(f"step must be a positive finite number, got {step!r}")
        count = max(1, math.ceil(total / step))
        spacing = total / count
        positions = np.arange(count) * spacing
        samples = _points_at(points, arc, positions)

    if return_step_n:
        return samples, spacing, len(samples)
    return samples
