"""How the line-string module binds its collaborators when it is imported.

Each case runs in a fresh interpreter: a module initialises once per process.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# The child interpreter sees the package where this one does.
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

# Imports the real base module without running the geometry package (whose
# initialiser imports the line strings), then puts `fake` in its place.
PRELUDE = textwrap.dedent(
    """
    import sys, types, warnings, importlib
    import vesk.field
    package = types.ModuleType("vesk.field.geometry")
    package.__path__ = [vesk.field.__path__[0] + "/geometry"]
    sys.modules["vesk.field.geometry"] = package
    real = importlib.import_module("vesk.field.geometry.base")
    fake = types.ModuleType("vesk.field.geometry.base")
    fake.RGJGeometry = real.RGJGeometry
    fake.MultiRGJGeometry = real.MultiRGJGeometry
    fake._C_API = real._C_API
    sys.modules["vesk.field.geometry.base"] = fake
    """
)


def run(body):
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=CHILD_ENV,
                          timeout=120)
    return proc


IMPORT = """
try:
    import vesk.field.geometry.linestring
except Exception as e:
    print("RAISED", type(e).__name__, e)
else:
    print("IMPORTED")
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("fake.RGJGeometry = 3", "RAISED TypeError vesk.field.geometry.base.RGJGeometry is not a type but int"),
        ("del fake.MultiRGJGeometry", "RAISED ImportError cannot import name MultiRGJGeometry"),
        ("class Small: pass\nfake.MultiRGJGeometry = Small",
         "RAISED ValueError vesk.field.geometry.base.MultiRGJGeometry instances are 16 bytes, "
         "smaller than the 72 bytes"),
        ("del sys.modules['vesk.field.geometry.base']\nsys.modules['vesk.field.geometry.base'] = None",
         "RAISED ModuleNotFoundError"),
        ("del fake._C_API", "RAISED AttributeError"),
    ],
)
def test_unusable_base_fails_the_import(setup, expected):
    proc = run(setup + "\n" + IMPORT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(expected), proc.stdout


def test_larger_base_warns_and_keeps_its_room():
    proc = run(
        """
        class Big(real.MultiRGJGeometry):
            __slots__ = ("extra",)
        fake.MultiRGJGeometry = Big
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from vesk.field.geometry.linestring import LineStringRGJ
        print([str(w.message) for w in caught])
        assert LineStringRGJ.__basicsize__ >= Big.__basicsize__ + 40
        g = LineStringRGJ([(0, 0), (2, 0)])
        g.extra = "kept"
        g.lines_n = 7
        g._p1 = "p1"
        print(g.extra, g.lines_n, g._p1, g.coordinates.shape)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "MultiRGJGeometry instances are 80 bytes, larger than the 72 bytes" in proc.stdout
    assert "kept 7 p1 (2, 2)" in proc.stdout


def test_missing_kernels_fails_the_import():
    proc = run('sys.modules["vesk.field.kernels"] = None\n' + IMPORT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RAISED ImportError cannot import name kernels"), proc.stdout


def test_second_initialisation_is_refused():
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import importlib.util
            import vesk.field.geometry.linestring as ls
            spec = importlib.util.spec_from_file_location(ls.__name__, ls.__file__)
            again = importlib.util.module_from_spec(spec)
            try:
                spec.loader.exec_module(again)
            except Exception as e:
                print("RAISED", type(e).__name__, e)
            print(ls.LineStringRGJ([(0, 0), (1, 1)]).lines_n)
            """)],
        capture_output=True, text=True, timeout=120,
        env=CHILD_ENV)
    assert proc.returncode == 0, proc.stderr
    assert ("RAISED RuntimeError Module 'linestring' has already been imported. "
            "Re-initialisation is not supported.") in proc.stdout
    assert proc.stdout.rstrip().endswith("1")
