"""The command line: the demo on the sample field, render and route, and every way to misuse them."""

import io
import json
import subprocess
import sys

import numpy as np
import pytest

import vesk
from vesk import cli
from vesk.field.ambrel import RiskField

GOOD = {
    "type": "FeatureCollection",
    "name": "two lines",
    "features": [
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [100, 40]]},
         "properties": {"name": "A"}, "repulsion": [[25, 0], [0, 25]]},
        {"type": "Feature",
         "geometry": {"type": "MultiLineString",
                      "coordinates": [[[0, 80], [60, 90]], [[70, 0], [90, 100]]]},
         "properties": {"name": "B"}},
    ],
}


def feature(geometry, **extra):
    return {"type": "FeatureCollection",
            "features": [{"type": "Feature", "geometry": geometry, "properties": {}, **extra}]}


LINE = {"type": "LineString", "coordinates": [[0, 0], [10, 0]]}

# name -> bytes written before each bad-input case runs
FILES = {
    "good.geojson": json.dumps(GOOD).encode(),
    "empty.geojson": b"",
    "blank.geojson": b"  \n",
    "broken.geojson": b'{"type": "FeatureCollection", "features": [',
    "binary.geojson": b"\x89PNG\r\n\x1a\n\xff\xfe",
    "array.geojson": b"[1, 2]",
    "nofeatures.geojson": json.dumps({"type": "FeatureCollection"}).encode(),
    "unknown.geojson": json.dumps({"type": "Topology", "objects": {}}).encode(),
    "nofeaturelist.geojson": json.dumps({"type": "FeatureCollection", "features": {}}).encode(),
    "nullgeom.geojson": json.dumps(feature(None)).encode(),
    "circle.geojson": json.dumps(feature({"type": "Circle", "coordinates": [0, 0]})).encode(),
    "nocoords.geojson": json.dumps(feature({"type": "LineString"})).encode(),
    "textcoords.geojson": json.dumps(
        feature({"type": "LineString", "coordinates": [[0, 0], ["a", 1]]})).encode(),
    "badrepulsion.geojson": json.dumps(feature(LINE, repulsion=[[1, 2], [2, 1]])).encode(),
    "featurelist.geojson": json.dumps({"type": "FeatureCollection", "features": [3]}).encode(),
    "nohazards.geojson": json.dumps({"type": "FeatureCollection", "features": []}).encode(),
    "ring.geojson": json.dumps(feature(
        {"type": "LineString", "coordinates": [[-50, -50], [50, -50], [50, 50], [-50, 50], [-50, -50]]},
        repulsion=[[400, 0], [0, 400]])).encode(),
    "risk.png": b"the previous picture",
    "afile": b"not a folder",
}


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "folder.geojson").mkdir()
    (tmp_path / "folder.png").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def snapshot(root):
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


