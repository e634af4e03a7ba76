"""Risk rasters and point queries on a two-process Dask cluster against the in-process answers."""

import doctest
import io
import json
import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import vesk._optional  # noqa: E402
import vesk.dask  # noqa: E402
from vesk.dask import (  # noqa: E402
    RasterGrid, eval_points, raster_grid, risk_raster, squared_dist_points, store_blocks)
from vesk.field.ambrel import RiskField  # noqa: E402
from vesk.field.geometry.linestring import LineStringRGJ  # noqa: E402

TIMEOUT = 120  # seconds any one computation may take on the test cluster


def random_lines(seed, count=12, side=100.0):
    rng = np.random.default_rng(seed)
    lines = []
    for _ in range(count):
        start = rng.uniform(0, side, 2)
        steps = rng.normal(0, 8.0, (5, 2))
        coords = np.clip(np.vstack([start, start + np.cumsum(steps, axis=0)]), 0, side)
        lines.append(LineStringRGJ(coordinates=coords, repulsion=16.0 * np.eye(2)))
    return lines


FIELDS = {
    "tree": lambda: RiskField(random_lines(1), minimum_cell_size=...),
    "plain": lambda: RiskField(random_lines(2)),
    "empty": lambda: RiskField([]),
}


@pytest.fixture(scope="module", params=["tree", "plain"])
def field(request):
    return FIELDS[request.param]()


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)


def on_cluster(client, *arrays):
    futures = client.compute(list(arrays))
    distributed.wait(futures, timeout=TIMEOUT)
    results = client.gather(futures)
    return results[0] if len(results) == 1 else results


class CountingField:
    """Stands in for a field and counts, per process, how often it was unpickled."""

    loads = 0

    def __init__(self, field):
        self.field = field
        self.evals = 0

    def __reduce__(self):
        return (_revive_counting, (self.field,))

    def __len__(self):
        return len(self.field)

    def eval(self, points, filted_idx=None, max_depth=2):
        self.evals += 1
        return self.field.eval(points, filted_idx=filted_idx, max_depth=max_depth)


def _revive_counting(field):
    CountingField.loads += 1
    return CountingField(field)


def _loads():
    return CountingField.loads


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


# Extents whose height keeps to_image's row count (it truncates cols x height /
# width) at the raster's: one reaches well past the field (points outside the
# tree's root), one widens to whole cells, one is oblong. Chunks that do not
# divide the raster, one-row and one-column chunks among them.
@pytest.mark.parametrize("grid, chunks", [
    (raster_grid((-13.7, 4.1, 120.3, 138.1001), shape=(41, 41)), (7, 9)),
    (raster_grid((-60.0, -60.0, 160.0, 160.0), shape=(37, 37)), (1, 16)),
    (raster_grid((20.0, 20.0, 70.0, 70.01), cell_size=1.3), (5, 1)),
    (raster_grid((0.0, 0.0, 102.5, 53.8), shape=(21, 41)), 2048),
    (raster_grid((0.0, 0.0, 102.5, 53.8), shape=(21, 41)), (4, 40)),
], ids=["inside-uneven", "beyond-rows", "widened-cols", "oblong-one", "oblong-uneven"])
def test_raster_equals_to_image_bit_for_bit(client, field, grid, chunks):
    image, extent = field.to_image(grid.shape[1], 0.0, grid.node_center, grid.node_size)
    xs, ys = grid.x_centers(), grid.y_centers()
    # to_image samples exactly the cell centres of this grid
    assert image.shape == grid.shape and extent == [xs[0], xs[-1], ys[-1], ys[0]]
    raster = risk_raster(field, grid, chunks=chunks)
    got = on_cluster(client, raster)
    assert got.dtype == np.float32 and got.shape == grid.shape
    np.testing.assert_array_equal(bits(got), bits(image.astype(np.float32)))


@pytest.mark.parametrize("strip_points", [1, 40, 41, 100])
def test_tiles_evaluated_in_strips_equal_to_image(monkeypatch, field, strip_points):
    # strips of one row, of exactly a tile's width, and of rows that do not divide the tile
    monkeypatch.setattr(vesk.dask, "_STRIP_POINTS", strip_points)
    grid = raster_grid((-13.7, 4.1, 120.3, 138.1001), shape=(41, 41))
    image, _ = field.to_image(grid.shape[1], 0.0, grid.node_center, grid.node_size)
    got = risk_raster(field, grid, chunks=(17, 41)).compute(scheduler="sync")
    np.testing.assert_array_equal(bits(got), bits(image.astype(np.float32)))


