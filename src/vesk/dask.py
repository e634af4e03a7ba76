"""Risk rasters and point queries as lazy Dask arrays.

A field travels to the workers once per computation: it is one key of the
graph that every block task depends on, so each worker receives it at most
once however many blocks it computes. Blocks are computed with the field's
own batch queries, so the numbers are those of an in-process call.

Needs the extra ``vesk[dask]`` (dask with its array module and
dask.distributed); this module imports them only when a function runs.
"""

import contextlib
import math
import operator
import sys
import threading
import time
import warnings
from dataclasses import dataclass

import numpy as np

from vesk._optional import require

__all__ = ["RasterGrid", "raster_grid", "risk_raster", "eval_points", "squared_dist_points", "map_tiles",
           "store_blocks"]

# Relative slack under which a bounds span counts as a whole number of cells.
_WHOLE_CELLS_TOL = 1e-9


def _dask():
    return require("dask", "dask"), require("dask.array", "dask")


@dataclass(frozen=True)
class RasterGrid:
    """The cells of a north-up raster.

    Attributes
    ----------
    bounds : tuple of float
        Outer edges of the raster, ``(left, bottom, right, top)``.
    shape : tuple of int
        ``(rows, cols)``; row 0 is the top, column 0 the left.

    Each cell's value belongs to its centre. The centres lie on the grid that
    ``field.to_image(cols, 0.0, self.node_center, self.node_size)`` samples,
    computed with the same arithmetic, so that image equals the raster
    whenever it has the same number of rows.
    """

    bounds: tuple
    shape: tuple

    @property
    def cell_size(self):
        """``(width, height)`` of one cell."""
        left, bottom, right, top = self.bounds
        rows, cols = self.shape
        return ((right - left) / cols, (top - bottom) / rows)

    @property
    def node_center(self):
        """Centre of the rectangle spanned by the first and last cell centres."""
        left, bottom, right, top = self.bounds
        return ((left + right) / 2, (bottom + top) / 2)

    @property
    def node_size(self):
        """``(width, height)`` of the rectangle spanned by the cell centres."""
        left, bottom, right, top = self.bounds
        width, height = self.cell_size
        return ((right - left) - width, (top - bottom) - height)

    def _axis(self, k, count, descending):
        # the corners as to_image derives them from a centre and a size
        center, half = self.node_center[k], self.node_size[k] / 2.0
        low, high = center + (-half - 0.0), center + (half + 0.0)
        return np.linspace(high, low, count) if descending else np.linspace(low, high, count)

    def x_centers(self):
        """x of the cell centres, left to right (float64, ``cols`` values)."""
        return self._axis(0, self.shape[1], descending=False)

    def y_centers(self):
        """y of the cell centres, top to bottom (float64, ``rows`` values)."""
        return self._axis(1, self.shape[0], descending=True)


def _finite_pair(value, name):
    try:
        pair = np.broadcast_to(np.asarray(value, dtype=float), (2,))
    except (TypeError, ValueError):
        pair = None
    if pair is None or pair.shape != (2,) or not np.all(np.isfinite(pair)) or not np.all(pair > 0):
        raise ValueError(f"{name} must be a positive finite number or a pair of them, got {value!r}")
    return float(pair[0]), float(pair[1])


def _cell_count(span, size):
    cells = span / size
    whole = round(cells)
    if whole >= 1 and abs(cells - whole) <= _WHOLE_CELLS_TOL * cells:
        return whole, False
    return math.ceil(cells), True


