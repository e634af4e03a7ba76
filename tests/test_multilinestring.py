import numpy as np
import pytest

from segment_reference import nearest_vectors, random_spd
from vesk.field.geometry.linestring import MultiLineStringRGJ

TWO = [[(0, 0), (1, 0), (1, 1)], [(5, 5), (6, 5)]]


def test_fields_of_two_polylines():
    m = MultiLineStringRGJ(TWO)
    assert m.lines_n == 3
    np.testing.assert_array_equal(m._p1, [[0, 0], [1, 0], [5, 5]])
    np.testing.assert_array_equal(m._v, [[1, 0], [0, 1], [1, 0]])
    np.testing.assert_array_equal(m._v_dot_v, [1, 1, 1])
    assert m.points_in_line_pair.shape == (3, 2, 2)
    np.testing.assert_array_equal(m.points_in_line_pair[2], [[5, 5], [6, 5]])
    np.testing.assert_array_equal(m.bbox, [[0, 0], [1, 1], [5, 5], [6, 5]])
    np.testing.assert_array_equal(m.get_center_point(), [3.0, 2.5])
    assert isinstance(m.coordinates, list) and len(m.coordinates) == 2
    assert all(c.dtype == np.float64 for c in m.coordinates)
    np.testing.assert_array_equal(m.repulsion, np.eye(2))
    np.testing.assert_array_equal(m.grad_matrix, 2 * np.eye(2))
    assert m.properties == {}


def test_no_segment_joins_the_polylines():
    # (3, 2.5) lies on the line from (1, 1) to (5, 5); without a joining
    # segment its nearest point is the end (1, 1) or the start (5, 5).
    m = MultiLineStringRGJ(TWO)
    d = m.repulsion_vector([[3.0, 3.0]])
    assert np.hypot(*d[0]) == pytest.approx(np.hypot(2, 2))


def test_single_vertex_polyline_is_part_of_the_hazard():
    m = MultiLineStringRGJ([[(0, 0), (2, 0)], [(10, -4)]])
    assert m.lines_n == 1
    np.testing.assert_array_equal(m.bbox, [[0, 0], [2, 0], [10, -4], [10, -4]])
    np.testing.assert_array_equal(m.get_center_point(), [5.0, -2.0])
    # It has no segment, but the selecting mode measures it as a zero-length one.
    np.testing.assert_array_equal(m.repulsion_vector([[11.0, -4.0], [3.0, 1.0]]), [[1.0, 0.0], [1.0, 1.0]])
    assert m.eval([[10.0, -4.0]])[0] == 1.0
    # The all-segments mode keeps one row per real segment.
    np.testing.assert_array_equal(m.repulsion_vector([[11.0, -4.0]], min_dist_select=False), [[9.0, -4.0]])


def test_centre_is_the_middle_of_the_box_not_the_mean():
    m = MultiLineStringRGJ([[(0, 0), (1, 0), (2, 0), (10, 0)], [(0, 4)]])
    np.testing.assert_array_equal(m.get_center_point(), [5.0, 2.0])


def test_optional_dim_gives_identities_of_that_size():
    m = MultiLineStringRGJ(TWO, optional_dim=3)
    for name in ("repulsion", "inv_repulsion", "eye_repulsion"):
        np.testing.assert_array_equal(getattr(m, name), np.eye(3))
    np.testing.assert_array_equal(m.grad_matrix, 2 * np.eye(3))


def test_given_repulsion_and_properties():
    rng = np.random.default_rng(8)
    repulsion = random_spd(rng)
    props = {"name": "reef"}
    m = MultiLineStringRGJ(TWO, repulsion.tolist(), props, 2, unknown=1)
    assert m.properties is props
    np.testing.assert_array_equal(m.repulsion, repulsion)
    np.testing.assert_allclose(m.inv_repulsion, np.linalg.inv(repulsion), rtol=1e-14)
    np.testing.assert_array_equal(m.grad_matrix, m.inv_repulsion + m.inv_repulsion.T)
    np.testing.assert_array_equal(m.eye_repulsion, np.eye(2))


def test_set_coordinates_replaces_polylines_boxes_and_segments():
    m = MultiLineStringRGJ(TWO, 2 * np.eye(2), {"a": 1})
    repulsion, properties = m.repulsion, m.properties
    assert m.set_coordinates([[(0, 0), (1, 1)], [(2, 2), (3, 2), (3, 3), (9, 9)], [(4, 4)]]) is None
    assert m.lines_n == 4
    assert m.bbox.shape == (6, 2)
    np.testing.assert_array_equal(m.bbox[4:], [[4, 4], [4, 4]])
    np.testing.assert_array_equal(m._p1, [[0, 0], [2, 2], [3, 2], [3, 3]])
    assert m.repulsion is repulsion and m.properties is properties


