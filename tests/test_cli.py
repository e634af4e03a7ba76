"""The command line: the demo on the sample field, render and route."""

import json
import struct
import zlib

import numpy as np
import pytest

from vesk import cli
from vesk.field.ambrel import RiskField


def read_png(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    idat = data[data.index(b"IDAT") + 4:data.index(b"IEND") - 8]
    raw = zlib.decompress(idat)
    assert len(raw) == height * (1 + 3 * width)
    return width, height, depth, colour


@pytest.fixture(scope="module")
def sample():
    return cli.read_field(cli.sample_path())


def test_sample_field_reads_every_feature_with_its_repulsion(sample):
    doc = json.loads(cli.sample_path().read_text())
    assert len(sample) == len(doc["features"])
    for rgj, feature in zip(sample.rgjs, doc["features"]):
        assert rgj.RGJType == feature["geometry"]["type"]
        assert rgj.properties == feature["properties"]
        np.testing.assert_allclose(rgj.repulsion, feature["repulsion"])
    assert sample.extra_info["units"] == "m"
    assert sample.quadtree is not None


def test_demo_writes_raster_and_geojson_and_reports_routes(tmp_path, capsys):
    assert cli.main(["demo", "--out", str(tmp_path), "--resolution", "120"]) == 0
    out = capsys.readouterr().out
    for name in cli.DEMO_ROUTES:
        assert name in out
    assert "least accumulated risk" in out
    width, height, depth, colour = read_png(tmp_path / "vesk-demo-risk.png")
    assert (width, depth, colour) == (120, 8, 2) and height == width
    doc = json.loads((tmp_path / "vesk-demo-field.geojson").read_text())
    assert doc["type"] == "FeatureCollection" and len(doc["features"]) == 20
    # The exported document reads back into the same field.
    again = cli.read_field(doc)
    points = np.random.default_rng(3).uniform(0, 2000, size=(500, 2))
    np.testing.assert_allclose(again.eval(points), RiskField(again.rgjs).eval(points), atol=0.01)


def test_route_prices_a_crossing_higher_than_a_detour(tmp_path, capsys, sample):
    path = cli.sample_path()
    crossing = cli.price_route(sample, [[0, 430], [2000, 430]], step=2.0)
    far = cli.price_route(sample, [[1700, 1850], [1750, 1850]], step=2.0)
    assert crossing[1] > 0.9 > far[1]
    assert cli.main(["route", str(path), "0,430", "2000,430", "--step", "2"]) == 0
    assert "accumulated risk" in capsys.readouterr().out


def test_render_and_bad_route_point(tmp_path, capsys):
    target = tmp_path / "risk.png"
    assert cli.main(["render", str(cli.sample_path()), "-o", str(target), "--resolution", "64"]) == 0
    assert read_png(target)[:2] == (64, 64)
    with pytest.raises(SystemExit):
        cli.main(["route", str(cli.sample_path()), "1;2"])


def test_route_through_fifty_thousand_line_strings_stays_under_a_gibibyte(tmp_path):
    import resource
    import subprocess
    import sys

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
