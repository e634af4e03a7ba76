"""Route estimates of a field: what is asked of the sampler and of eval, and
how the risks are reduced."""


import numpy as np
import pytest

from vesk.field import ambrel
from vesk.field.ambrel import RiskField

from scripted import VertexRGJ


class Sampler:
    """Stands in for vesk.fn: returns the samples and step it is given."""

    def __init__(self, samples, step, result=None):
        self.samples = np.asarray(samples, dtype=float)
        self.step = step
        self.result = result
        self.calls = []

    def interpolate_along_route(self, **kwargs):
        self.calls.append(kwargs)
        if self.result is not None:
            return self.result
        return self.samples, self.step, len(self.samples)


class RiskAtX(RiskField):
    """eval answers the x coordinate of each point and records its calls."""

    def eval(self, *args, **kwargs):
        self.evals = getattr(self, "evals", []) + [(args, kwargs)]
        return np.asarray(kwargs["points"], dtype=float)[:, 0].copy()


@pytest.fixture
def sampler(monkeypatch):
    s = Sampler([[0.1, 0.0], [0.4, 0.0], [0.2, 0.0], [0.9, 0.0]], 0.5)
    monkeypatch.setattr(ambrel, "fn", s)
    return s


@pytest.mark.parametrize("n, area, highest", [
    (0, (0.1 + 0.4 + 0.2 + 0.9) * 0.5, 0.9),
    (3, (0.1 + 0.4 + 0.2) * 0.5, 0.4),  # the last sample is dropped
    (-2, (0.1 + 0.4 + 0.2 + 0.9) * 0.5, 0.9),
])
def test_area_and_highest_risk(sampler, n, area, highest):
    field = RiskAtX()
    assert field.estimate_route_area([[0, 0], [1, 1]], n=n) == pytest.approx(area)
    assert field.estimate_route_highest_risk([[0, 0], [1, 1]], n=n) == pytest.approx(highest)


def test_calls_on_sampler_and_eval_with_defaults(sampler):
    field = RiskAtX()
    field.estimate_route_area([[0, 0], [1, 1]])
    field.estimate_route_highest_risk([(0, 0), (2, 2)])
    area_call, highest_call = sampler.calls
    assert list(area_call) == ["route", "step", "n", "return_step_n"]
    assert isinstance(area_call["route"], np.ndarray) and area_call["route"].tolist() == [[0, 0], [1, 1]]
    assert (area_call["step"], area_call["n"], area_call["return_step_n"]) == (0.001, 0, True)
    assert (highest_call["step"], highest_call["n"]) == (0.01, 0)
    (args, kwargs), _ = field.evals
    assert args == () and list(kwargs) == ["points", "max_depth"] and kwargs["max_depth"] == 3


def test_positional_arguments_and_transform(sampler):
    field = RiskAtX()
    area = field.estimate_route_area([[0, 0]], 0.2, 0, np.square, 7)
    assert area == pytest.approx((0.01 + 0.16 + 0.04 + 0.81) * 0.5)  # the sampler's step, not 0.2
    assert sampler.calls[0]["step"] == 0.2 and field.evals[0][1]["max_depth"] == 7
    assert field.estimate_route_highest_risk([[0, 0]], scale_transform=lambda r: -r) == pytest.approx(-0.1)


@pytest.mark.parametrize("result, message", [
    ((np.zeros((2, 2)), 0.5), "need more than 2 values to unpack"),
    ((np.zeros((2, 2)),), "need more than 1 value to unpack"),
    ((np.zeros((2, 2)), 0.5, 2, 9), r"too many values to unpack \(expected 3\)"),
])
def test_sampler_result_of_wrong_length(monkeypatch, result, message):
    monkeypatch.setattr(ambrel, "fn", Sampler([], 0.0, result=result))
    with pytest.raises(ValueError, match=message):
        RiskAtX().estimate_route_area([[0, 0]])


def test_unsliceable_samples_with_n(monkeypatch):
    monkeypatch.setattr(ambrel, "fn", Sampler([], 0.0, result=(iter([]), 0.5, 0)))
    with pytest.raises(TypeError, match="'list_iterator' object is unsliceable"):
        RiskAtX().estimate_route_area([[0, 0]], n=2)


def test_missing_helper_module(monkeypatch):
    monkeypatch.delattr(ambrel, "fn")
    with pytest.raises(NameError, match="name 'fn' is not defined"):
        RiskAtX().estimate_route_highest_risk([[0, 0]])


@pytest.mark.parametrize("method", ["estimate_route_area", "estimate_route_highest_risk"])
@pytest.mark.parametrize("args, message", [
    ((), "takes at least 1 positional argument \\(0 given\\)"),
    ((1, 2, 3, 4, 5, 6), "takes at most 5 positional arguments \\(6 given\\)"),
])
def test_argument_counts(method, args, message):
    with pytest.raises(TypeError, match=method + r"\(\) " + message):
        getattr(RiskField(), method)(*args)


def test_real_sampler_and_eval_give_a_riemann_sum():
    rgj = VertexRGJ(np.array([[1.0, 0.5]]), np.eye(2) * 0.2)
    field = RiskField([rgj], minimum_cell_size=...)
    route = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 1.0]])
    from vesk.fn import interpolate_along_route

    samples, step, _ = interpolate_along_route(route, step=0.01, return_step_n=True)
    risks = rgj.eval(samples)
    assert field.estimate_route_area(route, step=0.01) == pytest.approx(risks.sum() * step, abs=1e-9)
    assert field.estimate_route_highest_risk(route, step=0.01) == pytest.approx(risks.max(), abs=0.01)
    # the area approximates the integral of the risk along the route
    fine = field.estimate_route_area(route, step=1e-4)
    assert field.estimate_route_area(route, n=200) == pytest.approx(fine, rel=0.02)
