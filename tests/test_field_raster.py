"""Rasterising a field's risk: grid, orientation, extent and errors."""

import contextlib

import numpy as np
import pytest

from vesk.field.ambrel import RiskField

from scripted import VertexRGJ


class Plane(RiskField):
    """eval answers x + 100 y, so every pixel tells where it was sampled."""

    def eval(self, points, filted_idx=None, max_depth=2):
        self.evals = getattr(self, "evals", []) + [(points, filted_idx, max_depth)]
        points = np.asarray(points)
        return points[:, 0] + 100.0 * points[:, 1]


def plane(center=(0.0, 0.0), size=(10.0, 5.0)):
    field = Plane()
    field.center_point = None if center is None else np.array(center)
    field.size = None if size is None else np.array(size, dtype=float)
    return field


@pytest.mark.parametrize("center, size, margin, resolution, shape, extent", [
    ((0, 0), (10, 5), 0.0, 200, (100, 200), [-5.0, 5.0, -2.5, 2.5]),
    ((0, 0), (4, 4), 1.0, 50, (50, 50), [-3.0, 3.0, -3.0, 3.0]),
    ((5, 2), (3, 1), 0.0, 10, (3, 10), [3.5, 6.5, 1.5, 2.5]),
    ((0, 0), (100, 1), 0.0, 10, (0, 10), [-50.0, 50.0, -0.5, 0.5]),
])
def test_shape_and_extent(center, size, margin, resolution, shape, extent):
    image, got_extent = plane(center, size).to_image(resolution, margin)
    assert image.shape == shape and image.dtype == np.float64
    assert got_extent == extent and all(type(v) is float for v in got_extent)


def test_pixels_run_left_to_right_and_top_to_bottom():
    image, (left, right, bottom, top) = plane((1.0, 2.0), (4.0, 2.0)).to_image(9, 0.5)
    rows, cols = image.shape
    xs = np.linspace(left, right, cols)
    ys = np.linspace(top, bottom, rows)
    assert np.allclose(image, xs[None, :] + 100.0 * ys[:, None])
    assert image[0, 0] == pytest.approx(left + 100 * top)
    assert image[-1, -1] == pytest.approx(right + 100 * bottom)


def test_passes_filter_and_depth_to_one_eval_call():
    field = plane()
    field.to_image(20, filted_idx=[1, 0], max_depth=5)
    (points, filted_idx, max_depth), = field.evals
    assert points.shape == (20 * 10, 2) and filted_idx == [1, 0] and max_depth == 5


def test_image_alone_and_explicit_rectangle_on_a_field_without_one():
    field = plane(None, None)
    image = field.to_image(4, 0.0, [0, 0], [2, 2], None, False)
    assert isinstance(image, np.ndarray) and image.shape == (4, 4)
    assert field.center_point is None and field.size is None


@pytest.mark.parametrize("center, size, message", [
    (None, (1, 1), "Center point for field has not been defined"),
    (None, None, "Center point for field has not been defined"),
    ((0, 0), None, "Size of field has not been defined"),
])
def test_missing_centre_or_size(center, size, message):
    with pytest.raises(RuntimeError, match=message):
        plane(center, size).to_image()


@pytest.mark.parametrize("kwargs, error, warning", [
    ({"size": (0.0, 1.0)}, (OverflowError, ValueError), RuntimeWarning),  # zero width
    ({"resolution": 2.5}, TypeError, None),
])
def test_unusable_rectangle_or_resolution(kwargs, error, warning):
    with pytest.warns(warning) if warning else contextlib.nullcontext():
        with pytest.raises(error):
            plane().to_image(**kwargs)


def test_real_field_image_matches_risk():
    rng = np.random.default_rng(0)
    rgjs = [VertexRGJ(rng.uniform(0, 10, (2, 2)), np.eye(2) * 0.3) for _ in range(6)]
    field = RiskField(rgjs, minimum_cell_size=...)
    image, (left, right, bottom, top) = field.to_image(40)
    xs, ys = np.linspace(left, right, 40), np.linspace(top, bottom, image.shape[0])
    grid = np.stack(np.meshgrid(xs, ys), axis=-1).reshape(-1, 2)
    expected = np.max([r.eval(grid) for r in rgjs], axis=0).reshape(image.shape)
    assert np.max(np.abs(image - expected)) <= field.risk_epsilon
