"""The vesk command line: demo, render, route.

    vesk demo                              the main job on the bundled sample field
    vesk render FIELD.geojson -o risk.png  draw a field's risk
    vesk route FIELD.geojson X,Y X,Y ...   price one route through a field

A mistake in what the user asked for is reported as one line,
``vesk: error: <what> (<where>)``, with exit status 2, and nothing is written.
Each command is a pair of functions: ``add_<name>(commands)`` declares its
arguments and ``run_<name>(args)`` does the work; ``COMMANDS`` lists the
first of each. Outputs are written through ``replacing``, so an existing file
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
import struct
import sys
import tempfile
import time
import traceback
import zlib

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
    if isinstance(kind, str) and "coordinates" in doc:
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


def read_field(source, minimum_cell_size=...):
    """A RiskField from an RGeoJSON document.

    Parameters
    ----------
    source : str, path-like or dict
        A path to a GeoJSON file, or the parsed document: a FeatureCollection,
        a single Feature or a bare geometry.
    minimum_cell_size : float, None or Ellipsis, default Ellipsis
        Passed to `RiskField`: ``...`` lets the quadtree choose its cell size,
        ``None`` builds no quadtree.

    Returns
    -------
    RiskField
        One RGJ per feature, of its geometry's type; a feature's "repulsion"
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
    for index, feature in enumerate(_features(doc)):
        try:
            rgjs.append(_rgj_of(feature))
        except ValueError as exc:
            raise ValueError(f"feature {index}: {exc}") from None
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
        field = read_field(path)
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


def check_route(points, step):
    """A route of at least two distinct points that `step` samples in bounded memory."""
    route = np.asarray(points, dtype=float)
    length = route_length(route)
    if len(route) < 2 or length == 0:
        raise UserError("a route needs at least two distinct points", "route")
    if length / step > MAX_ROUTE_SAMPLES:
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


def risk_colours(image):
    """RGB bytes for risk values in [0, 1]: pale for safe, through amber to dark red."""
    stops = np.array([[0.0, 250, 250, 245], [0.25, 253, 220, 120], [0.6, 230, 90, 40],
                      [1.0, 110, 10, 20]])
    risk = np.clip(np.nan_to_num(image), 0.0, 1.0)
    rgb = np.stack([np.interp(risk, stops[:, 0], stops[:, c]) for c in (1, 2, 3)], axis=-1)
    return rgb.round().astype(np.uint8)


def write_png(path, image):
    """Writes a risk image (rows top to bottom) as an 8-bit RGB PNG."""
    rgb = risk_colours(image)
    height, width = rgb.shape[:2]
    raw = b"".join(b"\x00" + rgb[row].tobytes() for row in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    pathlib.Path(path).write_bytes(png)


# ---------------------------------------------------------------- rasters

def raster_window(field):
    """(centre, size) of the rectangle a picture of `field` covers, never empty.

    A side of zero (hazards all on one line) takes the other side's length;
    a field that is one point gets a square ten repulsion lengths wide.
    """
    size = np.array(np.broadcast_to(np.asarray(field.size, dtype=float), (2,)))
    if size.max() <= 0:
        size[:] = 10.0 * max(np.sqrt(np.linalg.eigvalsh(rgj.repulsion[:2, :2])[-1])
                             for rgj in field.rgjs)
    size[size <= 0] = size.max()
    return np.asarray(field.center_point, dtype=float), size


def risk_raster(field, resolution, margin):
    """The field's risk over its window plus `margin`, as ``to_image`` lays it out."""
    center, size = raster_window(field)
    return field.to_image(resolution=resolution, margin=margin, center_point=center, size=size)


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
    p = commands.add_parser("demo", help="the main job on the bundled sample field")
    p.add_argument("--out", default="out", help="folder for the picture and the GeoJSON "
                   "(made if missing; default: out)")
    p.add_argument("--resolution", type=resolution, default=400,
                   help="picture columns (default: 400)")
    p.set_defaults(run=run_demo)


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

    image, extent = risk_raster(field, args.resolution, margin=50.0)
    png = out / "vesk-demo-risk.png"
    with replacing(png) as tmp:
        write_png(tmp, image)
    print(f"risk raster  {image.shape[1]} x {image.shape[0]} over x {extent[0]:.0f}..{extent[1]:.0f}, "
          f"y {extent[2]:.0f}..{extent[3]:.0f}; peak {image.max():.3f} -> {png}")

    # The tree must not change the answer by more than risk_epsilon.
    rng = np.random.default_rng(7)
    probe = rng.uniform(extent[0], extent[1], size=(20000, 2))
    plain = RiskField(field.rgjs)
    gap = float(np.max(np.abs(field.eval(probe) - plain.eval(probe))))
    print(f"tree check   largest risk difference tree vs all hazards on {len(probe)} points: "
          f"{gap:.2e} (allowed {field.risk_epsilon})")

    print("\nroute                  length   accumulated  highest  closest hazard")
    best = None
    for name, route in DEMO_ROUTES.items():
        area, highest, hazard, dist = price_route(field, route, step=2.0)
        print(f"{name:20s} {route_length(route):7.0f} m {area:11.1f} {highest:8.3f}  "
              f"{hazard} at {dist:.2f} repulsion lengths")
        if best is None or area < best[1]:
            best = (name, area)
    print(f"least accumulated risk: {best[0]}")

    geojson = out / "vesk-demo-field.geojson"
    with replacing(geojson) as tmp:
        tmp.write_text(json.dumps(field.toRGeoJSON(return_bbox=True), default=_json_default))
    print(f"GeoJSON      {geojson}")
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0 if gap <= field.risk_epsilon else 1


# ---------------------------------------------------------------- render

def write_render_png(path, field, args):
    image, extent = risk_raster(field, args.resolution, args.margin)
    write_png(path, image)
    return f"{image.shape[1]} x {image.shape[0]} risk raster, extent {extent}"


# Output suffix -> writer(path, field, args) returning a line about what it wrote.
RENDER_WRITERS = {".png": write_render_png}


def add_render(commands):
    p = commands.add_parser("render", help="draw a field's risk to a file")
    add_field_argument(p)
    p.add_argument("-o", "--output", default="risk.png",
                   help="output file; its suffix chooses the format (default: risk.png)")
    p.add_argument("--resolution", type=resolution, default=400,
                   help="raster columns (default: 400)")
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
    p = commands.add_parser("route", help="price one route through a field")
    add_field_argument(p)
    p.add_argument("points", nargs="+", type=point, metavar="X,Y",
                   help="route vertices, at least two (negative numbers welcome: -100,-5)")
    p.add_argument("--step", type=positive_number, default=1.0,
                   help="sampling step along the route, in field units (default: 1)")
    p.set_defaults(run=run_route)


def run_route(args):
    route = check_route(args.points, args.step)
    field = load_field(args)
    area, highest, hazard, dist = price_route(field, route, step=args.step)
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
