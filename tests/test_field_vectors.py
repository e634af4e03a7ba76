"""Repulsion vectors and contact points: rows of every consulted RGJ."""

import numpy as np
import pytest

from vesk.field.ambrel import RiskField
from scripted import ScriptedNode, ScriptedRGJ, ScriptedTree

# (RGJ method, field's flat method, field's batch method)
KINDS = [("repulsion_vector", "_repulsion_vectors_flat", "repulsion_vectors"),
         ("contact_point", "_contact_points_flat", "contact_points")]


@pytest.fixture(params=KINDS, ids=["repulsion", "contact"])
def kind(request):
    return request.param


def tagged(tag):
    """Rows (tag, x) per point: which RGJ answered for which point."""
    return lambda p: np.column_stack([np.full(len(np.atleast_2d(p)), tag), np.atleast_2d(p)[:, 0]])


def rgjs_for(kind, n):
    return [ScriptedRGJ(str(i), **{kind[0]: tagged(float(i))}) for i in range(n)]


def test_plain_rows_are_rgj_major_with_references(kind):
    method, _, batch = kind
    field = RiskField(rgjs_for(kind, 2))
    points = [[0, 0], [1, 0], [2, 0]]
    rows = getattr(field, batch)(points)
    np.testing.assert_array_equal(rows, [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [1, 2]])
    rows2, refs = getattr(field, batch)(points, return_reference=True)
    np.testing.assert_array_equal(rows2, rows)
    assert refs.dtype == np.int64 and refs.tolist() == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize("filted_idx, tags", [([1, 1], [1, 1]), ([-1, 0], [2, 0]), (np.array([2]), [2])])
def test_filter_picks_blocks_in_its_order(kind, filted_idx, tags):
    _, flat, batch = kind
    field = RiskField(rgjs_for(kind, 3))
    field.quadtree = tree = ScriptedTree(default_chain=[ScriptedNode([0, 1, 2])])
    rows, refs = getattr(field, batch)([[5, 0]], filted_idx, return_reference=True)
    np.testing.assert_array_equal(rows[:, 0], tags)
    np.testing.assert_array_equal(refs, list(filted_idx))
    assert tree.calls == []


def test_rows_are_reshaped_to_pairs_and_flags_passed(kind):
    method, flat, batch = kind
    rgj = ScriptedRGJ("a", **{method: lambda p: np.arange(4.0 * len(np.atleast_2d(p)))})
    field = RiskField([rgj])
    rows, refs = getattr(field, batch)([[0, 0], [1, 1]], min_dist_select=False, return_reference=True)
    assert rows.shape == (4, 2) and refs.tolist() == [0, 0, 0, 0]
    assert rgj.calls_to(method)[0][2] == {"min_dist_select": False}


def test_batch_promotes_a_single_point_and_flat_passes_it_on(kind):
    method, flat, batch = kind
    rgj = ScriptedRGJ("a", **{method: lambda p: np.zeros((1, 2))})
    field = RiskField([rgj])
    getattr(field, batch)((3, 4))
    getattr(field, flat)([3, 4])
    first, second = rgj.calls_to(method)
    assert first[1].shape == (1, 2) and first[1].dtype == np.float64
    assert second[1].shape == (2,) and second[1].dtype.kind == "i"


@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_empty_field_pushes_points_infinitely_far(kind):
    _, _, batch = kind
    field = RiskField()
    rows = getattr(field, batch)([[1, -2], [0, 3]])
    np.testing.assert_array_equal(rows[0], [np.inf, -np.inf])
    assert np.isnan(rows[1, 0]) and rows[1, 1] == np.inf
    rows2, refs = getattr(field, batch)([[1, -2], [0, 3]], return_reference=True)
    np.testing.assert_array_equal(rows2[0], rows[0])
    assert refs.dtype == np.int64 and refs.tolist() == [-1, -1]


