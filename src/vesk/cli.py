"""The vesk command line: demo, render, route.

    python -m vesk demo                      the main job on the bundled sample field
    python -m vesk render FIELD.geojson      rasterise a field's risk to a PNG
    python -m vesk route FIELD.geojson X,Y X,Y ...   price one route through a field
"""

import argparse
import importlib.resources
import json
import pathlib
import struct
import sys
import time
import zlib

import numpy as np

from vesk.field.ambrel import RiskField


def sample_path():
    return importlib.resources.files("vesk") / "data" / "sample_field.geojson"


def read_field(source, minimum_cell_size=...):
    """A RiskField from an RGeoJSON document (a path or a parsed dict).

    Each feature's geometry becomes an RGJ of its type; the feature's
    "repulsion" member, when present, is its repulsion matrix. Top-level
    members other than the GeoJSON ones are kept as the field's extra_info.
    """
    doc = source if isinstance(source, dict) else json.loads(pathlib.Path(source).read_text())
    rgjs, properties = [], []
    for feature in doc["features"]:
        geometry = dict(feature["geometry"])
        if "repulsion" in feature:
            geometry["repulsion"] = feature["repulsion"]
        rgjs.append(geometry)
        properties.append(feature.get("properties") or {})
    extra = {k: v for k, v in doc.items() if k not in ("type", "features", "_version_", "bbox")}
    return RiskField(rgjs, properties=properties, extra_info=extra,
                     minimum_cell_size=minimum_cell_size)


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


DEMO_ROUTES = {
    "straight": [[60, 60], [1940, 1940]],
    "along the valley": [[60, 60], [450, 260], [1150, 700], [1700, 1250], [1940, 1940]],
    "western detour": [[60, 60], [300, 800], [560, 1320], [1100, 1820], [1940, 1940]],
}


def demo(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    field = read_field(sample_path())
    print(f"Sample field: {field.extra_info.get('name', 'unnamed')}")
    print(summarise(field))

    image, extent = field.to_image(resolution=args.resolution, margin=50.0)
    png = out / "vesk-demo-risk.png"
    write_png(png, image)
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
    geojson.write_text(json.dumps(field.toRGeoJSON(return_bbox=True), default=_json_default))
    print(f"GeoJSON      {geojson}")
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0 if gap <= field.risk_epsilon else 1


def _json_default(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def render(args):
    field = read_field(args.field)
    image, extent = field.to_image(resolution=args.resolution, margin=args.margin)
    write_png(args.output, image)
    print(f"{image.shape[1]} x {image.shape[0]} risk raster, extent {extent} -> {args.output}")
    return 0


def parse_point(text):
    try:
        x, y = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected X,Y, got {text!r}") from None
    return [x, y]


def route(args):
    field = read_field(args.field)
    area, highest, hazard, dist = price_route(field, args.points, step=args.step)
    print(f"length {route_length(args.points):.1f}, accumulated risk {area:.4f}, "
          f"highest risk {highest:.4f}, closest hazard {hazard} at {dist:.3f} repulsion lengths")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vesk", description="Risk fields for route planning.")
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("demo", help="the main job on the bundled sample field")
    p.add_argument("--out", default="out", help="directory for the raster and GeoJSON")
    p.add_argument("--resolution", type=int, default=400)
    p.set_defaults(run=demo)

    p = commands.add_parser("render", help="rasterise a field's risk to a PNG")
    p.add_argument("field", help="an RGeoJSON file")
    p.add_argument("-o", "--output", default="risk.png")
    p.add_argument("--resolution", type=int, default=400)
    p.add_argument("--margin", type=float, default=0.0)
    p.set_defaults(run=render)

    p = commands.add_parser("route", help="price one route through a field")
    p.add_argument("field", help="an RGeoJSON file")
    p.add_argument("points", nargs="+", type=parse_point, help="route vertices as X,Y")
    p.add_argument("--step", type=float, default=1.0, help="sampling step along the route")
    p.set_defaults(run=route)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