def test_field_reaches_each_worker_once_and_building_evaluates_nothing(client):
    counting = CountingField(FIELDS["tree"]())
    grid = raster_grid((0, 0, 100, 100), shape=(60, 60))
    raster = risk_raster(counting, grid, chunks=(6, 10))
    assert raster.npartitions == 60 and counting.evals == 0
    before = client.run(_loads)
    got = on_cluster(client, raster)
    loads = {worker: n - before[worker] for worker, n in client.run(_loads).items()}
    assert len(loads) == 2 and all(n <= 1 for n in loads.values()) and sum(loads.values()) >= 1
    expected = counting.field.to_image(60, 0.0, grid.node_center, grid.node_size, return_extent=False)
    np.testing.assert_array_equal(bits(got), bits(expected))


class BlockLog:
    """A write callback that sums what it is given and records each window."""

    def __init__(self, shape=None):
        self.out = None if shape is None else np.full(shape, np.nan, np.float32)
        self.windows = []
        self.total = 0.0

    def __call__(self, rows, cols, block):
        self.windows.append((rows.start, rows.stop, cols.start, cols.stop))
        self.total += float(block.sum(dtype=np.float64))
        if self.out is not None:
            self.out[rows, cols] = block


@pytest.mark.parametrize("where", ["cluster", "threads", "sync"])
def test_store_blocks_writes_every_block_once(client, where):
    field = FIELDS["tree"]()
    raster = risk_raster(field, (0, 0, 100, 100), shape=(45, 38), chunks=(10, 7))
    log = BlockLog(raster.shape)
    if where == "cluster":
        store_blocks(raster, log)
    else:
        with dask.config.set(scheduler=where):
            store_blocks(raster, log)
    assert len(log.windows) == len(set(log.windows)) == raster.npartitions
    np.testing.assert_array_equal(bits(log.out), bits(raster.compute(scheduler="sync")))


def traced_peak(where, raster):
    """Peak of memory traced in this process while store_blocks hands raster over."""
    log = BlockLog()
    tracemalloc.start()
    try:
        if where == "cluster":
            store_blocks(raster, log)
        else:
            with dask.config.set(scheduler=where, num_workers=2):
                store_blocks(raster, log)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("where", ["cluster", "threads"])
def test_store_blocks_never_holds_the_raster(client, where):
    # Tiles of one line string (each costs alike) for a raster of 4 tiles and one
    # of 64 (16 MB): what this process holds for the field, the tiles in flight
    # and the scheduler is alike; holding the large raster would add its 16 MB.
    field = RiskField(random_lines(3, count=1))
    small, large = (risk_raster(field, (0, 0, 100, 100), shape=(n, n), chunks=250) for n in (500, 2000))
    growth = traced_peak(where, large) - traced_peak(where, small)
    assert growth < large.nbytes / 2


@pytest.mark.parametrize("where", ["cluster", "threads"])
def test_store_blocks_shows_dask_progress(client, capsys, where):
    raster = risk_raster(FIELDS["plain"](), (0, 0, 100, 100), shape=(20, 20), chunks=5)
    stream = io.StringIO()
    with dask.config.set(scheduler=client if where == "cluster" else where):
        store_blocks(raster, BlockLog(), progress=stream)
    assert "100% Completed" in stream.getvalue() and capsys.readouterr().out == "", stream.getvalue()


@pytest.mark.parametrize("array", [da.zeros(4, chunks=2), da.zeros((2, 2, 2), chunks=1),
                                   da.zeros((4, 2), chunks=2)[da.arange(4, chunks=2) > 1]])
def test_store_blocks_needs_known_2d_blocks(array):
    with pytest.raises(ValueError):
        store_blocks(array, BlockLog())


def projected_field():
    from vesk import io as vio
    return vio.read_field({"type": "LineString", "coordinates": [[690000.0, 5334000.0], [691300.0, 5334500.0]]},
                          crs="EPSG:25832", falloff=50)