BAD = [
    # reading the field
    ("missing file", ["render", "nothere.geojson"], "nothere.geojson"),
    ("directory", ["render", "folder.geojson"], "folder.geojson"),
    ("empty file", ["render", "empty.geojson"], "empty.geojson"),
    ("blank file", ["route", "blank.geojson", "0,0", "1,1"], "blank.geojson"),
    ("invalid JSON", ["render", "broken.geojson"], "broken.geojson"),
    ("binary file", ["render", "binary.geojson"], "binary.geojson"),
    ("JSON array", ["render", "array.geojson"], "array.geojson"),
    ("no features", ["render", "nofeatures.geojson"], "nofeatures.geojson"),
    ("not GeoJSON", ["render", "unknown.geojson"], "unknown.geojson"),
    ("features not a list", ["render", "nofeaturelist.geojson"], "nofeaturelist.geojson"),
    ("null geometry", ["render", "nullgeom.geojson"], "feature 0"),
    ("unsupported geometry", ["route", "circle.geojson", "0,0", "1,1"], "Circle"),
    ("geometry without coordinates", ["render", "nocoords.geojson"], "feature 0"),
    ("coordinates not numbers", ["render", "textcoords.geojson"], "feature 0"),
    ("repulsion not positive definite", ["render", "badrepulsion.geojson"], "feature 0"),
    ("feature not an object", ["render", "featurelist.geojson"], "feature 0"),
    ("field without hazards", ["render", "nohazards.geojson"], "no hazards"),
    # numbers
    ("step zero", ["route", "good.geojson", "0,0", "1,1", "--step", "0"], "--step"),
    ("step negative", ["route", "good.geojson", "0,0", "1,1", "--step", "-2"], "--step"),
    ("step nan", ["route", "good.geojson", "0,0", "1,1", "--step", "nan"], "--step"),
    ("step inf", ["route", "good.geojson", "0,0", "1,1", "--step", "inf"], "--step"),
    ("step too fine", ["route", "good.geojson", "0,0", "100,100", "--step", "1e-9"], "--step"),
    ("resolution negative", ["render", "good.geojson", "--resolution", "-5"], "--resolution"),
    ("resolution zero", ["render", "good.geojson", "--resolution", "0"], "--resolution"),
    ("resolution fraction", ["render", "good.geojson", "--resolution", "2.5"], "--resolution"),
    ("resolution huge", ["render", "good.geojson", "--resolution", "1000000"], "--resolution"),
    ("demo resolution zero", ["demo", "--out", "newdir", "--resolution", "0"], "--resolution"),
    ("margin negative", ["render", "good.geojson", "--margin", "-1"], "--margin"),
    ("margin inf", ["render", "good.geojson", "--margin", "inf"], "--margin"),
    # routes
    ("route of one point", ["route", "good.geojson", "5,5"], "two distinct"),
    ("route of one point twice", ["route", "good.geojson", "5,5", "5,5"], "two distinct"),
    ("route point not a pair", ["route", "good.geojson", "1;2", "3,4"], "1;2"),
    ("route point of three", ["route", "good.geojson", "1,2,3", "3,4"], "1,2,3"),
    ("route point nan", ["route", "good.geojson", "nan,2", "3,4"], "nan,2"),
    ("route without points", ["route", "good.geojson"], "command line"),
    # planning
    ("plan start over the limit", ["plan", "good.geojson", "0,0", "90,90", "--max-risk", "0.5", "--crs", "plane"],
     "start (0.0, 0.0) has risk 1, above max_risk 0.5"),
    ("plan shut in by max risk", ["plan", "ring.geojson", "0,0", "200,0", "--max-risk", "0.5", "--crs", "plane"],
     "no route from (0.0, 0.0) to (200.0, 0.0) keeping risk at most 0.5"),
    ("plan risk weight negative", ["plan", "good.geojson", "0,0", "9,9", "--risk-weight", "-1"],
     "--risk-weight"),
    ("plan max risk nan", ["plan", "good.geojson", "0,0", "9,9", "--max-risk", "nan"], "--max-risk"),
    ("plan without goal", ["plan", "good.geojson", "0,0"], "command line"),
    ("plan output suffix", ["plan", "good.geojson", "0,0", "9,9", "-o", "route.txt"], ".txt"),
    # outputs
    ("output suffix", ["render", "good.geojson", "-o", "out.jpg"], ".jpg"),
    ("output without suffix", ["render", "good.geojson", "-o", "picture"], "no suffix"),
    ("output folder missing", ["render", "good.geojson", "-o", "nowhere/risk.png"], "nowhere"),
    ("output is a folder", ["render", "good.geojson", "-o", "folder.png"], "folder.png"),
    ("demo out is a file", ["demo", "--out", "afile"], "afile"),
    # the command itself
    ("no command", [], "command line"),
    ("unknown command", ["paint", "good.geojson"], "paint"),
    ("unknown option", ["render", "good.geojson", "--colour", "red"], "--colour"),
]


@pytest.mark.parametrize("argv, mentions", [case[1:] for case in BAD],
                         ids=[case[0] for case in BAD])
def test_user_error_is_one_line_exit_2_and_writes_nothing(workdir, capsys, argv, mentions):
    before = snapshot(workdir)
    assert cli.main(argv) == 2
    captured = capsys.readouterr()
    lines = captured.err.splitlines()
    assert len(lines) == 1, captured.err
    assert lines[0].startswith("vesk: error: ") and lines[0].endswith(")")
    assert mentions in lines[0]
    assert "Traceback" not in captured.err + captured.out
    assert snapshot(workdir) == before