def raster_grid(bounds, *, cell_size=None, shape=None):
    """The cells covering `bounds`, given their size or their number.

    Parameters
    ----------
    bounds : sequence of 4 float
        ``(left, bottom, right, top)``, finite, with left < right and bottom < top.
    cell_size : float or pair of float, optional
        Cell width and height (one number for square cells). When a span is not
        a whole number of cells, the grid keeps the top-left corner and the
        cell size and reaches past the right or bottom edge by less than a cell.
    shape : pair of int, optional
        ``(rows, cols)``; the cells then divide `bounds` exactly.

    Returns
    -------
    RasterGrid

    Raises
    ------
    TypeError
        When neither or both of `cell_size` and `shape` are given.
    ValueError
        When the bounds, the cell size or the shape are unusable.

    Examples
    --------
    >>> grid = raster_grid((0, 0, 10, 5), cell_size=2.5)
    >>> grid.shape, grid.x_centers().tolist(), grid.y_centers().tolist()
    ((2, 4), [1.25, 3.75, 6.25, 8.75], [3.75, 1.25])
    >>> raster_grid((0, 0, 10, 5), cell_size=3).bounds
    (0.0, -1.0, 12.0, 5.0)
    """
    if (cell_size is None) == (shape is None):
        raise TypeError("give exactly one of cell_size and shape")
    try:
        left, bottom, right, top = (float(v) for v in bounds)
    except (TypeError, ValueError):
        raise ValueError(f"bounds must be four numbers (left, bottom, right, top), got {bounds!r}") from None
    if not all(math.isfinite(v) for v in (left, bottom, right, top)) or not (left < right and bottom < top):
        raise ValueError(f"bounds must be finite with left < right and bottom < top, got {bounds!r}")
    if shape is not None:
        try:
            rows, cols = (operator.index(v) for v in shape)
        except (TypeError, ValueError):
            raise ValueError(f"shape must be two positive integers (rows, cols), got {shape!r}") from None
        if rows < 1 or cols < 1:
            raise ValueError(f"shape must be two positive integers (rows, cols), got {shape!r}")
        return RasterGrid((left, bottom, right, top), (rows, cols))
    width, height = _finite_pair(cell_size, "cell_size")
    cols, widened = _cell_count(right - left, width)
    if widened:
        right = left + cols * width
    rows, widened = _cell_count(top - bottom, height)
    if widened:
        bottom = top - rows * height
    return RasterGrid((left, bottom, right, top), (rows, cols))


# Points per eval call within a tile: a tile of 2048 x 2048 cells evaluated
# whole would hold 64 MiB of points and 32 MiB of float64 risk besides its
# 16 MiB of float32; strips keep a worker's extra memory near 10 MiB.
_STRIP_POINTS = 1 << 18


