import numpy as np
import pytest

from segment_reference import foot_vectors, nearest_vectors, random_spd
from vesk.field import kernels

kernel = kernels.segment_repulsion_vectors


def segment_arrays(p1, v):
    p1 = np.ascontiguousarray(p1, dtype=float)
    v = np.ascontiguousarray(v, dtype=float)
    vdv = (v * v).sum(axis=1)
    return p1, v, np.where(vdv <= 0, 1.0, vdv)


def random_case(seed, m, n, zero_length=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10, 10, (m, 2))
    p1 = rng.uniform(-10, 10, (n, 2))
    v = rng.normal(scale=3.0, size=(n, 2))
    if zero_length:
        v[rng.choice(n, zero_length, replace=False)] = 0.0
    return rng, x, p1, v


METRICS = {
    "identity": lambda rng: np.eye(2),
    "isotropic": lambda rng: 0.25 * np.eye(2),
    "anisotropic": lambda rng: random_spd(rng, 2, spread=10.0),
    "block of 3x3": lambda rng: random_spd(rng, 3, spread=10.0),
    "non-symmetric": lambda rng: random_spd(rng, 2) + np.array([[0.0, 0.3], [-0.3, 0.0]]),
}


# Sizes cross the kernel's tiles of points and segments.
@pytest.mark.parametrize("metric", list(METRICS))
@pytest.mark.parametrize("m, n, zero_length", [(1, 1, 0), (7, 5, 2), (200, 300, 20), (65, 129, 129)])
def test_matches_brute_force(metric, m, n, zero_length):
    rng, x, p1, v = random_case(sum(map(ord, metric)) + 1000 * m + n, m, n, zero_length)
    M = METRICS[metric](rng)
    got = kernel(x, *segment_arrays(p1, v), M)
    assert got.shape == (m, 2) and got.dtype == np.float64
    np.testing.assert_allclose(got, nearest_vectors(x, p1, v, M), rtol=0, atol=1e-12)


@pytest.mark.parametrize("metric", ["identity", "anisotropic"])
def test_foot_point_is_least_along_each_segment(metric):
    # Independent of the reference formula: no sampled point of any segment
    # is nearer under the metric than the answer.
    rng, x, p1, v = random_case(7, 40, 6)
    M = METRICS[metric](rng)
    got = kernel(x, *segment_arrays(p1, v), M)
    best = np.einsum("mi,ij,mj->m", got, M, got)
    t = np.linspace(0.0, 1.0, 2001)
    samples = (p1[:, None, :] + t[None, :, None] * v[:, None, :]).reshape(-1, 2)
    d = x[:, None, :] - samples[None]
    sampled = np.einsum("mki,ij,mkj->mk", d, M, d).min(axis=1)
    assert np.all(best <= sampled + 1e-12)
    # and the answer points at a point of some segment
    contact = x - got
    _, D = foot_vectors(contact, p1, v)
    assert np.all(D.min(axis=1) < 1e-20)


def test_metric_decides_the_nearest_segment():
    # Euclidean: the vertical segment at x = 0.9 is nearer; a metric that makes
    # the y direction cheap picks the horizontal one at y = 1.
    p1, v, vdv = segment_arrays([[-5, 1], [0.9, -5]], [[10, 0], [0, 10]])
    x = np.zeros((1, 2))
    np.testing.assert_array_equal(kernel(x, p1, v, vdv, np.eye(2)), [[-0.9, 0.0]])
    np.testing.assert_array_equal(kernel(x, p1, v, vdv, np.diag([1.0, 0.1])), [[0.0, -1.0]])


def test_foot_point_under_metric_is_not_the_euclidean_one():
    # Segment along the x axis, point above it: with a sheared metric the
    # nearest point in the metric slides along the segment.
    M = np.array([[1.0, 0.5], [0.5, 1.0]])
    p1, v, vdv = segment_arrays([[-10, 0]], [[20, 0]])
    x = np.array([[0.0, 2.0]])
    # minimise (x - q)' M (x - q) over q = (s, 0): s = 0.5 * 2 / 1 = 1
    np.testing.assert_allclose(kernel(x, p1, v, vdv, M), [[-1.0, 2.0]], atol=1e-15)