def test_geotiff_of_a_field_computed_on_the_cluster_equals_the_local_one(client, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    from vesk import io as vio
    field = projected_field()
    vio.write_geotiff(field, tmp_path / "local.tif", resolution=2300, margin=40)
    vio.write_geotiff(field, tmp_path / "cluster.tif", resolution=2300, margin=40, use_dask=True)
    with rasterio.open(tmp_path / "local.tif") as local, rasterio.open(tmp_path / "cluster.tif") as tif:
        assert (tif.width, tif.height, tif.crs, tif.transform) == (local.width, local.height, local.crs,
                                                                   local.transform)
        assert tif.width == 2300 and tif.crs.to_epsg() == 25832
        np.testing.assert_array_equal(bits(tif.read(1)), bits(local.read(1)))


def test_geotiff_of_a_dask_raster_is_georeferenced_and_spot_on(client, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    from vesk import io as vio
    field = projected_field()
    left, right, bottom, top = field.get_extent(40)
    grid = raster_grid((left, bottom, right, top), shape=(900, 1300))
    raster = risk_raster(field, grid, chunks=(256, 512))  # blocks across GeoTIFF tiles
    vio.write_geotiff(raster, tmp_path / "r.tif", bounds=grid.bounds, crs="EPSG:25832")
    with rasterio.open(tmp_path / "r.tif") as tif:
        assert tif.crs.to_epsg() == 25832 and (tif.height, tif.width) == grid.shape
        assert tif.bounds == pytest.approx(grid.bounds) and tif.res == pytest.approx(grid.cell_size)
        rng = np.random.default_rng(3)
        rows, cols = rng.integers(0, 900, 200), rng.integers(0, 1300, 200)
        got = np.array([tif.read(1, window=((r, r + 1), (c, c + 1)))[0, 0] for r, c in zip(rows, cols)])
        # the file places each value at its cell's centre, where the field has that risk
        centres = np.column_stack(tif.xy(rows, cols))
    np.testing.assert_allclose(centres[:, 0], grid.x_centers()[cols], rtol=1e-12)
    np.testing.assert_allclose(centres[:, 1], grid.y_centers()[rows], rtol=1e-12)
    want = field.eval(np.column_stack([grid.x_centers()[cols], grid.y_centers()[rows]])).astype(np.float32)
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize("kwargs, pattern", [
    ({}, "bounds"),
    ({"bounds": (0, 0, 1, 1), "resolution": 10}, "fixes its cells"),
    ({"bounds": (0, 0, 1, 1), "margin": 2.0}, "fixes its cells"),
    ({"bounds": (1, 0, 0, 1)}, "some area"),
    ({"bounds": (0, 0, 1, 1), "crs": "no such crs"}, "pyproj"),
])
def test_geotiff_of_an_array_needs_its_place(tmp_path, kwargs, pattern):
    pytest.importorskip("rasterio")
    from vesk import io as vio
    with pytest.raises(ValueError, match=pattern):
        vio.write_geotiff(da.zeros((4, 4), chunks=2), tmp_path / "x.tif", **kwargs)
    with pytest.raises(ValueError, match="2-D"):
        vio.write_geotiff(da.zeros(4, chunks=2), tmp_path / "x.tif", bounds=(0, 0, 1, 1))


PEAK_SCRIPT = """
import pathlib, sys
import dask
from vesk import io
from vesk.dask import risk_raster
from vesk.field.ambrel import RiskField

def peak_kib():
    status = pathlib.Path("/proc/self/status").read_text().splitlines()
    return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))

field = RiskField([{"type": "LineString", "coordinates": [[10, 10], [90, 60]]}])
for n in (512, 4096):  # the first run loads every module and warms the allocators
    raster = risk_raster(field, (0, 0, 100, 100), shape=(n, n), chunks=256)
    before = peak_kib()
    with dask.config.set(scheduler="threads", num_workers=2):
        io.write_geotiff(raster, sys.argv[1], bounds=(0, 0, 100, 100), crs="EPSG:25832")
print((peak_kib() - before) * 1024, raster.nbytes)
"""


@pytest.mark.memory_budget
def test_geotiff_larger_than_the_process_may_grow_is_written(tmp_path):
    pytest.importorskip("rasterio")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to read a process's peak memory")
    path = tmp_path / "big.tif"
    done = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path)], capture_output=True, text=True,
                          timeout=300, check=True)
    growth, nbytes = map(int, done.stdout.split())
    assert growth < nbytes / 2  # a 64 MiB raster, written by a process that grew by less than half of it
    rasterio = pytest.importorskip("rasterio")
    with rasterio.open(path) as tif:
        assert (tif.height, tif.width) == (4096, 4096)
        corner = tif.read(1, window=((4000, 4096), (0, 96)))
    field = RiskField([{"type": "LineString", "coordinates": [[10, 10], [90, 60]]}])
    want = risk_raster(field, (0, 0, 100, 100), shape=(4096, 4096), chunks=(48, 40))[4000:, :96]
    np.testing.assert_array_equal(bits(corner), bits(want.compute(scheduler="sync")))