def _risk_tile(field, ys, xs):
    """Risk over the cells ys x xs, by the batch call to_image makes, strip by strip."""
    tile = np.empty((ys.size, xs.size), dtype=np.float32)
    rows_per_strip = max(1, _STRIP_POINTS // max(1, xs.size))
    for r0 in range(0, ys.size, rows_per_strip):
        strip_ys = ys[r0:r0 + rows_per_strip]
        points = np.empty((strip_ys.size, xs.size, 2))
        points[:, :, 0] = xs
        points[:, :, 1] = strip_ys[:, None]
        risk = field.eval(points.reshape(-1, 2), filted_idx=None, max_depth=2)
        tile[r0:r0 + strip_ys.size] = np.asarray(risk).reshape(strip_ys.size, xs.size)
    return tile


def risk_raster(field, bounds, *, cell_size=None, shape=None, chunks=2048):
    """A lazy float32 raster of the field's risk at the cell centres.

    One task per chunk evaluates its tile with one ``field.eval`` call over the
    cell centres, in the row-major order ``to_image`` uses, so each value is
    the float32 of what ``to_image`` gives for the same point.

    Parameters
    ----------
    field : RiskField
        The field; it must pickle to reach workers in other processes.
    bounds : sequence of 4 float or RasterGrid
        ``(left, bottom, right, top)`` of the raster, or a grid from
        :func:`raster_grid` (then give neither `cell_size` nor `shape`).
    cell_size, shape
        As in :func:`raster_grid`.
    chunks : int, pair or chunks as dask takes them, default 2048
        Tile size in cells.

    Returns
    -------
    dask.array.Array
        Shape ``(rows, cols)``, float32; row 0 is the top.

    Raises
    ------
    TypeError, ValueError
        As :func:`raster_grid` does.
    ImportError
        When dask is not installed.

    See Also
    --------
    raster_grid : the cells and their georeferencing.

    Examples
    --------
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]}])
    >>> raster = risk_raster(field, (0, -2, 10, 2), shape=(4, 10), chunks=3)
    >>> raster.dtype, raster.numblocks
    (dtype('float32'), (2, 4))
    >>> raster.compute(scheduler="sync")[:, 5].astype(float).round(3).tolist()
    [0.105, 0.779, 0.779, 0.105]
    """
    _, da = _dask()
    if isinstance(bounds, RasterGrid):
        if cell_size is not None or shape is not None:
            raise TypeError("a RasterGrid fixes the cells: give neither cell_size nor shape")
        grid = bounds
    else:
        grid = raster_grid(bounds, cell_size=cell_size, shape=shape)
    row_chunks, col_chunks = da.core.normalize_chunks(chunks, grid.shape, dtype=np.float32)
    ys = da.from_array(grid.y_centers(), chunks=(row_chunks,))
    xs = da.from_array(grid.x_centers(), chunks=(col_chunks,))
    return map_tiles(_risk_tile, field, ys, xs)


def map_tiles(function, field, ys, xs, *args, dtype=np.float32):
    """A lazy 2-D array whose tile (i, j) is ``function(field, ys_i, xs_j, *args)``.

    Parameters
    ----------
    function : callable
        Returns the tile, shape ``(len(ys_i), len(xs_j))``, as a numpy array.
    field : object
        Shipped once per computation (one key of the graph), whatever the
        number of tiles.
    ys, xs : dask.array.Array
        One-dimensional; their chunks are the tiles' rows and columns, and
        ``ys_i``, ``xs_j`` the numpy blocks (cell centres, indexes...).
    *args
        Small constants, embedded in every task.
    dtype : numpy dtype, default float32

    Returns
    -------
    dask.array.Array
        Shape ``(len(ys), len(xs))``, one task per tile.

    Examples
    --------
    >>> import dask.array as da
    >>> def rows_times_cols(field, y, x, k):
    ...     return field * k * np.outer(y, x)
    >>> table = map_tiles(rows_times_cols, 10, da.arange(3, chunks=2), da.arange(4, chunks=3), 2, dtype=int)
    >>> table.numblocks, table.compute(scheduler="sync")[2].tolist()
    ((2, 2), [0, 40, 80, 120])
    """
    dask, da = _dask()
    constants = [item for arg in args for item in (arg, None)]
    with warnings.catch_warnings():
        # one task per pair of axis chunks is the point, not a slip
        warnings.simplefilter("ignore", da.PerformanceWarning)
        return da.blockwise(function, "ij", dask.delayed(field), None, ys, "i", xs, "j", *constants,
                            token=getattr(function, "__name__", "tiles").strip("_").replace("_", "-"),
                            dtype=dtype, meta=np.empty((0, 0), dtype))


def _point_blocks(da, points):
    points = da.asarray(points)
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError(f"points must be an (n, 2) array, got shape {points.shape}")
    return points.rechunk({1: -1}) if points.numblocks[1] > 1 else points


def _eval_block(points, field):
    return field.eval(points)


def _squared_dist_block(points, field, return_reference):
    return field.squared_dist(points, return_reference=return_reference)


def _part(pair, k):
    return pair[k]


def eval_points(field, points):
    """The field's risk at each point, lazily, one task per row chunk.

    Parameters
    ----------
    field : RiskField
        The field; it must pickle to reach workers in other processes.
    points : dask.array.Array or array_like, shape (n, 2)
        Query points; chunks along the rows are kept, columns are joined.

    Returns
    -------
    dask.array.Array
        Shape ``(n,)``, float64, chunked as the rows of `points`; each chunk is
        ``field.eval`` of its rows.

    Raises
    ------
    ValueError
        When `points` is not (n, 2).
    ImportError
        When dask is not installed.

    Examples
    --------
    >>> import dask.array as da
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]}])
    >>> points = da.from_array([[5.0, 0.0], [5.0, 1.0], [20.0, 0.0]], chunks=(2, 2))
    >>> eval_points(field, points).compute(scheduler="sync").round(3).tolist()
    [1.0, 0.368, 0.0]
    """
    dask, da = _dask()
    blocks = _point_blocks(da, points)
    return blocks.map_blocks(_eval_block, dask.delayed(field), drop_axis=1, token="risk-points",
                             dtype=np.float64, meta=np.empty(0))


def squared_dist_points(field, points, return_reference=False):
    """Squared distance from each point to its nearest RGJ, lazily.

    Parameters
    ----------
    field : RiskField
        The field; it must pickle to reach workers in other processes.
    points : dask.array.Array or array_like, shape (n, 2)
        Query points; chunks along the rows are kept, columns are joined.
    return_reference : bool, default False
        Also return the index of the nearest RGJ of each point.

    Returns
    -------
    dask.array.Array or tuple of two
        Shape ``(n,)`` float64 distances, chunked as the rows of `points`, each
        chunk ``field.squared_dist`` of its rows; with `return_reference` the
        pair (distances, references), computed together by one task per chunk.
        References are integers, or float -1.0 for a field without RGJs, as
        ``field.squared_dist`` gives them.

    Raises
    ------
    ValueError
        When `points` is not (n, 2).
    ImportError
        When dask is not installed.

    Examples
    --------
    >>> import dask
    >>> from vesk.field.ambrel import RiskField
    >>> field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]},
    ...                    {"type": "LineString", "coordinates": [[0, 5], [10, 5]]}])
    >>> dist, ref = squared_dist_points(field, [[5.0, 1.0], [5.0, 4.5]], return_reference=True)
    >>> [a.tolist() for a in dask.compute(dist, ref, scheduler="sync")]
    [[1.0, 0.25], [0, 1]]
    """
    dask, da = _dask()
    blocks = _point_blocks(da, points)
    shipped = dask.delayed(field)
    if not return_reference:
        return blocks.map_blocks(_squared_dist_block, shipped, False, drop_axis=1, token="squared-dist-points",
                                 dtype=np.float64, meta=np.empty(0))
    # one task per chunk answers both; the two arrays pick their half of its pair
    pairs = blocks.map_blocks(_squared_dist_block, shipped, True, drop_axis=1, token="squared-dist-pairs",
                              dtype=np.float64, meta=np.empty(0))
    reference_type = np.float64 if len(field) == 0 else np.intp
    dist = pairs.map_blocks(_part, 0, token="squared-dist", dtype=np.float64, meta=np.empty(0))
    ref = pairs.map_blocks(_part, 1, token="nearest-rgj", dtype=reference_type, meta=np.empty(0, reference_type))
    return dist, ref


def _distributed_client(dask):
    """The distributed client that dask.compute would use now, or None."""
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    distributed = require("distributed", "dask")
    return client if isinstance(client, distributed.Client) else None


def _tracking_progress(dask_scheduler=None):
    """Whether a progress bar has registered with the scheduler."""
    return any(str(name).startswith("progress") for name in dask_scheduler.plugins)


class _BlockWriter:
    """A dask.array.store target that hands each block to write(rows, cols, block)."""

    def __init__(self, write):
        self.write = write

    def __setitem__(self, window, block):
        self.write(*window, block)


def store_blocks(array, write, *, progress=False):
    """Compute a 2-D dask array and hand it over block by block, never whole.

    Parameters
    ----------
    array : dask.array.Array
        Two-dimensional, with known chunk sizes.
    write : callable
        ``write(rows, cols, block)`` with two slices saying where the numpy
        `block` goes; called in this process, one block at a time, in the order
        the blocks are done. It need not be thread-safe or picklable.
    progress : bool or text stream, default False
        Show dask's progress bar, on standard output for True.

    Raises
    ------
    ValueError
        When `array` is not two-dimensional or has chunks of unknown size.

    Notes
    -----
    With a distributed client as the current scheduler, all blocks are
    submitted at once (so the graph, and a field in it, travels once) and each
    is fetched here when done and released once written: this process holds
    one block at a time. With dask's thread scheduler the blocks are written
    from its threads, one at a time, as ``dask.array.store`` does.

    Examples
    --------
    >>> import dask.array as da
    >>> out = np.zeros((3, 5))
    >>> def write(rows, cols, block):
    ...     out[rows, cols] = block
    >>> store_blocks(da.arange(15.0, chunks=4).reshape(3, 5).rechunk(2), write)
    >>> out[2].tolist()
    [10.0, 11.0, 12.0, 13.0, 14.0]
    """
    dask, da = _dask()
    if array.ndim != 2 or any(math.isnan(c) for axis in array.chunks for c in axis):
        raise ValueError(f"store_blocks needs a 2-D array of known chunk sizes, got {array!r}")
    stream = sys.stdout if progress is True else progress or None
    client = _distributed_client(dask)
    if client is None:
        bar = require("dask.diagnostics", "dask").ProgressBar(out=stream) if stream else contextlib.nullcontext()
        with bar:
            da.store(array, _BlockWriter(write), lock=threading.Lock())
        return
    distributed = require("distributed", "dask")
    starts = [np.cumsum((0,) + axis) for axis in array.chunks]
    futures = client.compute(list(array.to_delayed().ravel()))
    windows = {}
    for future, (i, j) in zip(futures, np.ndindex(*array.numblocks)):
        windows[future.key] = (slice(starts[0][i], starts[0][i + 1]), slice(starts[1][j], starts[1][j + 1]))
    bar = None
    if stream:
        def show():  # the distributed bar writes to sys.stdout
            with contextlib.redirect_stdout(stream):
                distributed.progress(futures)
        bar = threading.Thread(target=show, daemon=True)
        bar.start()
        # the bar waits for every key to be known; releasing one first would stall it
        deadline = time.monotonic() + 10
        while bar.is_alive() and time.monotonic() < deadline:
            if client.run_on_scheduler(_tracking_progress):
                break
            time.sleep(0.02)
    for future in distributed.as_completed(futures):
        write(*windows[future.key], future.result())
        future.release()
    if bar is not None:
        bar.join(timeout=5)
