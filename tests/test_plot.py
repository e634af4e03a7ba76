"""Pictures: what show_field draws, the raster it draws from, and the files save_picture writes."""

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from vesk import plot  # noqa: E402
from vesk.field.ambrel import RiskField  # noqa: E402

ROAD = {"type": "LineString", "coordinates": [[0, 0], [100, 40]], "repulsion": [[25, 0], [0, 25]]}
RIVER = {"type": "MultiLineString", "coordinates": [[[0, 80], [60, 90]], [[70, 0], [90, 100]]],
         "repulsion": [[16, 0], [0, 9]]}


@pytest.fixture(scope="module")
def field():
    return RiskField([ROAD, RIVER], properties=[{"kind": "road"}, {"kind": "river"}],
                     extra_info={"name": "Two hazards", "units": "m"}, minimum_cell_size=...)


def axes():
    return Figure().add_subplot()


def test_show_field_draws_raster_colourbar_hazards_and_title(field):
    drawn = plot.show_field(field, axes(), resolution=60, margin=5.0)
    image, extent = plot.risk_image(field, 60, 5.0)
    np.testing.assert_array_equal(drawn.image.get_array(), image)
    assert list(drawn.image.get_extent()) == extent
    assert drawn.image.get_clim() == (0.0, 1.0)
    assert drawn.image.get_cmap().name == "magma_r"
    assert drawn.colorbar.ax.get_ylabel() == "risk"
    assert drawn.ax.get_title() == "Two hazards: 2 hazards"
    assert (drawn.ax.get_xlabel(), drawn.ax.get_ylabel()) == ("x (m)", "y (m)")
    assert drawn.ax.get_xlim() == (extent[0], extent[1])
    assert drawn.ax.get_ylim() == (extent[2], extent[3])
    # one collection per kind, holding every part of the kind's geometries
    by_label = {h.get_label(): h for h in drawn.hazards}
    assert sorted(by_label) == ["river", "road"]
    np.testing.assert_array_equal(by_label["road"].get_segments()[0], ROAD["coordinates"])
    assert [s.tolist() for s in by_label["river"].get_segments()] == RIVER["coordinates"]
    assert [t.get_text() for t in drawn.ax.get_legend().get_texts()] == ["river", "road"]


def test_raster_agrees_with_the_fields_own_image(field, monkeypatch):
    # pieces that do not divide the rows, so the last one is short
    monkeypatch.setattr(plot, "CHUNK_POINTS", 7 * 37)
    done = []
    image, extent = plot.risk_image(field, 37, 3.0, progress=lambda *a: done.append(a))
    center, size = plot.raster_window(field)
    expected, expected_extent = field.to_image(37, 3.0, center, size)
    np.testing.assert_array_equal(image, expected)
    assert extent == expected_extent
    rows = image.shape[0]
    assert done == [(min(stop, rows), rows) for stop in range(7, rows + 7, 7)]
    assert rows % 7


class Route:
    def __init__(self, coordinates):
        self.coordinates = np.asarray(coordinates, dtype=float)


class GeoRoute:
    def __init__(self, coordinates, feature):
        geometry = {"type": "LineString", "coordinates": coordinates}
        self.__geo_interface__ = ({"type": "Feature", "geometry": geometry, "properties": {}}
                                  if feature else geometry)


@pytest.mark.parametrize("routes, names", [
    ({"north": [[0, 50], [100, 60]], "south": [[0, 20], [50, 5], [100, 10]]}, ["north", "south"]),
    ([[[0, 50], [100, 60]], np.array([[0, 20], [50, 5], [100, 10]])], [None, None]),
    ([Route([[0, 50], [100, 60]]), GeoRoute([[0, 20], [50, 5], [100, 10]], True)], [None, None]),
    ((GeoRoute([[0, 50], [100, 60]], False), Route([[0, 20], [50, 5], [100, 10]])), [None, None]),
], ids=["mapping", "arrays", "objects", "bare geometry"])
def test_routes_are_drawn_numbered_with_length_and_accumulated_risk(field, routes, names):
    drawn = plot.show_field(field, axes(), routes, resolution=30, route_step=0.5)
    expected = [[[0, 50], [100, 60]], [[0, 20], [50, 5], [100, 10]]]
    assert len(drawn.routes) == 2
    for number, (line, coords, name) in enumerate(zip(drawn.routes, expected, names), start=1):
        np.testing.assert_array_equal(np.column_stack(line.get_data()), coords)
        length = np.sum(np.hypot(*np.diff(np.array(coords, float), axis=0).T))
        risk = field.estimate_route_area(coords, step=0.5)
        prefix = f"{number}  {name}: " if name else f"{number}  "
        assert line.get_label() == (f"{prefix}length {length:.4g}, "
                                    f"accumulated risk {risk:.4g}")
    # the number is also written on the route itself
    numbers = [t.get_text() for t in drawn.ax.texts]
    assert numbers == ["1", "2"]
    legend = [t.get_text() for t in drawn.ax.get_legend().get_texts()]
    assert legend == ["river", "road"] + [line.get_label() for line in drawn.routes]


