"""Least-risk route planning: the lattice search against a plain Dijkstra,
fields with known answers, refinement, max_risk, input errors, the Route."""

import json
import math

import numpy as np
import pytest

from planner_reference import ReferenceLattice
from vesk.field.ambrel import RiskField
from vesk.plan import NoRouteError, Route, _search, least_risk_route


def line(coords, repulsion=25.0):
    return {"type": "LineString", "coordinates": coords,
            "repulsion": [[repulsion, 0.0], [0.0, repulsion]]}


def town(seed, count=12, side=200.0, repulsion=25.0):
    rng = np.random.default_rng(seed)
    hazards = []
    for _ in range(count):
        a = rng.uniform(0, side, 2)
        b = a + rng.normal(0, side / 6, 2)
        hazards.append(line([a.tolist(), b.tolist()], repulsion))
    return RiskField(hazards)


class Recording:
    """A field that records how many points it was asked about."""

    def __init__(self, field):
        self.field = field
        self.asked = 0

    def eval(self, points, *args, **kwargs):
        self.asked += len(points)
        return self.field.eval(points, *args, **kwargs)

    def gradient(self, points, *args, **kwargs):
        self.asked += len(points)
        return self.field.gradient(points, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.field, name)

    def __len__(self):
        return len(self.field)


def fine_highest(field, coords, step=0.05):
    return float(field.estimate_route_highest_risk(coords, step=step))


def crossings(coords, x=0.0):
    """The y where the polyline crosses the vertical line at x."""
    out = []
    for (x0, y0), (x1, y1) in zip(coords, coords[1:]):
        if min(x0, x1) < x <= max(x0, x1):
            out.append(y0 + (x - x0) / (x1 - x0) * (y1 - y0))
    return out


@pytest.mark.parametrize("seed, weight, max_risk, cell", [
    (1, 50.0, None, 10.0), (2, 5.0, None, 7.5), (3, 200.0, None, 12.0),
    (4, 50.0, 0.9, 9.0), (6, 20.0, 0.3, 8.0), (5, 0.0, None, 10.0),
])
def test_lattice_search_finds_the_least_cost_of_a_plain_dijkstra(seed, weight, max_risk, cell):
    field = town(seed)
    start, goal = np.array([3.3, 7.1]), np.array([191.2, 184.9])
    bounds = np.array([-10.0, -10.0, 210.0, 210.0])
    ref = ReferenceLattice(field, start, goal, bounds, cell, weight, max_risk)
    expected = ref.least_cost()
    if max_risk is not None:  # the ends keep the limit, some of the lattice does not
        assert np.all(field.eval(np.array([start, goal])) <= max_risk)
        assert np.any(ref.risk > max_risk)
    # a check step longer than any edge: samples only at the nodes, as the reference
    status, route = _search.lattice_route(field, start, goal, bounds, cell, weight, max_risk, 1e9)
    assert status == "found"
    assert math.isfinite(expected)
    np.testing.assert_array_equal(route[0], start)
    np.testing.assert_array_equal(route[-1], goal)
    assert ref.route_cost(route) == pytest.approx(expected, rel=1e-9)


def test_lattice_search_reports_no_route_as_the_reference_does():
    wall = RiskField([line([[0.0, -500.0], [0.0, 500.0]])])
    bounds = np.array([-50.0, -50.0, 50.0, 50.0])
    start, goal = np.array([-40.0, 0.0]), np.array([40.0, 0.0])
    ref = ReferenceLattice(wall, start, goal, bounds, 5.0, 10.0, 0.5)
    assert ref.least_cost() == math.inf
    status, route = _search.lattice_route(wall, start, goal, bounds, 5.0, 10.0, 0.5, 1.0)
    assert (status, route) == ("no_route", None)


def test_a_single_straight_hazard_between_the_ends_is_passed_round_an_end():
    field = RiskField([line([[0.0, -50.0], [0.0, 50.0]])])
    route = least_risk_route(field, (-100, 0), (100, 0), risk_weight=100.0)
    (y,) = crossings(route.coordinates)
    assert abs(y) > 55  # beyond an end of the hazard, not through it
    assert route.highest_risk < 0.1
    # with risk free of charge the straight line is best
    free = least_risk_route(field, (-100, 0), (100, 0), risk_weight=0.0)
    assert free.length == pytest.approx(200.0, rel=1e-6)