# plane coordinates, too large to be read as longitude and latitude
HAZARDS = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1000, 1000], [1100, 1040]]},
     "properties": {"name": "A"}, "repulsion": [[25, 0], [0, 25]]},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1000, 1080], [1060, 1090],
                                                                          [1090, 1010]]},
     "properties": {"name": "B"}},
]}


def render(tmp_path, *options, output="risk.tif"):
    from vesk import cli
    source = tmp_path / "hazards.geojson"
    source.write_text(json.dumps(HAZARDS))
    return cli.main(["render", str(source), "-o", str(tmp_path / output), "--resolution", "300", *options])


def test_render_on_dask_writes_the_same_geotiff(client, tmp_path, capsys):
    rasterio = pytest.importorskip("rasterio")
    assert render(tmp_path, output="local.tif") == 0
    address = client.scheduler.address
    assert render(tmp_path, "--scheduler", address, output="scheduler.tif") == 0
    assert render(tmp_path, "--workers", "2", output="workers.tif") == 0
    assert capsys.readouterr().err == ""
    with rasterio.open(tmp_path / "local.tif") as tif:
        want = tif.read(1)
        assert tif.width == 300
    for name in ("scheduler.tif", "workers.tif"):
        with rasterio.open(tmp_path / name) as tif:
            np.testing.assert_array_equal(bits(tif.read(1)), bits(want))


