"""A short, bounded round of the fuzzing target (make fuzz runs it longer)."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("atheris")

TARGET = os.path.join(os.path.dirname(__file__), "fuzz_field.py")
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def test_short_fuzz_round_finds_nothing():
    proc = subprocess.run([sys.executable, TARGET, "-runs=400", "-seed=1", "-max_len=512"],
                          capture_output=True, text=True, timeout=600, env=CHILD_ENV)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    assert "Done 400 runs" in proc.stderr