@pytest.mark.parametrize("gap_centre", [-60.0, 0.0, 85.0])
def test_a_wall_with_one_gap_is_crossed_through_the_gap(gap_centre):
    # the wall runs past the bounds, so the gap is the only cheap way across
    half_gap = 15.0
    field = RiskField([line([[0.0, -400.0], [0.0, gap_centre - half_gap]]),
                       line([[0.0, gap_centre + half_gap], [0.0, 400.0]])])
    bounds = (-150, -150, 150, 150)
    for max_risk in (None, 0.5):
        route = least_risk_route(field, (-120, -100), (120, 110), risk_weight=50.0,
                                 max_risk=max_risk, bounds=bounds)
        (y,) = crossings(route.coordinates)
        assert abs(y - gap_centre) < half_gap
        assert route.highest_risk < 0.5
        assert fine_highest(field, route.coordinates) < 0.5


def test_a_corridor_that_max_risk_forbids_raises_no_route():
    corridor = RiskField([line([[0.0, -400.0], [0.0, 400.0]], repulsion=400.0)])
    bounds = (-150, -150, 150, 150)
    crossed = least_risk_route(corridor, (-100, 0), (100, 0), bounds=bounds)
    assert crossed.highest_risk > 0.99  # without the limit it goes straight over
    with pytest.raises(NoRouteError, match="no route .* keeping risk at most 0.5"):
        least_risk_route(corridor, (-100, 0), (100, 0), max_risk=0.5, bounds=bounds)
    assert issubclass(NoRouteError, ValueError)


@pytest.mark.parametrize("seed, weight", [(11, 10.0), (12, 50.0), (13, 300.0), (14, 50.0)])
def test_refinement_never_raises_the_cost(seed, weight):
    field = town(seed)
    plain = least_risk_route(field, (0, 0), (200, 200), risk_weight=weight, refine=False)
    refined = least_risk_route(field, (0, 0), (200, 200), risk_weight=weight)
    assert refined.sample_step == plain.sample_step
    assert refined.cost <= plain.cost
    np.testing.assert_array_equal(refined.coordinates[[0, -1]], [[0, 0], [200, 200]])


def test_refinement_moves_never_raise_the_cost_they_are_measured_by():
    field = town(21)
    box = np.array([-10.0, -10.0, 210.0, 210.0])
    _, lattice = _search.lattice_route(field, (0, 0), (200, 200), box, 10.0, 50.0, None, 2.5)
    before = _search.measure_route(field, lattice, 2.5)
    refined = _search.refine_route(field, lattice, 50.0, None, 2.5, 5.0, 0.1, box)
    after = _search.measure_route(field, refined, 2.5)
    assert after[0] + 50 * after[1] < before[0] + 50 * before[1]  # it did improve
    assert np.all((refined >= box[:2]) & (refined <= box[2:]))


@pytest.mark.parametrize("seed, max_risk, weight", [
    (31, 0.3, 50.0), (32, 0.5, 0.0), (33, 0.2, 100.0), (34, 0.05, 20.0),
])
def test_max_risk_is_never_broken(seed, max_risk, weight):
    field = town(seed, count=20)
    start, goal = (0.0, 0.0), (200.0, 200.0)
    if np.any(field.eval(np.array([start, goal])) > max_risk):
        pytest.skip("an end is over the limit")
    try:
        route = least_risk_route(field, start, goal, risk_weight=weight, max_risk=max_risk)
    except NoRouteError:
        return
    assert route.highest_risk <= max_risk
    # between the samples the risk can rise only a little
    assert fine_highest(field, route.coordinates) <= max_risk + 0.02


def test_route_numbers_match_the_fields_own_route_estimate():
    field = town(41)
    route = least_risk_route(field, (0, 0), (200, 200), risk_weight=50.0)
    coords = route.coordinates
    assert route.length == pytest.approx(np.hypot(*np.diff(coords, axis=0).T).sum())
    assert route.accumulated_risk == pytest.approx(field.estimate_route_area(coords, step=0.01), rel=1e-3, abs=1e-4)
    assert route.highest_risk == pytest.approx(field.estimate_route_highest_risk(coords, step=0.01), abs=1e-3)
    assert route.cost == pytest.approx(route.length + 50.0 * route.accumulated_risk)


def test_an_empty_field_gives_the_straight_line():
    route = least_risk_route(RiskField([]), (1, 2), (31, -38))
    assert route.length == pytest.approx(50.0)
    assert route.accumulated_risk == 0.0 and route.highest_risk == 0.0


def test_start_equal_to_goal_gives_a_route_of_no_length():
    field = town(51)
    route = least_risk_route(field, (100, 100), (100, 100))
    assert route.length == 0.0
    assert route.highest_risk == pytest.approx(float(field.eval(np.array([[100.0, 100.0]]))[0]))