def test_tree_rows_are_quad_major_and_skip_empty_quads(kind):
    _, _, batch = kind
    field = RiskField(rgjs_for(kind, 3))
    a_quad, b_quad, empty = ScriptedNode([2, 0], "A"), ScriptedNode([1], "B"), ScriptedNode([], "E")
    chains = {0.0: [a_quad], 1.0: [b_quad], 2.0: [a_quad], 3.0: [empty]}
    field.quadtree = ScriptedTree(chain_of=lambda p: chains[p[0]])
    rows, refs = getattr(field, batch)([[0, 0], [1, 0], [2, 0], [3, 0]], return_reference=True)
    # quad A: RGJ 2 then RGJ 0 for points 0 and 2; quad B: RGJ 1 for point 1.
    np.testing.assert_array_equal(rows, [[2, 0], [2, 2], [0, 0], [0, 2], [1, 1]])
    assert refs.tolist() == [2, 2, 0, 0, 1]
    np.testing.assert_array_equal(getattr(field, batch)([[0, 0], [1, 0], [2, 0], [3, 0]]), rows)


def test_tree_with_no_listed_rgj_gives_no_rows(kind):
    _, _, batch = kind
    field = RiskField(rgjs_for(kind, 2))
    field.quadtree = ScriptedTree(default_chain=[ScriptedNode([])])
    rows = getattr(field, batch)([[0, 0], [1, 1]])
    assert rows.shape == (0, 2) and rows.dtype == np.float64
    rows, refs = getattr(field, batch)([[0, 0]], return_reference=True)
    assert rows.shape == (0, 2) and refs.shape == (0,) and refs.dtype == np.int64
    assert all(r.calls == [] for r in field)


def test_flat_method_is_reached_on_the_instance(kind):
    method, flat, batch = kind
    seen = []

    def record(self, points, **kwargs):
        seen.append((np.array(points), kwargs))
        return getattr(RiskField, flat)(self, points, **kwargs)

    Field = type("Field", (RiskField,), {flat: record})
    field = Field(rgjs_for(kind, 2))
    getattr(field, batch)([[0, 0]], [1], "m", 1)
    assert seen[0][1] == {"filted_idx": [1], "min_dist_select": "m", "return_reference": 1}
    a_quad = ScriptedNode([1, 0])
    field.quadtree = ScriptedTree(default_chain=[a_quad])
    getattr(field, batch)([[0, 0], [1, 1]])
    pts, kwargs = seen[1]
    np.testing.assert_array_equal(pts, [[0, 0], [1, 1]])
    assert kwargs["filted_idx"] is a_quad.rgj_idx
    assert kwargs["min_dist_select"] is True and kwargs["return_reference"] is False


@pytest.mark.parametrize(
    "call, error",
    [(lambda f, b, fl: getattr(f, b)([[0, 0]], []), ValueError),
     (lambda f, b, fl: getattr(f, fl)([[0, 0]], [], return_reference=True), ValueError),
     (lambda f, b, fl: getattr(f, b)([[0, 0]], [4]), IndexError),
     (lambda f, b, fl: getattr(f, b)(), TypeError),
     (lambda f, b, fl: getattr(f, b)([[0, 0]], None, True, False, 3, 4), TypeError),
     (lambda f, b, fl: getattr(f, fl)([[0, 0]], None, True, False, 3), TypeError)],
)
def test_errors(kind, call, error):
    _, flat, batch = kind
    with pytest.raises(error):
        call(RiskField(rgjs_for(kind, 2)), batch, flat)


def test_grouping_mapping_without_items_raises(kind):
    _, _, batch = kind

    class Field(RiskField):
        def _RiskField__group_points_by_quads_with_rgjs(self, points, max_depth=3):
            return [ScriptedNode([0])], None

    field = Field(rgjs_for(kind, 1))
    field.quadtree = ScriptedTree()
    with pytest.raises(AttributeError, match="items"):
        getattr(field, batch)([[0, 0]])


def test_repulsion_and_contact_agree_in_shape_and_references():
    rgjs = [ScriptedRGJ(str(i), repulsion_vector=tagged(i), contact_point=tagged(-i)) for i in range(3)]
    field = RiskField(rgjs)
    chains = {0.0: [ScriptedNode([0, 2])], 1.0: [ScriptedNode([1])]}
    field.quadtree = ScriptedTree(chain_of=lambda p: chains[p[0]])
    points = [[0, 0], [1, 0], [0, 0]]
    vectors, vector_refs = field.repulsion_vectors(points, return_reference=True)
    contacts, contact_refs = field.contact_points(points, return_reference=True)
    assert vectors.shape == contacts.shape == (5, 2)
    np.testing.assert_array_equal(vector_refs, contact_refs)
    np.testing.assert_array_equal(vectors[:, 0], -contacts[:, 0])