@pytest.mark.parametrize(
    "first_below, expected",
    [(True, [0.0, 1.0]), (False, [0.0, -1.0])],
)
def test_ties_go_to_the_first_segment(first_below, expected):
    below, above = [[-1.0, 0.0], [2.0, 0.0]], [[-1.0, 2.0], [2.0, 0.0]]
    far = [[[100.0 + k, 100.0], [1.0, 0.0]] for k in range(200)]  # fill past one tile
    first, last = (below, above) if first_below else (above, below)
    segs = [first] + far + [last]
    p1, v, vdv = segment_arrays([s[0] for s in segs], [s[1] for s in segs])
    got = kernel(np.array([[0.0, 1.0]]), p1, v, vdv, np.eye(2))
    np.testing.assert_array_equal(got, [expected])


def test_zero_length_segment_answers_from_its_vertex():
    p1, v, vdv = segment_arrays([[1.0, 2.0]], [[0.0, 0.0]])
    x = np.array([[4.0, 6.0], [1.0, 2.0]])
    np.testing.assert_array_equal(kernel(x, p1, v, vdv, random_spd(np.random.default_rng(1))),
                                  [[3.0, 4.0], [0.0, 0.0]])


@pytest.mark.parametrize("m", [0, 1, 70])
def test_no_segment_gives_zeros(m):
    empty = np.empty((0, 2))
    got = kernel(np.ones((m, 2)), empty, empty, np.empty(0), np.eye(2))
    assert got.shape == (m, 2)
    assert not got.any()


def test_no_point_gives_no_row():
    p1, v, vdv = segment_arrays([[0, 0]], [[1, 0]])
    assert kernel(np.empty((0, 2)), p1, v, vdv, np.eye(2)).shape == (0, 2)


def test_converts_integer_and_strided_input():
    rng, x, p1, v = random_case(3, 30, 10)
    xi = np.round(x).astype(np.int32)
    wide = np.zeros((30, 4))
    wide[:, ::2] = xi
    p1c, vc, vdv = segment_arrays(p1, v)
    metric_t = np.asfortranarray(random_spd(rng))
    got = kernel(wide[:, ::2], p1c[:, :], vc.tolist(), vdv, metric_t)
    np.testing.assert_allclose(got, nearest_vectors(xi, p1, v, metric_t), atol=1e-12)
    assert np.shares_memory(wide, wide[:, ::2])  # the input is not modified
    np.testing.assert_array_equal(wide[:, ::2], xi)


def test_nan_point_does_not_disturb_the_others():
    p1, v, vdv = segment_arrays([[0, 0], [5, 5]], [[1, 0], [0, 1]])
    x = np.array([[0.5, 1.0], [np.nan, 0.0], [5.0, 5.5]])
    got = kernel(x, p1, v, vdv, np.eye(2))
    np.testing.assert_array_equal(got[[0, 2]], [[0.0, 1.0], [0.0, 0.0]])
    assert np.isnan(got[1]).any()


def test_nan_segment_is_never_chosen_over_a_finite_one():
    p1, v, vdv = segment_arrays([[np.nan, 0], [0, 0]], [[1, 0], [1, 0]])
    got = kernel(np.array([[0.5, 2.0]]), p1, v, vdv, np.eye(2))
    np.testing.assert_array_equal(got, [[0.0, 2.0]])


GOOD = dict(
    x=np.zeros((3, 2)),
    p1=np.zeros((2, 2)),
    v=np.ones((2, 2)),
    vdv=np.full(2, 2.0),
    metric=np.eye(2),
)


