"""The vesk command line: demo, render, route, plan.

    vesk demo                              the main job on the bundled sample field
    vesk render FIELD.geojson -o risk.png  draw a picture of a field's risk (.png, .svg, .pdf)
    vesk route FIELD.geojson X,Y X,Y ...   price one route through a field
    vesk plan FIELD.geojson X,Y X,Y        find the least-risk route between two points

A mistake in what the user asked for is reported as one line,
``vesk: error: <what> (<where>)``, with exit status 2, and nothing is written.
Each command is a pair of functions: ``add_<name>(commands)`` declares its
arguments (starting from ``new_command``) and ``run_<name>(args)`` does the
work; ``COMMANDS`` lists the first of each. Long work reports through
``progress``. Outputs are written through ``replacing``, so an existing file
is either replaced whole or left as it was.
"""

import argparse
import contextlib
import importlib.resources
import json
import logging
import math
import os
import pathlib
import re
import sys
import tempfile
import time
import traceback
import warnings

import numpy as np

import vesk
from vesk.field.ambrel import RiskField
from vesk.plan import NoRouteError, least_risk_route

__all__ = ["main", "UserError", "read_field"]

# Largest number of raster columns a command accepts (rows follow the aspect).
MAX_RESOLUTION = 10_000
# Most samples a route may be priced with; bounds the memory a tiny step needs.
MAX_ROUTE_SAMPLES = 10_000_000

EXIT_USER_ERROR = 2
EXIT_BUG = 70


class UserError(Exception):
    """A request the program cannot carry out because of what it was given.

    Parameters
    ----------
    what : str
        What is wrong, in words the user can act on.
    where : str
        Where it is wrong: a path, an option, ``"command line"``.
    """

    def __init__(self, what, where):
        super().__init__(what, where)
        self.what = what
        self.where = where

    def __str__(self):
        return f"{self.what} ({self.where})"


# ---------------------------------------------------------------- reading

def sample_path():
    return importlib.resources.files("vesk") / "data" / "sample_field.geojson"


def read_field(source, minimum_cell_size=..., *, crs=None, falloff=None, progress=None):
    """A RiskField from an RGeoJSON document, made by `vesk.io.read_field`.

    Parameters
    ----------
    source : str, path-like or dict
        A path to a GeoJSON file, or the parsed document: a FeatureCollection,
        a single Feature or a bare geometry.
    minimum_cell_size : float, None or Ellipsis, default Ellipsis
        Passed to `RiskField`: ``...`` lets the quadtree choose its cell size,
        ``None`` builds no quadtree.
    crs, falloff
        Passed to `vesk.io.read_field`: the coordinates' CRS and the default falloff.
    progress : callable, optional
        Called as ``progress(done, total)`` with the features read so far.

    Returns
    -------
    RiskField
        One RGJ per feature, of its geometry's type (one per member of a
        GeometryCollection); a feature's "repulsion"
        member, when present, is its repulsion matrix. Top-level members other
        than the GeoJSON ones are kept as the field's ``extra_info``.

    Raises
    ------
    OSError
        The file cannot be read.
    ValueError
        The document is not JSON, not GeoJSON, or a feature cannot be made
        into an RGJ; the message names the feature by its index.
    """
    if isinstance(source, dict):
        doc = source
    else:
        text = pathlib.Path(source).read_text(encoding="utf-8")
        if not text.strip():
            raise ValueError("the file is empty")
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"not valid JSON: {exc.msg} at line {exc.lineno}, "
                             f"column {exc.colno}") from None
    from vesk import io

    return io.read_field(doc, crs=crs, falloff=falloff, minimum_cell_size=minimum_cell_size,
                         progress=progress)


def add_field_argument(parser):
    parser.add_argument("field", help="a GeoJSON file of hazards (RGeoJSON)")
    parser.add_argument("--crs", help="the file's coordinate system (EPSG:25832, OGC:CRS84, "
                        "plane, ...); default: the file's own, else longitude/latitude where "
                        "the numbers can be")
    parser.add_argument("--falloff", type=falloff_length, metavar="L or L1,L2,ANGLE",
                        help="metres at which a hazard's risk falls to e^-1, for hazards "
                        "without their own (L1 along ANGLE degrees from east, L2 across)")


