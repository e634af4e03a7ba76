"""Brute-force numpy references for segment geometry, used by the tests.

Every (point, segment) pair is computed in full; nothing is selected early,
so the references share no shortcut with the code under test.
"""

import numpy as np


def foot_vectors(x, p1, v, metric=None):
    """d[i, j] = x[i] - foot of x[i] on segment j under the 2 x 2 metric
    (Euclidean when None), and D[i, j] = d' M d. Shapes (m, n, 2) and (m, n)."""
    x = np.asarray(x, dtype=float)
    p1 = np.asarray(p1, dtype=float)
    v = np.asarray(v, dtype=float)
    M = np.eye(2) if metric is None else np.asarray(metric, dtype=float)[:2, :2]
    w = x[:, None, :] - p1[None, :, :]
    mv = v @ M.T  # rows M v
    num = (w * mv[None]).sum(axis=2)
    vmv = (v * mv).sum(axis=1)
    safe = np.where(vmv > 0, vmv, 1.0)
    t = np.where(vmv[None] > 0, num / safe[None], 0.0)
    t = np.clip(t, 0.0, 1.0)
    d = w - t[..., None] * v[None]
    D = np.einsum("mni,ij,mnj->mn", d, M, d)
    return d, D


def nearest_vectors(x, p1, v, metric=None):
    """The vector of the segment with the least d' M d, first on ties; zeros
    without segments."""
    x = np.asarray(x, dtype=float)
    if len(p1) == 0:
        return np.zeros((len(x), 2))
    d, D = foot_vectors(x, p1, v, metric)
    j = np.argmin(D, axis=1)
    return d[np.arange(len(x)), j]


def vertex_vectors(x, vertices, metric=None):
    """The vector from the nearest vertex under the metric, first on ties."""
    x = np.asarray(x, dtype=float)
    vertices = np.asarray(vertices, dtype=float).reshape(-1, 2)
    M = np.eye(2) if metric is None else np.asarray(metric, dtype=float)[:2, :2]
    d = x[:, None, :] - vertices[None, :, :]
    D = np.einsum("mni,ij,mnj->mn", d, M, d)
    return d[np.arange(len(x)), np.argmin(D, axis=1)]


def random_spd(rng, dim=2, spread=3.0):
    """A random symmetric positive definite matrix with eigenvalues in
    [1 / spread, spread], turned by a random rotation."""
    q, _ = np.linalg.qr(rng.normal(size=(dim, dim)))
    eig = np.exp(rng.uniform(-np.log(spread), np.log(spread), dim))
    return (q * eig) @ q.T