@pytest.mark.parametrize(
    "name, value, error, text",
    [
        ("x", np.zeros(2), ValueError, "'x' must have shape (m, 2), got (2,)"),
        ("x", np.zeros((3, 3)), ValueError, "'x' must have shape (m, 2), got (3, 3)"),
        ("x", np.zeros((3, 2, 1)), ValueError, "'x' must have shape (m, 2)"),
        ("p1", np.zeros((2, 3)), ValueError, "'p1' must have shape (n, 2)"),
        ("v", np.ones((3, 2)), ValueError, "one row per segment (got 2, 3 and 2 rows)"),
        ("vdv", np.ones(3), ValueError, "one row per segment (got 2, 2 and 3 rows)"),
        ("vdv", np.ones((2, 1)), ValueError, "'vdv' must have shape (n,)"),
        ("metric", np.eye(1), ValueError, "'metric' must have shape (k, k) with k >= 2"),
        ("metric", np.ones((2, 3)), ValueError, "'metric' must have shape (k, k) with k >= 2, got (2, 3)"),
        ("metric", np.ones(4), ValueError, "'metric' must have shape"),
        ("x", None, TypeError, "'x' must be an array of numbers, not None"),
        ("metric", None, TypeError, "'metric' must be an array of numbers"),
        ("x", np.zeros((3, 2), dtype=complex), TypeError, "Cannot cast"),
        ("p1", [["a", "b"], ["c", "d"]], ValueError, "could not convert"),
        ("v", [[1.0, 2.0], [3.0]], ValueError, ""),
    ],
)
def test_bad_input_raises(name, value, error, text):
    args = dict(GOOD, **{name: value})
    with pytest.raises(error) as info:
        kernel(**args)
    assert text in str(info.value)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1, 2, 3, 4), {}, "takes exactly 5 positional arguments (4 given)"),
        ((1, 2, 3, 4, 5, 6), {}, "takes exactly 5 positional arguments (6 given)"),
        ((), dict(GOOD, scale=1), "unexpected keyword argument 'scale'"),
        ((GOOD["x"],), dict(GOOD), "multiple values for keyword argument 'x'"),
    ],
)
def test_wrong_arguments(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        kernel(*args, **kwargs)
    assert text in str(info.value)


def test_keywords_are_accepted():
    np.testing.assert_array_equal(kernel(**GOOD), kernel(*GOOD.values()))


# Both lane widths (each CPU gets one) must give the same bits, also through
# the field's fused pass: near ties, duplicated segments, NaN points and
# metrics that are not round.
LANE_WIDTH_SCRIPT = """
import hashlib, sys
import numpy as np
from vesk.field import kernels
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ

rng = np.random.default_rng(7)
x = rng.uniform(-10, 10, (700, 2))
x[::50] = np.nan
p1 = rng.uniform(-10, 10, (300, 2))
v = rng.normal(scale=3.0, size=(300, 2))
p1[150:], v[150:] = p1[:150], v[:150]  # every segment twice: ties go to the first
p1[1] = np.nextafter(p1[0], np.inf)
digest = hashlib.sha256()
for metric in (np.eye(2), np.array([[2.0, 0.7], [0.1, 0.3]])):
    digest.update(kernels.segment_repulsion_vectors(x, p1, v, (v * v).sum(axis=1), metric).tobytes())
lines = [LineStringRGJ(coordinates=rng.uniform(0, 100, (19, 2)).tolist(), repulsion=[[25.0, 3.0], [3.0, 9.0]])
         for _ in range(60)]
field = RiskField(lines, minimum_cell_size=...)
q = rng.uniform(-5, 105, (5000, 2))
digest.update(field.eval(q).tobytes())
for part in field.squared_dist(q, return_reference=True):
    digest.update(np.asarray(part).tobytes())
digest.update(np.asarray(field.gradient(q)).tobytes())
print(digest.hexdigest())
"""


def test_both_lane_widths_give_the_same_bits():
    import os
    import subprocess
    import sys

    digests = {}
    for lanes in ("4", "8"):
        env = dict(os.environ, VESK_KERNEL_LANES=lanes)
        digests[lanes] = subprocess.run([sys.executable, "-c", LANE_WIDTH_SCRIPT], env=env, capture_output=True,
                                        text=True, check=True).stdout.strip()
    assert len(digests["4"]) == 64 and digests["4"] == digests["8"]