def load_field(args):
    """The field named on the command line; a user error if it cannot be used."""
    path = args.field
    try:
        with progress(args, "reading hazards", "features") as update, \
                warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            field = read_field(path, crs=args.crs, falloff=args.falloff, progress=update)
        for warning in said:
            print(f"vesk: warning: {warning.message}", file=sys.stderr)
    except IsADirectoryError:
        raise UserError("is a directory, not a GeoJSON file", path) from None
    except UnicodeDecodeError:
        raise UserError("not a text file", path) from None
    except OSError as exc:
        raise UserError(exc.strerror or str(exc), path) from None
    except ValueError as exc:
        raise UserError(str(exc), path) from None
    if len(field) == 0:
        raise UserError("the field has no hazards", path)
    return field


@contextlib.contextmanager
def progress(args, what, unit):
    """Yields ``update(done, total)`` that drives a progress bar on standard error.

    The bar shows only when standard error is a terminal and ``--quiet`` was
    not given, and is erased when the work ends; otherwise updates cost a
    method call.
    """
    from tqdm import tqdm

    hidden = getattr(args, "quiet", False) or not sys.stderr.isatty()
    bar = tqdm(desc=what, unit=unit, disable=hidden, leave=False, file=sys.stderr,
               dynamic_ncols=True)

    def update(done, total):
        bar.total = total
        bar.update(done - bar.n)

    try:
        yield update
    finally:
        bar.close()


def new_command(commands, name, help):
    """A subcommand's parser, with the options every command has (--quiet)."""
    p = commands.add_parser(name, help=help, description=help[:1].upper() + help[1:] + ".")
    p.add_argument("-q", "--quiet", action="store_true", help="show no progress bars")
    return p


# ---------------------------------------------------------------- checked values

def _number(text, what):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what}, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{what}, got {text!r}")
    return value


def finite_number(text):
    return _number(text, "expected a finite number")


def positive_number(text):
    value = _number(text, "expected a positive number")
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def non_negative_number(text):
    value = _number(text, "expected a number of at least 0")
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of at least 0, got {text!r}")
    return value


def falloff_length(text):
    from vesk import io

    try:
        values = [float(v) for v in text.split(",")]
        io.repulsion_from_falloff(values)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a length L or L1,L2,ANGLE of positive lengths, got {text!r}") from None
    return values[0] if len(values) == 1 else values


def resolution(text):
    what = f"expected a whole number from 1 to {MAX_RESOLUTION}"
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what}, got {text!r}") from None
    if not 1 <= value <= MAX_RESOLUTION:
        raise argparse.ArgumentTypeError(f"{what}, got {text!r}")
    return value


POINT = re.compile(r"^\s*[-+]?[\d.]")