def test_error_from_the_installed_program(workdir):
    done = subprocess.run([sys.executable, "-m", "vesk", "render", "missing.geojson"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "vesk: error: No such file or directory (missing.geojson)"]


def test_version(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.strip() == f"vesk {vesk.__version__}"


def test_a_bug_shows_its_traceback_and_says_so(workdir, capsys, monkeypatch):
    def broken(field, route, step):
        raise ZeroDivisionError("deliberate")

    monkeypatch.setattr(cli, "price_route", broken)
    assert cli.main(["route", "good.geojson", "0,0", "5,5"]) == cli.EXIT_BUG
    err = capsys.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError: deliberate" in err
    assert "bug in vesk" in err.splitlines()[-1]


def test_failed_write_leaves_the_previous_output_whole(workdir, capsys, monkeypatch):
    def half_then_fail(path, field, args):
        path.write_bytes(b"half a pic")
        raise OSError(28, "No space left on device")

    monkeypatch.setitem(cli.RENDER_WRITERS, ".png", half_then_fail)
    before = snapshot(workdir)
    assert cli.main(["render", "good.geojson", "-o", "risk.png"]) == 2
    assert "No space left on device (risk.png)" in capsys.readouterr().err
    assert snapshot(workdir) == before


def test_replacing_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    target = tmp_path / "kept.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    with cli.replacing(target) as tmp:
        assert tmp.suffix == ".png" and tmp.parent == tmp_path
        tmp.write_bytes(b"new")
    assert target.read_bytes() == b"new"
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png"]


# ---------------------------------------------------------------- what works


@pytest.fixture(scope="module")
def sample():
    return cli.read_field(cli.sample_path())


def test_sample_field_reads_every_feature_with_its_repulsion(sample):
    doc = json.loads(cli.sample_path().read_text())
    assert len(sample) == len(doc["features"])
    for rgj, feat in zip(sample.rgjs, doc["features"]):
        assert rgj.RGJType == feat["geometry"]["type"]
        assert rgj.properties == feat["properties"]
        np.testing.assert_allclose(rgj.repulsion, feat["repulsion"])
    extra = dict(sample.extra_info)
    assert extra.pop("crs")["type"] == "name"   # plain plane coordinates, named as such
    assert extra == {"name": "Vesk valley (synthetic)", "units": "m"}
    assert sample.quadtree is not None


@pytest.mark.parametrize("doc", [
    GOOD["features"][0],
    GOOD["features"][0]["geometry"],
], ids=["bare Feature", "bare geometry"])
def test_a_single_feature_or_geometry_reads_as_a_field_of_one(doc):
    field = cli.read_field(doc, crs="plane")   # numbers this small would be lon/lat
    assert len(field) == 1 and field[0].RGJType == "LineString"
    np.testing.assert_allclose(field[0].coordinates, [[0, 0], [100, 40]])


def test_demo_writes_raster_and_geojson_and_reports_routes(tmp_path, capsys):
    assert cli.main(["demo", "--out", str(tmp_path), "--resolution", "120"]) == 0
    out = capsys.readouterr().out
    for name in cli.DEMO_ROUTES:
        assert name in out
    # the planned route between the same ends carries the least risk of all
    assert "\nplanned (W 100) " in out
    assert "least accumulated risk: planned (W 100)" in out
    assert (tmp_path / "vesk-demo-risk.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    doc = json.loads((tmp_path / "vesk-demo-field.geojson").read_text())
    assert doc["type"] == "FeatureCollection" and len(doc["features"]) == 20
    # The exported document reads back into the same field.
    again = cli.read_field(doc)
    points = np.random.default_rng(3).uniform(0, 2000, size=(500, 2))
    np.testing.assert_allclose(again.eval(points), RiskField(again.rgjs).eval(points), atol=0.01)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "vesk-demo-field.geojson", "vesk-demo-risk.png"]


def test_route_prices_a_crossing_higher_than_a_detour(capsys, sample):
    crossing = cli.price_route(sample, [[0, 430], [2000, 430]], step=2.0)
    far = cli.price_route(sample, [[1700, 1850], [1750, 1850]], step=2.0)
    assert crossing[1] > 0.9 > far[1]
    assert cli.main(["route", str(cli.sample_path()), "0,430", "2000,430", "--step", "2"]) == 0
    assert "accumulated risk" in capsys.readouterr().out


def test_plan_prints_the_route_and_writes_it_as_geojson(workdir, capsys):
    assert cli.main(["plan", "ring.geojson", "0,0", "200,0", "--risk-weight", "20",
                     "-o", "route.geojson", "--crs", "plane"]) == 0
    out = capsys.readouterr().out
    doc = json.loads((workdir / "route.geojson").read_text())
    (route,) = doc["features"]
    assert route["geometry"]["type"] == "LineString"
    coords = route["geometry"]["coordinates"]
    assert coords[0] == [0, 0] and coords[-1] == [200, 0]
    numbers = route["properties"]
    assert numbers["risk_weight"] == 20
    assert f"length {numbers['length']:.1f}, accumulated risk {numbers['accumulated_risk']:.4f}" in out
    assert numbers["highest_risk"] > 0.9  # the only way out crosses the ring
    assert "route -> route.geojson" in out


def test_plan_takes_and_writes_points_in_the_files_coordinates(workdir, capsys):
    # longitude/latitude in, computed in metres, longitude/latitude out
    wall = feature({"type": "LineString", "coordinates": [[9.005, 47.99], [9.005, 48.01]]},
                   falloff=20)
    (workdir / "lonlat.geojson").write_text(json.dumps(wall))
    assert cli.main(["plan", "lonlat.geojson", "9.0,48.0", "9.01,48.0", "-o", "r.geojson"]) == 0
    out = capsys.readouterr().out
    coords = json.loads((workdir / "r.geojson").read_text())["features"][0]["geometry"]["coordinates"]
    np.testing.assert_allclose([coords[0], coords[-1]], [[9.0, 48.0], [9.01, 48.0]], atol=1e-9)
    length = float(out.split("length ")[1].split(",")[0])
    highest = float(out.split("highest risk ")[1].split(",")[0])
    # metres (0.01 degree of longitude at 48 N is 744 m), round an end of the 2.2 km wall
    assert 2 * np.hypot(372, 1110) < length < 3000 and highest < 0.1


def test_route_points_may_be_negative(workdir, capsys):
    assert cli.main(["route", "good.geojson", "-100,-100", "-5.5,-0.5", "100,-1e1"]) == 0
    out = capsys.readouterr().out
    length = np.hypot(94.5, 99.5) + np.hypot(105.5, 9.5)
    assert f"length {length:.1f}" in out


@pytest.mark.parametrize("name, magic", [
    ("risk.png", b"\x89PNG\r\n\x1a\n"), ("risk.svg", b"<?xml"), ("Risk.PDF", b"%PDF"),
])
def test_render_writes_a_picture_replacing_the_previous_output(workdir, capsys, name, magic):
    assert cli.main(["render", "good.geojson", "-o", name, "--resolution", "64"]) == 0
    assert (workdir / name).read_bytes().startswith(magic)
    assert not [p for p in workdir.iterdir() if p.name.startswith(".")]
    assert "64 x 64 risk values" in capsys.readouterr().out


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("argv, bars", [
    (["render", "good.geojson", "-o", "p.png", "--resolution", "64"],
     ["reading hazards", "computing risk"]),
    (["render", "good.geojson", "-o", "p.png", "--resolution", "64", "--quiet"], []),
    (["route", "good.geojson", "0,0", "5,5", "-q"], []),
    (["route", "good.geojson", "0,0", "5,5"], ["reading hazards"]),
])
def test_progress_shows_on_a_terminal_unless_quiet(workdir, monkeypatch, argv, bars):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(argv) == 0
    shown = terminal.getvalue()
    assert [bar for bar in ["reading hazards", "computing risk"] if bar in shown] == bars
    if not bars:
        assert shown == ""


@pytest.mark.memory_budget
def test_route_through_fifty_thousand_line_strings_stays_under_a_gibibyte(tmp_path):
    import resource

    rng = np.random.default_rng(3)
    starts = rng.uniform(0, 10_000, (50_000, 1, 2))
    lines = np.round(starts + np.cumsum(rng.normal(0, 8, (50_000, 5, 2)), axis=1), 2)
    features = [{"type": "Feature", "geometry": {"type": "LineString", "coordinates": c},
                 "properties": {"name": f"h{i}"}, "repulsion": [[100.0, 0.0], [0.0, 100.0]]}
                for i, c in enumerate(lines.tolist())]
    path = tmp_path / "many.json"
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    done = subprocess.run([sys.executable, "-m", "vesk", "route", str(path), "0,0", "10000,10000"],
                          capture_output=True, text=True, check=True)
    assert "closest hazard h" in done.stdout
    # the largest child this process has waited for, in KiB
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < 2**20
