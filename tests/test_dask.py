"""Risk rasters and point queries on a two-process Dask cluster against the in-process answers."""

import doctest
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
                                       dashboard_address=None)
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
    assert growth < large.nbytes / 4


def test_store_blocks_shows_dask_progress(client, capsys):
    raster = risk_raster(FIELDS["plain"](), (0, 0, 100, 100), shape=(20, 20), chunks=5)
    with dask.config.set(scheduler="threads"):
        store_blocks(raster, BlockLog(), progress=True)
    assert "100%" in capsys.readouterr().out


@pytest.mark.parametrize("array", [da.zeros(4, chunks=2), da.zeros((2, 2, 2), chunks=1),
                                   da.zeros((4, 2), chunks=2)[da.arange(4, chunks=2) > 1]])
def test_store_blocks_needs_known_2d_blocks(array):
    with pytest.raises(ValueError):
        store_blocks(array, BlockLog())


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
