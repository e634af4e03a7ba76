"""Hostile Python code meets the native modules: every call either raises a
Python exception or completes; none crashes the interpreter.

Cases that used to crash run in a child interpreter, so a regression fails
one test instead of ending the run."""

import subprocess
import sys
import textwrap

import pytest

from vesk.field.quadtree import QuadTree


def run_child(code, *args, timeout=120):
    """Runs code in a fresh interpreter; returns its stdout, failing on a crash."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


class Sized:
    """A field-like object whose length is whatever the test says."""

    rgjs = None
    center_point = None
    size = None

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@pytest.mark.parametrize("length, error", [
    (2**40, MemoryError),       # the allocation fails
    (2**62, OverflowError),     # more than a vector can hold
    (2**63 - 1, OverflowError),
])
def test_tree_over_a_field_of_impossible_length_raises(length, error):
    with pytest.raises(error):
        QuadTree(Sized(length))