@pytest.mark.parametrize("options, output, where", [
    (["--workers", "2"], "risk.png", "-o/--output"),
    (["--scheduler", "tcp://127.0.0.1:9"], "risk.tif", "--scheduler"),
    (["--workers", "0"], "risk.tif", "command line"),
    (["--workers", "two"], "risk.tif", "command line"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:9"], "risk.tif", "command line"),
])
def test_render_on_dask_refuses_in_one_line(tmp_path, capsys, options, output, where):
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        assert render(tmp_path, *options, output=output) == 2
    err = capsys.readouterr().err
    assert err.startswith("vesk: error: ") and err.count("\n") == 1 and where in err
    assert not (tmp_path / output).exists()


def test_render_on_dask_without_dask_names_the_extra(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    assert render(tmp_path, "--workers", "2") == 2
    assert "vesk[dask]" in capsys.readouterr().err


def query_points(n, seed=5):
    rng = np.random.default_rng(seed)
    points = rng.uniform(-30, 130, (n, 2))
    points[:10] = rng.uniform(-1e4, 1e4, (10, 2))  # far outside every tree square
    return points




def run_queries(client, field, points, chunks):
    dask_points = da.from_array(points, chunks=chunks)
    dist, ref = squared_dist_points(field, dask_points, return_reference=True)
    return on_cluster(client, eval_points(field, dask_points), squared_dist_points(field, dask_points), dist, ref)


@pytest.mark.parametrize("n, chunks", [(40, (1, 2)), (100, (7, 2)), (1000, (333, 1)), (1000, (1000, 2))],
                         ids=["one-row", "uneven", "split-columns", "one-chunk"])
def test_point_queries_equal_in_process(client, field, n, chunks):
    points = query_points(n)
    risk, dist, near_dist, near_ref = run_queries(client, field, points, chunks)
    want_dist, want_ref = field.squared_dist(points, return_reference=True)
    np.testing.assert_array_equal(risk, field.eval(points))
    np.testing.assert_array_equal(dist, field.squared_dist(points))
    np.testing.assert_array_equal(near_dist, want_dist)
    np.testing.assert_array_equal(near_ref, want_ref)
    assert near_ref.dtype == want_ref.dtype and risk.shape == dist.shape == (len(points),)


def test_point_queries_on_a_field_without_rgjs(client):
    points = query_points(50)
    risk, dist, near_dist, near_ref = run_queries(client, FIELDS["empty"](), points, (7, 2))
    assert np.array_equal(risk, np.zeros(50)) and np.all(np.isinf(dist)) and np.all(np.isinf(near_dist))
    assert near_ref.dtype == np.float64 and np.all(near_ref == -1.0)


def test_point_queries_with_chunks_of_unknown_length(client, field):
    points = query_points(1000)
    dask_points = da.from_array(points, chunks=(100, 2))
    inside = dask_points[dask_points[:, 0] > 50.0]  # row counts known only after computing
    assert np.isnan(inside.chunks[0][0])
    risk = on_cluster(client, eval_points(field, inside))
    np.testing.assert_array_equal(risk, field.eval(points[points[:, 0] > 50.0]))


def test_numpy_points_are_accepted():
    field = FIELDS["plain"]()
    points = query_points(20)
    np.testing.assert_array_equal(eval_points(field, points).compute(scheduler="sync"), field.eval(points))


@pytest.mark.parametrize("bounds, cell_size, shape, want_bounds", [
    ((0, 0, 10, 4), 2, (2, 5), (0.0, 0.0, 10.0, 4.0)),
    ((0, 0, 10, 4), (2.5, 0.5), (8, 4), (0.0, 0.0, 10.0, 4.0)),
    ((0, 0, 10, 4), 3, (2, 4), (0.0, -2.0, 12.0, 4.0)),  # grows right and down, top-left kept
    ((0, 0, 0.3, 0.3), 0.1, (3, 3), (0.0, 0.0, 0.3, 0.3)),  # 0.3 / 0.1 is not exactly 3
    ((5, 5, 6, 6), 10, (1, 1), (5.0, -4.0, 15.0, 6.0)),
])
def test_grid_from_cell_size(bounds, cell_size, shape, want_bounds):
    grid = raster_grid(bounds, cell_size=cell_size)
    assert grid.shape == shape and grid.bounds == pytest.approx(want_bounds)


def test_grid_centres_and_one_cell():
    grid = raster_grid((0, 0, 8, 2), shape=(2, 4))
    assert grid.cell_size == (2.0, 1.0)
    assert grid.x_centers().tolist() == [1.0, 3.0, 5.0, 7.0] and grid.y_centers().tolist() == [1.5, 0.5]
    one = raster_grid((0, 0, 8, 2), shape=(1, 1))
    assert one.x_centers().tolist() == [4.0] and one.y_centers().tolist() == [1.0]


@pytest.mark.parametrize("bounds, kwargs, error", [
    ((0, 0, 1, 1), {}, TypeError),
    ((0, 0, 1, 1), {"cell_size": 1, "shape": (1, 1)}, TypeError),
    ((0, 0, 1), {"shape": (1, 1)}, ValueError),
    ((0, 0, 1, "x"), {"shape": (1, 1)}, ValueError),
    ((1, 0, 0, 1), {"shape": (1, 1)}, ValueError),
    ((0, 1, 1, 1), {"shape": (1, 1)}, ValueError),
    ((0, 0, np.inf, 1), {"shape": (1, 1)}, ValueError),
    ((0, 0, 1, np.nan), {"cell_size": 1}, ValueError),
    ((0, 0, 1, 1), {"shape": (0, 1)}, ValueError),
    ((0, 0, 1, 1), {"shape": (1.5, 1)}, ValueError),
    ((0, 0, 1, 1), {"shape": (1, 2, 3)}, ValueError),
    ((0, 0, 1, 1), {"cell_size": 0}, ValueError),
    ((0, 0, 1, 1), {"cell_size": -1}, ValueError),
    ((0, 0, 1, 1), {"cell_size": np.nan}, ValueError),
    ((0, 0, 1, 1), {"cell_size": (1, 2, 3)}, ValueError),
    ((0, 0, 1, 1), {"cell_size": "big"}, ValueError),
])
def test_unusable_grids_are_refused(bounds, kwargs, error):
    with pytest.raises(error):
        raster_grid(bounds, **kwargs)
    with pytest.raises(error):
        risk_raster(RiskField([]), bounds, **kwargs)


def test_a_grid_fixes_the_cells():
    grid = raster_grid((0, 0, 1, 1), shape=(2, 2))
    assert isinstance(grid, RasterGrid)
    with pytest.raises(TypeError):
        risk_raster(RiskField([]), grid, shape=(2, 2))


@pytest.mark.parametrize("points", [np.zeros((4, 3)), np.zeros(4), np.zeros((2, 2, 2))])
def test_points_must_be_pairs(points):
    field = FIELDS["plain"]()
    for query in (eval_points, squared_dist_points):
        with pytest.raises(ValueError, match=r"\(n, 2\)"):
            query(field, points)


@pytest.mark.parametrize("missing", ["dask", "dask.array"])
def test_missing_dask_names_the_extra(monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    for call in (lambda: risk_raster(RiskField([]), (0, 0, 1, 1), shape=(1, 1)),
                 lambda: eval_points(RiskField([]), np.zeros((1, 2)))):
        with pytest.raises(ImportError, match=r"vesk\[dask\]"):
            call()


@pytest.mark.parametrize("module", [vesk.dask, vesk._optional])
def test_docstring_examples(module):
    result = doctest.testmod(module)
    assert result.attempted > 0 and result.failed == 0
