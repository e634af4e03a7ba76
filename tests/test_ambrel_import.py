"""Start-up of vesk.field.ambrel: the names it binds and the one-time guards.

The guards are per process, so each case runs in a fresh interpreter.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from vesk.field import ambrel


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_second_initialisation_fails():
    result = run_python("""
        import importlib, sys
        import vesk.field.ambrel
        del sys.modules["vesk.field.ambrel"]
        try:
            importlib.import_module("vesk.field.ambrel")
        except Exception as err:
            print(type(err).__name__, err, sep=": ")
        else:
            print("imported twice")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("RuntimeError: Module 'ambrel' has already been imported. "
                                     "Re-initialisation is not supported.")


def test_second_interpreter_is_refused():
    pytest.importorskip("_interpreters")
    inner = textwrap.dedent("""
        try:
            import vesk.field.ambrel
        except ImportError as err:
            print("ImportError:", err)
        else:
            print("imported in a second interpreter")
    """)
    result = run_python(f"""
        import sys
        import _interpreters
        import vesk.field.ambrel
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        _interpreters.run_string(interp, "import sys; sys.path[:0] = %r" % (sys.path,))
        _interpreters.run_string(interp, {inner!r})
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("ImportError: Interpreter change detected - this module can "
                                     "only be loaded into one interpreter per process.")


def test_namespace_binds_the_collaborators():
    import collections.abc
    import warnings

    import numpy

    import vesk.field.geometry
    import vesk.field.quadtree
    import vesk.fn

    expected = {
        "warnings": warnings, "Iterable": collections.abc.Iterable, "np": numpy, "fn": vesk.fn,
        "RGJGeometry": vesk.field.geometry.RGJGeometry,
        "_RGJ_TYPES": vesk.field.geometry._RGJ_TYPES,
        "QuadTree": vesk.field.quadtree.QuadTree, "QuadNode": vesk.field.quadtree.QuadNode,
    }
    for name, value in expected.items():
        assert getattr(ambrel, name) is value, name
    assert callable(ambrel.__pyx_unpickle_RiskField)


@pytest.mark.parametrize("blocked", ["vesk.fn", "vesk.field.geometry", "vesk.field.quadtree",
                                     "numpy"])
def test_failing_collaborator_import_fails_the_module(blocked):
    result = run_python(f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import vesk.field.ambrel
        except ImportError as err:
            print("ImportError")
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


def test_names_replaced_in_the_namespace_take_effect(monkeypatch):
    monkeypatch.delattr(ambrel, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        ambrel.RiskField()
