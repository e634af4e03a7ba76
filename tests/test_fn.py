"""Route sampling, against a walk along the polyline done by hand."""

import math

import numpy as np
import pytest

from vesk.fn import interpolate_along_route


def point_at(route, s):
    """The point at arc length s, walking the segments one by one."""
    for a, b in zip(route[:-1], route[1:]):
        length = math.dist(a, b)
        if s <= length:
            t = s / length if length > 0 else 0.0
            return a + t * (b - a)
        s -= length
    return route[-1]


def reference(route, step, n):
    total = sum(math.dist(a, b) for a, b in zip(route[:-1], route[1:]))
    if n > 0:
        count, spacing = n + 1, total / n
    else:
        count = max(1, math.ceil(total / step))
        spacing = total / count
    return np.array([point_at(route, k * spacing) for k in range(count)]), spacing


ROUTES = {
    "random": np.random.default_rng(0).uniform(-5, 5, (7, 2)),
    "repeated vertex": np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 2.0]]),
    "one segment": np.array([[2.0, 1.0], [2.0, -3.0]]),
}


@pytest.mark.parametrize("name", ROUTES)
@pytest.mark.parametrize("step, n", [(0.05, 0), (0.7, 0), (100.0, 0), (0.01, 1), (0.01, 4), (0.01, 33)])
def test_samples_match_a_walk_along_the_route(name, step, n):
    route = ROUTES[name]
    samples, spacing, count = interpolate_along_route(route, step=step, n=n, return_step_n=True)
    expected, expected_spacing = reference(route, step, n)
    assert samples.shape == expected.shape and count == len(expected)
    assert np.allclose(samples, expected, atol=1e-9)
    assert spacing == pytest.approx(expected_spacing)
    assert np.array_equal(samples[0], route[0])
    if n > 0:
        assert np.array_equal(samples[-1], route[-1])
    assert np.array_equal(interpolate_along_route(route, step, n), samples)


def test_spacing_fits_the_route_length():
    route = np.array([[0.0, 0.0], [1.0, 0.0]])
    samples, spacing, count = interpolate_along_route(route, step=0.3, return_step_n=True)
    # ceil(1 / 0.3) = 4 samples, 0.25 apart, the end point left out
    assert count == 4 and spacing == 0.25
    assert samples[:, 0].tolist() == [0.0, 0.25, 0.5, 0.75]


@pytest.mark.parametrize("route", [[[3.0, 4.0]], [3.0, 4.0], [[1.0, 1.0], [1.0, 1.0]]])
def test_route_without_length(route):
    samples, spacing, count = interpolate_along_route(route, step=0.1, return_step_n=True)
    assert samples.tolist() == [list(np.atleast_2d(route)[0])] and spacing == 0.0 and count == 1
    assert interpolate_along_route(route, n=2).tolist() == [list(np.atleast_2d(route)[0])] * 3


@pytest.mark.parametrize("route, kwargs, message", [
    ([], {}, "at least one vertex"),
    ([[1.0, 2.0, 3.0]], {}, "rows of two"),
    ([[0.0, 0.0], [np.nan, 1.0]], {}, "finite"),
    ([[0.0, 0.0], [1.0, 1.0]], {"step": 0.0}, "step"),
    ([[0.0, 0.0], [1.0, 1.0]], {"step": -1.0}, "step"),
    ([[0.0, 0.0], [1.0, 1.0]], {"step": np.inf}, "step"),
])
def test_bad_input(route, kwargs, message):
    with pytest.raises(ValueError, match=message):
        interpolate_along_route(route, **kwargs)