def test_options_turn_parts_off_and_name_the_crs(field):
    crs_field = RiskField(field.rgjs, extra_info={
        "units": "m", "crs": {"type": "name", "properties": {"name": "EPSG:32633"}}})
    drawn = plot.show_field(crs_field, axes(), resolution=20, hazards=False, colorbar=False,
                            legend=False, title="mine", cmap="viridis")
    assert drawn.colorbar is None and drawn.hazards == [] and drawn.ax.get_legend() is None
    assert drawn.ax.get_title() == "mine" and drawn.image.get_cmap().name == "viridis"
    assert drawn.ax.get_xlabel() == "x (m, EPSG:32633)"
    assert plot.show_field(RiskField([ROAD]), axes(), resolution=20).ax.get_xlabel() == "x"


def test_without_axes_draws_on_pyplots_current_axes(field):
    import matplotlib.pyplot as plt

    figure, ax = plt.subplots()
    try:
        assert plot.show_field(field, resolution=20).ax is ax
    finally:
        plt.close(figure)


@pytest.mark.parametrize("routes, message", [
    ([[[0, 0]]], "two or more rows"),
    ([[0, 0, 1, 1]], "two or more rows"),
    ({"bad": [[0, 0, 0], [1, 1, 1]]}, "two or more rows"),
])
def test_bad_routes_raise(field, routes, message):
    with pytest.raises(ValueError, match=message):
        plot.show_field(field, axes(), routes, resolution=10)


def test_a_field_without_hazards_raises():
    with pytest.raises(ValueError, match="no hazards"):
        plot.show_field(RiskField([]), axes())


@pytest.mark.parametrize("name, magic", [
    ("field.png", b"\x89PNG"), ("field.svg", b"<?xml"), ("field.PDF", b"%PDF"),
])
def test_save_picture_writes_the_format_of_the_suffix(field, tmp_path, name, magic):
    drawn = plot.save_picture(field, tmp_path / name, {"a": [[0, 50], [100, 60]]}, resolution=20)
    assert (tmp_path / name).read_bytes().startswith(magic)
    assert len(drawn.routes) == 1


def test_save_picture_refuses_a_suffix_it_cannot_write(field, tmp_path):
    with pytest.raises(ValueError, match="picture format"):
        plot.save_picture(field, tmp_path / "field.jpg", resolution=20)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("repulsions, step", [
    ([[[16, 0], [0, 16]]], 1.0),
    ([[[16, 0], [0, 4]], [[100, 0], [0, 100]]], 0.5),   # the shortest axis of any hazard
])
def test_default_route_step_is_a_quarter_of_the_shortest_repulsion_length(repulsions, step):
    field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [1, 1]], "repulsion": r}
                       for r in repulsions])
    assert plot.default_route_step(field) == pytest.approx(step)


@pytest.mark.parametrize("coordinates, size", [
    ([[0, 5], [10, 5]], 10.0),
    ([[3, 4], [3, 4]], 20.0),                # one point: ten repulsion lengths square
])
def test_render_window_of_a_flat_field_still_has_rows(coordinates, size):
    field = RiskField([{"type": "LineString", "coordinates": coordinates,
                        "repulsion": [[4, 0], [0, 4]]}])
    image, extent = plot.risk_image(field, 21, margin=1.0)
    assert image.shape == (21, 21)
    np.testing.assert_allclose(np.diff(extent)[[0, 2]], [size + 2, size + 2])
    assert image.max() == pytest.approx(1.0)


@pytest.mark.parametrize("route", [
    [[-40, 50], [60, 50]],             # leaves past the left edge
    [[0, 0], [100, 0], [100, 170]],    # runs off the top right, a detour round the field
])
def test_raster_and_view_cover_routes_that_leave_the_field(field, route):
    drawn = plot.show_field(field, axes(), [route], resolution=40, margin=5.0)
    left, right, bottom, top = drawn.image.get_extent()
    xs, ys = np.asarray(route, float).T
    assert left < xs.min() and xs.max() < right and bottom < ys.min() and ys.max() < top
    assert drawn.ax.get_xlim() == (left, right) and drawn.ax.get_ylim() == (bottom, top)


def test_routes_inside_the_margin_keep_the_given_window(field):
    plain = plot.show_field(field, axes(), resolution=40, margin=5.0)
    with_route = plot.show_field(field, axes(), [[[10, 10], [90, 90]]], resolution=40, margin=5.0)
    assert with_route.image.get_extent() == plain.image.get_extent()