@pytest.mark.parametrize("kwargs, message", [
    (dict(start=(1e6, 0)), r"start \(1000000.0, 0.0\) lies outside bounds"),
    (dict(goal=(0, -300)), r"goal \(0.0, -300.0\) lies outside bounds"),
    (dict(start=(math.nan, 0)), "start must be finite"),
    (dict(goal=(0, math.inf)), "goal must be finite"),
    (dict(start=(1, 2, 3)), "start must be two numbers"),
    (dict(goal="here"), "goal must be two numbers"),
    (dict(risk_weight=-1), "risk_weight must be a finite number >= 0"),
    (dict(risk_weight=math.nan), "risk_weight must be a finite number >= 0"),
    (dict(max_risk=math.inf), "max_risk must be a finite number >= 0"),
    (dict(cell_size=0), "cell_size must be > 0"),
    (dict(cell_size=1e-6), "cell_size 1e-06 makes 90000000600000000 lattice nodes, more than 4000000"),
    (dict(bounds=(0, 0, -1, 10)), "bounds must be finite"),
    (dict(bounds=(0, 0, 10)), "bounds must be finite"),
])
def test_bad_requests_raise_value_error_before_any_work(kwargs, message):
    field = Recording(town(61))
    args = dict(start=(0, 0), goal=(200, 200), bounds=(-50, -50, 250, 250)) | kwargs
    with pytest.raises(ValueError, match=message):
        least_risk_route(field, args.pop("start"), args.pop("goal"), **args)
    assert field.asked == 0


def test_an_end_above_max_risk_raises_value_error_after_asking_only_for_the_ends():
    field = Recording(RiskField([line([[0.0, -50.0], [0.0, 50.0]])]))
    with pytest.raises(ValueError, match=r"start \(0.0, 0.0\) has risk 1, above max_risk 0.5"):
        least_risk_route(field, (0, 0), (100, 0), max_risk=0.5)
    assert field.asked == 2


class Failing:
    """A field whose answers go wrong on purpose."""

    def __init__(self, field, risk=None, error=None):
        self.field, self.risk, self.error = field, risk, error
        self.rgjs, self.bbox = field.rgjs, field.bbox

    def eval(self, points):
        if self.error is not None:
            raise self.error
        return self.risk(np.asarray(points)) if self.risk else self.field.eval(points)

    def gradient(self, points):
        return self.field.gradient(points)

    def __len__(self):
        return len(self.field)


@pytest.mark.parametrize("failing, error, message", [
    (dict(error=KeyError("boom")), KeyError, "boom"),
    (dict(risk=lambda p: np.full(len(p), np.nan)), ValueError, "the field's risk is not finite"),
    (dict(risk=lambda p: np.zeros(len(p) + 1)), ValueError, "returned .* values for .* points"),
])
def test_field_failures_reach_the_caller(failing, error, message):
    field = Failing(town(71), **failing)
    with pytest.raises(error, match=message):
        least_risk_route(field, (0, 0), (200, 200))


def test_route_geo_interface_and_repr():
    field = town(81)
    route = least_risk_route(field, (0, 0), (200, 200), risk_weight=20.0)
    feature = json.loads(json.dumps(route.__geo_interface__))
    assert feature["geometry"]["type"] == "LineString"
    np.testing.assert_array_equal(feature["geometry"]["coordinates"], route.coordinates)
    assert feature["properties"] == {"length": route.length, "accumulated_risk": route.accumulated_risk,
                                     "highest_risk": route.highest_risk, "cost": route.cost,
                                     "risk_weight": 20.0}
    text = repr(route)
    assert text.startswith(f"Route({len(route.coordinates)} vertices, length=")
    assert f"cost={route.cost:.6g}" in text
    assert not route.coordinates.flags.writeable
    assert isinstance(route, Route)


def test_docstring_examples_run():
    import doctest

    import vesk.plan

    assert doctest.testmod(vesk.plan).failed == 0


def test_routes_planned_in_parallel_threads_equal_those_planned_one_by_one():
    from concurrent.futures import ThreadPoolExecutor

    field = town(91)
    ends = [((0, 0), (200, 200)), ((0, 200), (200, 0)), ((100, 0), (100, 200)), ((0, 100), (200, 90))]
    alone = [least_risk_route(field, a, b, risk_weight=30.0).coordinates for a, b in ends]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda e: least_risk_route(field, *e, risk_weight=30.0).coordinates,
                                 ends * 3))
    for k, coords in enumerate(together):
        np.testing.assert_array_equal(coords, alone[k % len(ends)])
