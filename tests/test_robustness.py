"""Hostile Python code meets the native modules: every call either raises a
Python exception or completes; none crashes the interpreter.

Cases that used to crash run in a child interpreter, so a regression fails
one test instead of ending the run."""

import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ
from vesk.field.quadtree import QuadTree


def run_child(code, *args, timeout=300, env=None):
    """Runs code in a fresh interpreter; returns its stdout, failing on a crash."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout,
                          env=None if env is None else {**os.environ, **env})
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
    pytest.param(2**40, MemoryError, marks=pytest.mark.cxx_out_of_memory),  # the allocation fails
    (2**62, OverflowError),     # more than a vector can hold
    (2**63 - 1, OverflowError),
])
def test_tree_over_a_field_of_impossible_length_raises(length, error):
    with pytest.raises(error):
        QuadTree(Sized(length))



# ---- objects held across calls that run Python code -------------------------

def test_grouping_holds_the_serving_nodes_while_user_code_cuts_the_tree():
    out = run_child("""
        import gc
        import numpy as np
        from vesk.field.ambrel import RiskField
        from vesk.field.geometry.linestring import LineStringRGJ
        field = RiskField([LineStringRGJ(coordinates=[[0.0, 0.0], [10.0, 0.0]], repulsion=np.eye(2)),
                           LineStringRGJ(coordinates=[[0.0, 10.0], [10.0, 10.0]], repulsion=np.eye(2))])
        field.enable_quadtree(risk_epsilon=1e-3)
        tree, root = field.quadtree, field.quadtree.root
        p = np.array([[1.0, 1.0]])
        deepest = tree.find_quads_chain(p, None)[0][-1]
        class EvilIdx:
            def __len__(self):
                tree.leaves = set()
                root.children = [None, None, None, None]
                gc.collect()
                junk = [bytearray(200) for _ in range(2000)]
                return 0
        deepest.rgj_idx = EvilIdx()
        del deepest
        print(field.eval(p, max_depth=None).shape)
    """)
    assert out.strip() == "(1,)"


def test_leaf_collection_holds_its_nodes_across_a_subclass_hash():
    out = run_child("""
        from vesk.field.quadtree import QuadTree, QuadNode
        class Sub(QuadNode):
            hook = None
            def __hash__(self):
                h, Sub.hook = Sub.hook, None
                if h is not None:
                    h()
                return id(self) >> 4
            def __eq__(self, other):
                return self is other
        t = QuadTree([])
        root = QuadNode(); root.leaf = False
        inner = QuadNode(); inner.leaf = False
        inner.children = [Sub(), Sub(), None, None]
        root.children = [inner, None, None, None]
        def drop():
            inner.children = [None, None, None, None]
            junk = [bytearray(64) for _ in range(1000)]
        Sub.hook = drop
        print(sorted(type(x).__name__ for x in t.search_leaves(root)))
    """, env={"PYTHONMALLOC": "debug"})
    assert out.strip() == "['Sub', 'Sub']"


# ---- reconstructors ---------------------------------------------------------

def test_field_reconstructor_refuses_what_a_replaced_new_returns():
    out = run_child("""
        import vesk.field.ambrel as am
        from vesk.field.ambrel import RiskField
        state = (False, None, None, False, 0.05, None, None, None, None, 0, None, 0.01, None)
        class Victim:
            pass
        RiskField.__new__ = staticmethod(lambda cls: Victim())
        try:
            am.__pyx_unpickle_RiskField(RiskField, 0x35902b, state)
        except TypeError as e:
            print(e)
    """)
    assert "returned Victim, not a vesk.field.ambrel.RiskField" in out


@pytest.mark.parametrize("name, target", [
    ("__pyx_unpickle_MultiLineStringRGJ", "LineStringRGJ"),
    ("__pyx_unpickle_LineStringRGJ", "RGJGeometry"),
    ("__pyx_unpickle_LineStringRGJ", "int"),
])
def test_line_string_reconstructors_refuse_other_classes(name, target):
    import builtins
    import vesk.field.geometry.linestring as ls
    from vesk.field.geometry import RGJGeometry
    cls = {"LineStringRGJ": ls.LineStringRGJ, "RGJGeometry": RGJGeometry,
           "int": builtins.int}[target]
    reconstructor = getattr(ls, name)
    checksum = 0x6c1788e
    with pytest.raises(TypeError, match=f"{target} is not a subtype of"):
        reconstructor(cls, checksum, None)


# ---- deallocation of long chains --------------------------------------------

@pytest.mark.parametrize("kind", ["rgj", "line", "field", "node"])
def test_freeing_a_long_chain_does_not_overflow_the_stack(kind):
    out = run_child("""
        import sys
        import numpy as np
        from vesk.field.geometry.base import RGJGeometry
        from vesk.field.geometry.linestring import LineStringRGJ
        from vesk.field.ambrel import RiskField
        from vesk.field.quadtree import QuadNode
        kind = sys.argv[1]
        head = None
        for i in range(1_000_000):
            if kind == "rgj":
                g = RGJGeometry.__new__(RGJGeometry); g.properties = head
            elif kind == "line":
                g = LineStringRGJ.__new__(LineStringRGJ); g.properties = head
            elif kind == "field":
                g = RiskField.__new__(RiskField); g.extra_info = head
            else:
                g = QuadNode(); g.children = [head, None, None, None]
            head = g
        del g, head
        print("freed")
    """, kind, timeout=600)
    assert out.strip() == "freed"


# ---- the same checks and words on every path ---------------------------------

@pytest.mark.parametrize("repulsion, message", [
    (np.array([[1 + 1j, 0], [0, 1]]), "repulsion must be numbers, got dtype complex128"),
    (np.zeros((2, 2)), "repulsion must be positive definite"),
    ([[1.0, 2.0], [0.0, 1.0]], "repulsion must be a symmetric matrix"),
    ([[1.0, np.nan], [np.nan, 1.0]], "repulsion must be finite numbers"),
    (np.eye(3)[:2], "repulsion must be a square matrix of at least 2 x 2"),
])
@pytest.mark.parametrize("cls, coordinates", [
    (LineStringRGJ, [[0.0, 0.0], [1.0, 1.0]]),
    (MultiLineStringRGJ, [[[0.0, 0.0], [1.0, 1.0]]]),
])
def test_line_strings_refuse_a_bad_repulsion_alike(cls, coordinates, repulsion, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=re.escape(message)):
            cls(coordinates=coordinates, repulsion=repulsion)


@pytest.mark.parametrize("point, error", [
    ([1.0, 2.0, 3.0], "got shape (3,)"),
    ([[1.0, 2.0], [3.0, 4.0]], "got shape (2, 2)"),
    ([1.0], "got shape (1,)"),
    ("ab", "Cannot cast"),
])
@pytest.mark.parametrize("method", ["in_bbox", "find_bbox"])
def test_bbox_queries_word_a_bad_point_alike_with_and_without_a_tree(method, point, error):
    field = RiskField([LineStringRGJ(coordinates=[[0.0, 0.0], [10.0, 0.0]])])
    answers = []
    for with_tree in (False, True):
        if with_tree:
            field.enable_quadtree()
        with pytest.raises((ValueError, TypeError)) as info:
            getattr(field, method)(point)
        answers.append((type(info.value), str(info.value)))
    assert answers[0] == answers[1]
    assert error in answers[0][1]