def point(text):
    parts = text.split(",")
    try:
        x, y = (float(v) for v in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a point X,Y, got {text!r}") from None
    if not (math.isfinite(x) and math.isfinite(y)):
        raise argparse.ArgumentTypeError(f"expected a point of finite X,Y, got {text!r}")
    return [x, y]


def check_route(points, step=None):
    """A route of at least two distinct points that `step` (if given) samples in bounded memory."""
    route = np.asarray(points, dtype=float)
    length = route_length(route)
    if len(route) < 2 or length == 0:
        raise UserError("a route needs at least two distinct points", "route")
    if step is not None and length / step > MAX_ROUTE_SAMPLES:
        raise UserError(f"--step {step:g} would sample the route {length:.6g} long "
                        f"more than {MAX_ROUTE_SAMPLES} times", "--step")
    return route


# ---------------------------------------------------------------- writing

def check_output(path, writers, option="-o/--output"):
    """The output path, checked before any work: its suffix has a writer and its folder exists."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix not in writers:
        choices = ", ".join(sorted(writers))
        got = f"'{path.suffix}'" if path.suffix else "no suffix"
        raise UserError(f"cannot write {got}; the output must end in one of {choices}", option)
    if path.is_dir():
        raise UserError("is a directory; give a file name", str(path))
    folder = path.parent
    if not folder.is_dir():
        raise UserError("the output folder does not exist", str(folder))
    return path


@contextlib.contextmanager
def replacing(path):
    """Yields a temporary path beside `path`, renamed over `path` when the block succeeds.

    The temporary name keeps the suffix, so writers that look at it choose
    the right format; on any failure it is removed and `path` is untouched.
    """
    path = pathlib.Path(path)
    try:
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.stem}-", suffix=path.suffix)
    except OSError as exc:
        raise UserError(f"cannot write here: {exc.strerror or exc}", str(path.parent)) from None
    os.close(fd)
    tmp = pathlib.Path(tmp)
    try:
        yield tmp
        try:
            mode = path.stat().st_mode & 0o777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except OSError as exc:
        tmp.unlink(missing_ok=True)
        raise UserError(f"cannot write: {exc.strerror or exc}", str(path)) from None
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def write_picture(path, field, args, routes=()):
    """A picture of the field's risk, its hazards and `routes`, in the format of path's suffix."""
    from vesk import plot

    with progress(args, "computing risk", "rows") as update:
        drawn = plot.save_picture(
            field, path, routes, resolution=args.resolution, margin=args.margin,
            format=plot.PICTURE_FORMATS[pathlib.Path(path).suffix.lower()], progress=update)
    rows, columns = drawn.image.get_array().shape
    return f"picture of {columns} x {rows} risk values"


# ---------------------------------------------------------------- routes

def route_length(route):
    route = np.asarray(route, dtype=float)
    return float(np.sum(np.linalg.norm(np.diff(route, axis=0), axis=1)))


def price_route(field, route, step):
    """Accumulated risk, highest risk, and the hazard the route passes closest to."""
    from vesk.fn import interpolate_along_route

    area = field.estimate_route_area(route, step=step)
    highest = field.estimate_route_highest_risk(route, step=step)
    samples = interpolate_along_route(np.asarray(route, dtype=float), step=step)
    dists, refs = field.squared_dist(samples, return_reference=True)
    nearest = int(np.argmin(dists))
    hazard = field[int(refs[nearest])].properties.get("name", str(int(refs[nearest])))
    return float(area), float(highest), hazard, float(np.sqrt(dists[nearest]))


def summarise(field):
    kinds = {}
    for rgj in field.rgjs:
        kind = rgj.properties.get("kind", rgj.RGJType)
        kinds[kind] = kinds.get(kind, 0) + 1
    (x0, y0), (x1, y1) = field.bbox
    tree = field.quadtree
    lines = [
        f"hazards      {len(field)}: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())),
        f"bounding box x {x0:.0f}..{x1:.0f}, y {y0:.0f}..{y1:.0f}",
    ]
    if tree is not None:
        lines.append(f"quadtree     {len(tree.leaves)} leaves, cells down to "
                     f"{tree.min_sector_size:.1f} wide, risk_epsilon {field.risk_epsilon}")
    return "\n".join(lines)


def _json_default(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


# ---------------------------------------------------------------- demo

DEMO_ROUTES = {
    "straight": [[60, 60], [1940, 1940]],
    "along the valley": [[60, 60], [450, 260], [1150, 700], [1700, 1250], [1940, 1940]],
    "western detour": [[60, 60], [300, 800], [560, 1320], [1100, 1820], [1940, 1940]],
}


# The demo's planned route prices one unit of accumulated risk at this many metres.
DEMO_RISK_WEIGHT = 100.0


def add_demo(commands):
    p = new_command(commands, "demo", "the main job on the bundled sample field")
    p.add_argument("--out", default="out", help="folder for the picture and the GeoJSON "
                   "(made if missing; default: out)")
    p.add_argument("--resolution", type=resolution, default=400,
                   help="picture columns (default: 400)")
    p.set_defaults(run=run_demo, margin=50.0)


def run_demo(args):
    out = pathlib.Path(args.out)
    if out.exists() and not out.is_dir():
        raise UserError("exists and is not a folder", str(out))
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UserError(f"cannot make the folder: {exc.strerror or exc}", str(out)) from None
    started = time.perf_counter()
    field = read_field(sample_path())
    print(f"Sample field: {field.extra_info.get('name', 'unnamed')}")
    print(summarise(field))

    routes = dict(DEMO_ROUTES)
    # planned between the same ends, inside the picture's window so that it shows
    ends = DEMO_ROUTES["straight"]
    (x0, y0), (x1, y1) = field.bbox
    window = (x0 - args.margin, y0 - args.margin, x1 + args.margin, y1 + args.margin)
    planned = least_risk_route(field, ends[0], ends[-1], risk_weight=DEMO_RISK_WEIGHT,
                               bounds=window)
    routes[f"planned (W {DEMO_RISK_WEIGHT:g})"] = planned.coordinates
    print("\nroute                  length   accumulated  highest  closest hazard")
    best = None
    for name, route in routes.items():
        area, highest, hazard, dist = price_route(field, route, step=2.0)
        print(f"{name:20s} {route_length(route):7.0f} m {area:11.1f} {highest:8.3f}  "
              f"{hazard} at {dist:.2f} repulsion lengths")
        if best is None or area < best[1]:
            best = (name, area)
    print(f"least accumulated risk: {best[0]}\n")

    png = out / "vesk-demo-risk.png"
    with replacing(png) as tmp:
        said = write_picture(tmp, field, args, routes=routes)
    print(f"picture      {said}, with the hazards and the routes -> {png}")

    # The tree must not change the answer by more than risk_epsilon.
    rng = np.random.default_rng(7)
    (x0, y0), (x1, y1) = field.bbox
    probe = rng.uniform((x0 - 50, y0 - 50), (x1 + 50, y1 + 50), size=(20000, 2))
    plain = RiskField(field.rgjs)
    gap = float(np.max(np.abs(field.eval(probe) - plain.eval(probe))))
    print(f"tree check   largest risk difference tree vs all hazards on {len(probe)} points: "
          f"{gap:.2e} (allowed {field.risk_epsilon})")

    geojson = out / "vesk-demo-field.geojson"
    with replacing(geojson) as tmp:
        tmp.write_text(json.dumps(field.toRGeoJSON(return_bbox=True), default=_json_default))
    print(f"GeoJSON      {geojson}")
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0 if gap <= field.risk_epsilon else 1


# ---------------------------------------------------------------- render

def write_render_geotiff(path, field, args):
    from vesk import io

    on_dask = getattr(args, "workers", None) is not None or getattr(args, "scheduler", None) is not None
    bar = on_dask and not args.quiet and sys.stderr.isatty() and sys.stderr
    try:
        io.write_geotiff(field, path, resolution=args.resolution, margin=args.margin, use_dask=on_dask,
                         progress=bar)
    except ValueError as exc:
        raise UserError(str(exc), args.output) from None
    return f"GeoTIFF of float32 risk, {args.resolution} columns, in the input's coordinate system"


def worker_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of workers of at least 1, got {text!r}")
    return value


@contextlib.contextmanager
def dask_cluster(args):
    """With --workers or --scheduler: a Dask client, the default scheduler while the block runs."""
    if args.workers is None and args.scheduler is None:
        yield None
        return
    option = "--workers" if args.workers is not None else "--scheduler"
    try:
        distributed = importlib.import_module("distributed")
        importlib.import_module("dask.array")
    except ImportError:
        raise UserError("Dask is not installed; it comes with the extra: pip install 'vesk[dask]'",
                        option) from None
    with contextlib.ExitStack() as stack:
        if args.workers is not None:
            # single-threaded workers, so that N of them use N cores
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                env={"VESK_NUM_THREADS": "1"}, silence_logs=logging.ERROR))
            address = cluster
        else:
            address = args.scheduler
        try:
            client = stack.enter_context(distributed.Client(address))
        except (OSError, TimeoutError, ValueError, TypeError) as exc:
            raise UserError(f"cannot reach the Dask scheduler ({exc})", option) from None
        yield client


def write_render_npy(path, field, args):
    from vesk import plot

    with progress(args, "computing risk", "rows") as update:
        image, extent = plot.risk_image(field, args.resolution, args.margin, progress=update)
    np.save(path, image)
    return f"{image.shape[1]} x {image.shape[0]} risk values (rows top to bottom), extent {extent}"


def write_render_geojson(path, field, args):
    from vesk import io

    io.write_geojson(field, path)
    return f"GeoJSON of {len(field)} hazards in the input's coordinate system"


# Output suffix -> writer(path, field, args) returning a line about what it wrote.
RENDER_WRITERS = {".png": write_picture, ".svg": write_picture, ".pdf": write_picture,
                  ".tif": write_render_geotiff, ".tiff": write_render_geotiff,
                  ".npy": write_render_npy, ".geojson": write_render_geojson}


def add_render(commands):
    p = new_command(commands, "render", "draw a picture of a field's risk and hazards")
    add_field_argument(p)
    p.add_argument("-o", "--output", default="risk.png",
                   help="output file; its suffix chooses the format (default: risk.png)")
    p.add_argument("--resolution", type=resolution, default=400,
                   help="risk values across the picture (default: 400)")
    p.add_argument("--margin", type=non_negative_number, default=0.0,
                   help="extra border around the field, in field units (default: 0)")
    dask_options = p.add_mutually_exclusive_group()
    dask_options.add_argument("--workers", type=worker_count, metavar="N",
                              help="compute a .tif on a local Dask cluster of N single-threaded "
                              "worker processes, tile by tile")
    dask_options.add_argument("--scheduler", metavar="ADDRESS",
                              help="compute a .tif on the Dask cluster whose scheduler is at ADDRESS")
    p.set_defaults(run=run_render)


def run_render(args):
    output = check_output(args.output, RENDER_WRITERS)
    if (args.workers is not None or args.scheduler is not None) and \
            RENDER_WRITERS[output.suffix.lower()] is not write_render_geotiff:
        raise UserError("--workers and --scheduler write GeoTIFFs; give an output ending in .tif",
                        "-o/--output")
    field = load_field(args)
    with dask_cluster(args), replacing(output) as tmp:
        said = RENDER_WRITERS[output.suffix.lower()](tmp, field, args)
    print(f"{said} -> {output}")
    return 0


# ---------------------------------------------------------------- route

def add_route(commands):
    p = new_command(commands, "route", "price one route through a field")
    add_field_argument(p)
    p.add_argument("points", nargs="+", type=point, metavar="X,Y",
                   help="route vertices in the file's coordinates (longitude,latitude for "
                   "geographic data), at least two (negative numbers welcome: -100,-5)")
    p.add_argument("--step", type=positive_number, default=None,
                   help="sampling step along the route, in field units (default: a quarter "
                   "of the shortest repulsion length)")
    p.set_defaults(run=run_route)


def run_route(args):
    from vesk import io
    from vesk.plot import default_route_step

    check_route(args.points, args.step)
    field = load_field(args)
    route = io.to_plane(field, args.points)
    if not np.isfinite(route).all():
        raise UserError("a route point lies outside what the field's coordinate system covers",
                        "route")
    step = args.step if args.step is not None else default_route_step(field)
    route = check_route(route, step)
    area, highest, hazard, dist = price_route(field, route, step=step)
    print(f"length {route_length(route):.1f}, accumulated risk {area:.4f}, "
          f"highest risk {highest:.4f}, closest hazard {hazard} at {dist:.3f} repulsion lengths")
    return 0


# ---------------------------------------------------------------- plan

ROUTE_SUFFIXES = {".geojson": None, ".json": None}


def add_plan(commands):
    p = new_command(commands, "plan", "find the least-risk route between two points")
    add_field_argument(p)
    p.add_argument("start", type=point, metavar="X,Y", help="where the route starts")
    p.add_argument("goal", type=point, metavar="X,Y", help="where the route ends")
    p.add_argument("--risk-weight", type=non_negative_number, default=100.0,
                   help="length one unit of accumulated risk is worth, in field units "
                   "(default: 100)")
    p.add_argument("--max-risk", type=non_negative_number, default=None,
                   help="never pass a point whose risk is higher (default: no limit)")
    p.add_argument("-o", "--output", default=None,
                   help="write the route as GeoJSON (.geojson or .json)")
    p.set_defaults(run=run_plan)


def run_plan(args):
    from vesk import io

    output = None if args.output is None else check_output(args.output, ROUTE_SUFFIXES)
    field = load_field(args)
    start, goal = io.to_plane(field, [args.start, args.goal])
    if not (np.isfinite(start).all() and np.isfinite(goal).all()):
        raise UserError("a point lies outside what the field's coordinate system covers",
                        "start or goal")
    try:
        route = least_risk_route(field, start, goal, risk_weight=args.risk_weight,
                                 max_risk=args.max_risk)
    except NoRouteError as exc:
        raise UserError(str(exc), "--max-risk") from None
    except ValueError as exc:
        raise UserError(str(exc), "start or goal") from None
    print(f"{len(route.coordinates)} vertices, length {route.length:.1f}, accumulated risk "
          f"{route.accumulated_risk:.4f}, highest risk {route.highest_risk:.4f}, "
          f"cost {route.cost:.1f} (risk weight {route.risk_weight:g})")
    if output is not None:
        with replacing(output) as tmp:
            io.write_geojson(route, tmp, field=field)
        print(f"route -> {output}")
    return 0


# ---------------------------------------------------------------- parser

COMMANDS = [add_demo, add_render, add_route, add_plan]


class Parser(argparse.ArgumentParser):
    """argparse that reports a mistake as a UserError and reads -1,2 as a point, not an option."""

    def error(self, message):
        raise UserError(message, "command line")

    def _parse_optional(self, arg_string):
        if arg_string.startswith("-") and "," in arg_string and POINT.match(arg_string[1:]):
            return None
        return super()._parse_optional(arg_string)


def build_parser():
    parser = Parser(prog="vesk", description="Risk fields for route planning.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {vesk.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in COMMANDS:
        add(commands)
    return parser


def main(argv=None):
    """Runs the command line; returns the exit status."""
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except UserError as exc:
        print(f"vesk: error: {exc}", file=sys.stderr)
        return EXIT_USER_ERROR
    except KeyboardInterrupt:
        print("vesk: interrupted", file=sys.stderr)
        return 130
    except Exception:
        traceback.print_exc()
        print("vesk: this is a bug in vesk, not a mistake in the request; "
              "please report it with the lines above", file=sys.stderr)
        return EXIT_BUG


if __name__ == "__main__":
    sys.exit(main())
