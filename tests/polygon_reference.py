"""Brute-force numpy references for polygons, used by the tests.

Inside is decided by counting, for every point and every edge, whether a ray
to +x crosses the edge (the classic formula, with its division); the
vectors of the points outside come from every (point, edge) pair through
segment_reference.
"""

import numpy as np

from segment_reference import nearest_vectors  # noqa: F401 (also for the tests)


def ring_edges(ring):
    ring = np.asarray(ring, dtype=float)
    if not np.array_equal(ring[0], ring[-1]):
        ring = np.vstack([ring, ring[:1]])
    return ring[:-1], ring[1:]


def inside(x, polygons):
    """Even-odd over each polygon's rings, any polygon: bool (m,)."""
    x = np.asarray(x, dtype=float)
    result = np.zeros(len(x), dtype=bool)
    for rings in polygons:
        parity = np.zeros(len(x), dtype=bool)
        for ring in rings:
            a, b = ring_edges(ring)
            qx, qy = x[:, :1], x[:, 1:]
            straddles = (a[None, :, 1] > qy) != (b[None, :, 1] > qy)
            with np.errstate(divide="ignore", invalid="ignore"):
                meet = a[None, :, 0] + (qy - a[None, :, 1]) * (b[None, :, 0] - a[None, :, 0]) / (
                    b[None, :, 1] - a[None, :, 1])
            parity ^= (np.count_nonzero(straddles & (qx < meet), axis=1) % 2).astype(bool)
        result |= parity
    return result


def edges(polygons):
    starts, ends = zip(*(ring_edges(ring) for rings in polygons for ring in rings))
    p1 = np.vstack(starts)
    return p1, np.vstack(ends) - p1


def vectors(x, polygons, metric=None):
    """Zero inside; else the vector from the nearest boundary point under the metric."""
    x = np.asarray(x, dtype=float)
    p1, v = edges(polygons)
    d = nearest_vectors(x, p1, v, metric)
    d[inside(x, polygons)] = 0.0
    return d


def star(rng, centre, low, high, k):
    """A simple polygon ring: k vertices at random radii in [low, high],
    at increasing, roughly even angles around centre (counter-clockwise)."""
    angles = (np.arange(k) + rng.uniform(0, 0.8, k)) * (2 * np.pi / k)
    radii = rng.uniform(low, high, k)
    return np.asarray(centre) + np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def boundary_points(polygons, rng, count):
    """Points on the edges (and some vertices)."""
    p1, v = edges(polygons)
    pick = rng.integers(0, len(p1), count)
    t = rng.uniform(0, 1, count)
    t[: count // 4] = 0.0
    return p1[pick] + t[:, None] * v[pick]