def test_integer_polylines_are_stored_as_float():
    m = MultiLineStringRGJ([np.array([[0, 0], [3, 4]], dtype=np.int8)])
    assert m.coordinates[0].dtype == np.float64
    assert m._p1.dtype == m._v.dtype == np.float64
    np.testing.assert_array_equal(m._v_dot_v, [25.0])


@pytest.mark.parametrize("case", ["identity", "anisotropic"])
def test_selecting_mode_over_all_polylines_matches_brute_force(case):
    rng = np.random.default_rng(31)
    polylines = [np.cumsum(rng.normal(size=(k, 2)), axis=0) + rng.uniform(-6, 6, 2)
                 for k in (5, 1, 9, 2)]
    repulsion = None if case == "identity" else random_spd(rng, 2, spread=10.0)
    m = MultiLineStringRGJ(polylines, repulsion)
    p1 = np.concatenate([c[:-1] for c in polylines])
    v = np.concatenate([np.diff(c, axis=0) for c in polylines])
    # The one-vertex polyline counts as a zero-length segment after the real ones.
    lone = np.concatenate([c for c in polylines if len(c) == 1])
    x = rng.uniform(-9, 9, (250, 2))
    metric = np.eye(2) if repulsion is None else np.linalg.inv(repulsion)
    expected = nearest_vectors(x, np.vstack([p1, lone]), np.vstack([v, np.zeros_like(lone)]), metric)
    np.testing.assert_allclose(m.repulsion_vector(x), expected, atol=1e-12)
    rows = m.repulsion_vector(x, min_dist_select=False)
    assert rows.shape == (len(p1) * 250, 2)


def test_build_segments_follows_assigned_polylines():
    m = MultiLineStringRGJ(TWO)
    m.coordinates = [np.array([[0, 0], [0, 1]]), np.array([[3, 3]])]
    m._build_segments()
    assert m.lines_n == 1
    np.testing.assert_array_equal(m._v, [[0, 1]])


@pytest.mark.parametrize(
    "coords, repulsion, kwargs, error, text",
    [
        ([], None, {}, ValueError, "no polyline"),
        ([[]], None, {}, ValueError, "polyline 0"),
        ([[(0, 0)], np.empty((0, 2))], None, {}, ValueError, "polyline 1 holds no vertex"),
        ([[(0, 0), (np.nan, 1)]], None, {}, ValueError, "finite"),
        ([[(0, 0, 0)]], None, {}, ValueError, "rows of two numbers"),
        ([[(0, 0)], [(1, 1), (2,)]], None, {}, ValueError, ""),
        (TWO, [[1, 0], [0, 0]], {}, ValueError, "positive definite"),
        (TWO, [[1, 2], [2, 1]], {}, ValueError, "positive definite"),
        (TWO, [[1, 0.5], [0, 1]], {}, ValueError, "symmetric"),
        (TWO, [[np.inf, 0], [0, 1]], {}, ValueError, "finite"),
        (TWO, [1, 2], {}, ValueError, "square"),
        (TWO, None, {"optional_dim": 1}, ValueError, "at least 2 x 2"),
        (5, None, {}, TypeError, ""),
    ],
)
def test_unusable_input_is_rejected(coords, repulsion, kwargs, error, text):
    with pytest.raises(error) as info:
        MultiLineStringRGJ(coords, repulsion, **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize(
    "coords, text",
    [([], "no polyline"), ([[(0, 0)], [(np.nan, 0)]], "polyline 1 must be finite")],
)
def test_set_coordinates_rejects_unusable_polylines(coords, text):
    m = MultiLineStringRGJ(TWO)
    with pytest.raises(ValueError, match=text):
        m.set_coordinates(coords)
    assert m.lines_n == 3


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: MultiLineStringRGJ(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: MultiLineStringRGJ(TWO, None, None, 2, 0), "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda: MultiLineStringRGJ(TWO).get_center_point(1), "get_center_point() takes exactly 0 positional arguments (1 given)"),
        (lambda: MultiLineStringRGJ(TWO).set_coordinates(), "set_coordinates() takes exactly 1 positional argument (0 given)"),
        (lambda: MultiLineStringRGJ(TWO)._build_segments(1), "_build_segments() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value)
