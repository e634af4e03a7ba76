"""The vesk command line: demo, render, route.

    vesk demo                              the main job on the bundled sample field
    vesk render FIELD.geojson -o risk.png  draw a picture of a field's risk (.png, .svg, .pdf)
    vesk route FIELD.geojson X,Y X,Y ...   price one route through a field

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
import math
import os
import pathlib
import re
import sys
import tempfile
import time
import traceback

import numpy as np

import vesk
from vesk.field.ambrel import RiskField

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


def _features(doc):
    """The list of features of a GeoJSON document, whatever its top-level type."""
    if not isinstance(doc, dict):
        raise ValueError(f"expected a GeoJSON object, got a JSON {type(doc).__name__}")
    kind = doc.get("type")
    if kind == "FeatureCollection":
        features = doc.get("features")
        if not isinstance(features, list):
            raise ValueError('a FeatureCollection needs a "features" list')
        return features
    if kind == "Feature":
        return [doc]
    if "features" in doc and isinstance(doc["features"], list):
        return doc["features"]
    if isinstance(kind, str) and ("coordinates" in doc or "geometries" in doc):
        return [{"type": "Feature", "geometry": doc}]
    raise ValueError('expected a FeatureCollection, a Feature or a geometry '
                     f'(no "features" list, type {kind!r})')


def _rgj_of(feature):
    from vesk.field.geometry import _RGJ_TYPES

    if not isinstance(feature, dict):
        raise ValueError(f"is a JSON {type(feature).__name__}, not a Feature")
    geometry = feature.get("geometry")
    if not isinstance(geometry, dict):
        raise ValueError("has no geometry" if geometry is None else "geometry is not an object")
    kind = geometry.get("type")
    cls = _RGJ_TYPES.get(kind) if isinstance(kind, str) else None
    if cls is None:
        known = ", ".join(sorted(_RGJ_TYPES))
        raise ValueError(f"geometry type {kind!r} is not supported (known: {known})")
    if "coordinates" not in geometry:
        raise ValueError("geometry has no coordinates")
    properties = feature.get("properties") or {}
    if not isinstance(properties, dict):
        raise ValueError("properties are not an object")
    kwargs = {"coordinates": geometry["coordinates"], "properties": properties}
    if "repulsion" in feature:
        kwargs["repulsion"] = feature["repulsion"]
    try:
        return cls(**kwargs)
    except (ValueError, TypeError) as exc:
        raise ValueError(str(exc)) from None


def _rgjs_of(feature):
    """The RGJs of a feature: one, or one per member of a GeometryCollection,
    each with the feature's properties and repulsion."""
    geometry = feature.get("geometry") if isinstance(feature, dict) else None
    if isinstance(geometry, dict) and geometry.get("type") == "GeometryCollection":
        members = geometry.get("geometries")
        if not isinstance(members, list):
            raise ValueError('a GeometryCollection needs a "geometries" list')
        return [rgj for member in members for rgj in _rgjs_of({**feature, "geometry": member})]
    return [_rgj_of(feature)]


def read_field(source, minimum_cell_size=..., *, progress=None):
    """A RiskField from an RGeoJSON document.

    Parameters
    ----------
    source : str, path-like or dict
        A path to a GeoJSON file, or the parsed document: a FeatureCollection,
        a single Feature or a bare geometry.
    minimum_cell_size : float, None or Ellipsis, default Ellipsis
        Passed to `RiskField`: ``...`` lets the quadtree choose its cell size,
        ``None`` builds no quadtree.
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
    rgjs = []
    features = _features(doc)
    for index, feature in enumerate(features):
        try:
            rgjs.extend(_rgjs_of(feature))
        except ValueError as exc:
            raise ValueError(f"feature {index}: {exc}") from None
        if progress is not None and (index % 1024 == 1023 or index == len(features) - 1):
            progress(index + 1, len(features))
    extra = {k: v for k, v in doc.items()
             if k not in ("type", "features", "_version_", "bbox", "geometry", "coordinates",
                          "properties", "repulsion")}
    return RiskField(rgjs, extra_info=extra, minimum_cell_size=minimum_cell_size)


def add_field_argument(parser):
    parser.add_argument("field", help="a GeoJSON file of hazards (RGeoJSON)")


def load_field(args):
    """The field named on the command line; a user error if it cannot be used."""
    path = args.field
    try:
        with progress(args, "reading hazards", "features") as update:
            field = read_field(path, progress=update)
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

# Output suffix -> writer(path, field, args) returning a line about what it wrote.
RENDER_WRITERS = {".png": write_picture, ".svg": write_picture, ".pdf": write_picture}


def add_render(commands):
    p = new_command(commands, "render", "draw a picture of a field's risk and hazards")
    add_field_argument(p)
    p.add_argument("-o", "--output", default="risk.png",
                   help="output file; its suffix chooses the format (default: risk.png)")
    p.add_argument("--resolution", type=resolution, default=400,
                   help="risk values across the picture (default: 400)")
    p.add_argument("--margin", type=non_negative_number, default=0.0,
                   help="extra border around the field, in field units (default: 0)")
    p.set_defaults(run=run_render)


def run_render(args):
    output = check_output(args.output, RENDER_WRITERS)
    field = load_field(args)
    with replacing(output) as tmp:
        said = RENDER_WRITERS[output.suffix.lower()](tmp, field, args)
    print(f"{said} -> {output}")
    return 0


# ---------------------------------------------------------------- route

def add_route(commands):
    p = new_command(commands, "route", "price one route through a field")
    add_field_argument(p)
    p.add_argument("points", nargs="+", type=point, metavar="X,Y",
                   help="route vertices, at least two (negative numbers welcome: -100,-5)")
    p.add_argument("--step", type=positive_number, default=None,
                   help="sampling step along the route, in field units (default: a quarter "
                   "of the shortest repulsion length)")
    p.set_defaults(run=run_route)


def run_route(args):
    from vesk.plot import default_route_step

    route = check_route(args.points, args.step)
    field = load_field(args)
    step = args.step
    if step is None:
        step = default_route_step(field)
        check_route(route, step)
    area, highest, hazard, dist = price_route(field, route, step=step)
    print(f"length {route_length(route):.1f}, accumulated risk {area:.4f}, "
          f"highest risk {highest:.4f}, closest hazard {hazard} at {dist:.3f} repulsion lengths")
    return 0


# ---------------------------------------------------------------- parser

COMMANDS = [add_demo, add_render, add_route]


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
