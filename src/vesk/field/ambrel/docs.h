// Docstring bodies of RiskField's methods, numpy style. The signature header
// in front of each is made from the method's Signature (native/args.h).
#pragma once

namespace vesk::ambrel::doc {

// Class docstring, shown after the header built from its Signature. In its Notes formula, take R =
// [[4,0],[0,4]], so the repulsion length is 2. At d = (2, 0) the exponent is 4/4 = 1 and the risk
// is exp(-1), about 0.37. The three ways to build a field differ only in minimum_cell_size: None
// gives no tree, a number sets the smallest cell, and Ellipsis lets the tree choose.
inline constexpr char kRiskField[] = R"(A collection of RGJ hazards with an optional quadtree.

Three ways to build one:

- ``RiskField(rgjs)``: no quadtree; every query visits every RGJ.
- ``RiskField(rgjs, minimum_cell_size=2.0)``: a quadtree with cells down to 2.0.
- ``RiskField(rgjs, minimum_cell_size=...)``: a quadtree that picks its own
  smallest cell from the field's repulsion lengths.

Parameters
----------
rgjs : sequence of RGJGeometry or dict, optional
    The hazards: RGJ objects, or GeoJSON-like geometry dicts (``"type"``,
    ``"coordinates"``, optionally ``"repulsion"``) made into the registered
    RGJ class of their type. ``None`` gives an empty field.
center_point : (2,) array-like, optional
    The field's centre. ``None`` computes it from the RGJs' bounding box and
    moves it with later additions.
size : float or (2,) array-like, optional
    Width and height around the centre (a scalar for a square). ``None``
    takes the bounding box's larger side for both.
properties : sequence of dict, optional
    GeoJSON properties paired by position with `rgjs`.
extra_info : dict, optional
    Caller data carried with the field and merged into its GeoJSON export;
    ``None`` gives a new empty dict.
minimum_cell_size : float, Ellipsis or None, default None
    Smallest quadtree cell side in field units; ``...`` lets the tree choose;
    ``None`` builds no quadtree.
maximum_cell_size : float, default inf
    Cells larger than this are always split.
risk_epsilon : float, default 0.01
    The tree's promise: risk read through it differs from the risk over all
    RGJs by at most this much. Distances, vectors and gradients carry no
    such bound.
conservative_tol : float, default 0.05
    Margin by which one RGJ must dominate another in a cell before the
    other is dropped from that cell.
conservative : bool, default False
    Keep every RGJ that can reach `risk_epsilon` in a cell, dominated or
    not; the tree is larger but stays exact after deletions.

Notes
-----
Coordinates are plane coordinates in the data's own length unit. An RGJ's
repulsion R is a symmetric positive definite 2 x 2 matrix whose eigenvalues
are squared lengths: the risk at x is ``exp(-d' R^-1 d)``, with d the vector
from the RGJ's nearest point, so it falls to 1/e at one repulsion length.
)";

// Docstring for _new_rgj. An RGJ passed in is returned unchanged, with its properties and keywords
// ignored. A dict is dispatched on its "type" to a registered class, and ValueError is raised when
// no class matches.
inline constexpr char kNewRgj[] = R"(The RGJ object for one hazard, without adding it.

Parameters
----------
rgj : RGJGeometry or dict
    An RGJ, returned as it is (`properties` and keywords are ignored), or a
    GeoJSON-like geometry dict made into the registered class of its
    ``"type"``.
properties : dict, optional
    GeoJSON properties of the new RGJ.
**kwargs
    Further keywords for the RGJ class (``repulsion``, ...).

Returns
-------
RGJGeometry

Raises
------
ValueError
    `rgj` is neither an RGJ nor a dict with a ``"type"``, or no class is
    registered for its type.
)";

// Docstring for adding one hazard. The index it returns is documented as an ndarray of int, not a
// plain int. _skip_quad lets a constructor that adds many RGJs leave the quadtree untouched on
// each addition.
inline constexpr char kAddRgj[] = R"(Adds one hazard at the end of the field.

Parameters
----------
rgj : RGJGeometry or dict
    The hazard, as for `_new_rgj`.
properties : dict, optional
    GeoJSON properties when `rgj` is a dict.
reload_bbox : bool, default True
    Recompute the field's bounding box afterwards.
_skip_quad : bool, default False
    Leave the quadtree alone (used while a constructor adds many RGJs).
**kwargs
    Further keywords for the RGJ class when `rgj` is a dict.

Returns
-------
ndarray of int
    The index the new RGJ received.
)";

// Docstring for appending another field. Its RGJ objects are shared rather than copied, so a
// change to one RGJ shows in both fields. New indexes continue from the old length: adding three
// RGJs to a field of five returns 5, 6 and 7.
inline constexpr char kAddField[] = R"(Appends another field's RGJs, grafting its quadtree into this one's.

Parameters
----------
new_field : RiskField
    The field whose RGJs are added (shared, not copied).
reload_bbox : bool, default True
    Recompute the bounding box afterwards.

Returns
-------
ndarray of int
    The indexes the added RGJs received, consecutive from the old length.
)";

// Docstring for deletion. Negative indexes count from the end and duplicates collapse, so on a
// field of four, idxs [-1, 3] both name index 3 and only one RGJ is deleted. Later RGJs are
// renumbered and the quadtree is pruned to match.
inline constexpr char kDelRgj[] = R"(Deletes RGJs by index, renumbering and pruning the quadtree.

Parameters
----------
idxs : int or array-like of int
    Positions to delete; negative ones count from the end, duplicates
    collapse.
reload_bbox : bool, default True
    Recompute the bounding box afterwards.
pop_field : bool, default False
    Return the deleted RGJs as a new field.

Returns
-------
RiskField or None
    The deleted RGJs when `pop_field` is true.
)";

// Docstring for enabling the tree. Here minimum_cell_size defaults to Ellipsis (the tree chooses),
// whereas the constructor defaults it to None, which builds no tree at all.
inline constexpr char kEnableQuadtree[] = R"(Stores the quadtree parameters and builds the tree.

Parameters
----------
minimum_cell_size : float or Ellipsis, default Ellipsis
    Smallest cell side; ``...`` lets the tree choose from the field.
maximum_cell_size : float, default inf
    Cells larger than this are always split.
risk_epsilon : float, default 0.01
    Risk read through the tree is within this of the exact risk.
conservative_tol : float, default 0.05
    Dominance margin for dropping an RGJ from a cell.
conservative : bool, default False
    Never drop dominated RGJs.
)";

// Disabling takes no parameters, so its docstring has no numpy sections.
inline constexpr char kDisableQuadtree[] = R"(Drops the quadtree: queries visit every RGJ from now on.
)";

// Rebuilding reads the parameters stored earlier by enabling or constructing with a cell size, so
// those parameters must already be stored.
inline constexpr char kBuildQuadtree[] = R"(Builds a new quadtree from the field's stored parameters.
)";

// Docstring for grouping. Each point goes to the deepest quad on its chain that lists RGJs. The
// two returned lists run in parallel: quad i serves the point rows held in entry i.
inline constexpr char kGroup[] = R"(Groups points by the deepest quad of their chain that lists RGJs.

Parameters
----------
points : (n, 2) array-like
    Query points.
max_depth : int, default 3
    Passed to the tree's ``find_quads_chain``.

Returns
-------
unique_quads : list of QuadNode
quad_to_point_indices : list of ndarray of int
    For each quad, the rows of `points` it serves.
)";

// Docstring for the bounding-box test. Passing filted_idx skips the quadtree entirely. max_depth
// defaults to 5 here, deeper than the 2 or 3 used elsewhere. For example, a chain of the root plus
// eight nodes keeps the root and the last five.
inline constexpr char kInBbox[] = R"(Whether a point lies in the bounding box of any candidate RGJ.

Parameters
----------
point : (2,) array-like
    One point.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
max_depth : int, default 5
    Quad chain depth asked of the tree (deeper chains are cut to the root
    and the last `max_depth` nodes).

Returns
-------
bool
)";

// Docstring for finding the RGJs whose bounding box holds a point. It follows the same filter and
// chain rules as the test above but defaults to depth 3.
inline constexpr char kFindBbox[] = R"(The RGJs whose bounding box holds a point.

Parameters
----------
point : (2,) array-like
    One point.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
ndarray of int
    RGJ indexes.
)";

// Docstring for eval. Field risk is the maximum over the candidate RGJs, not a sum, so it stays in
// [0, 1]. An empty field, or a quad listing no RGJ, gives 0. Only this risk value carries the
// risk_epsilon bound.
inline constexpr char kEval[] = R"(The field's risk at each point: the largest risk of the candidate RGJs.

Parameters
----------
points : (n, 2) array-like
    Query points; a single point may be given as two numbers.
filted_idx : iterable of int, optional
    Only these RGJs, in this order; a filter bypasses the quadtree.
    ``None`` uses the quadtree when there is one, else every RGJ.
max_depth : int, default 2
    Quad chain depth asked of the tree; the chain keeps the root and the
    deepest nodes, so small values still reach the leaves.

Returns
-------
ndarray of float64, shape (n,)
    Risk in [0, 1]; 0 where no RGJ is listed (an empty field gives zeros).
    Through the quadtree it is within ``risk_epsilon`` of the exact value.
)";

// Docstring for per-point evaluation. idxs needs exactly one entry per point; its None default
// exists only for the signature and is documented to raise.
inline constexpr char kEvalPer[] = R"(The risk of each point against the RGJ named for it.

Parameters
----------
points : (n, 2) array-like
    Query points.
idxs : array-like of int
    One RGJ index per point (n of them); the default ``None`` is there for
    the signature only and raises, as any other length does.

Returns
-------
ndarray of float64, shape (n,)
)";

// Docstring for the full distance table. scaled and inverted pick the metric: with R =
// [[4,0],[0,4]] and d = (2,0), R^-1 gives 1, R gives 16 and unscaled d'd gives 4. RGJs not listed
// for a point's quad read inf.
inline constexpr char kSquaredDistList[] = R"(Squared distance of every point to every candidate RGJ.

Parameters
----------
points : (n, 2) array-like
    Query points.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
scaled : bool, default True
    Measure in the RGJ's metric: True gives distances in repulsion lengths
    (d' R^-1 d with `inverted`), False plain squared field units (d' d).
inverted : bool, default True
    With `scaled`, use R^-1 (repulsion lengths); False uses R itself.
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
ndarray of float64, shape (n, k)
    One column per candidate RGJ; through the tree, RGJs not listed for a
    point's quad give inf.
)";

// Docstring for the nearest distance. Its default depth is 2, not the table's 3. Through the tree
// a far point may report a farther RGJ or inf, because candidates are kept for risk, not for
// distance.
inline constexpr char kSquaredDist[] = R"(The least squared distance of each point to the candidate RGJs.

Parameters
----------
points : (n, 2) array-like
    Query points.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
scaled : bool, default True
    True measures in the RGJ's metric (repulsion lengths squared, with
    `inverted`); False in squared field units.
inverted : bool, default True
    With `scaled`, use R^-1; False uses R.
return_reference : bool, default False
    Also return the index of the nearest RGJ of each point.
max_depth : int, default 2
    Quad chain depth asked of the tree.

Returns
-------
dist : ndarray of float64, shape (n,)
    inf where no RGJ is a candidate. Through the quadtree only RGJs that
    matter for risk are candidates, so a far point may get a farther RGJ
    or inf: the ``risk_epsilon`` promise covers risk, not distances.
references : ndarray of int, shape (n,)
    Only with `return_reference`.
)";

// Docstring for per-point distance. Unlike per-point eval, a length mismatch only warns and pairs
// point i with RGJ i; an empty or missing list still raises.
inline constexpr char kSquaredDistPer[] = R"(Squared distance of each point to the RGJ named for it.

Parameters
----------
points : (n, 2) array-like
    Query points.
idxs : array-like of int
    One RGJ index per point. An empty or missing list raises; a list of
    another length warns and measures point i against RGJ i.
scaled : bool, default True
    Measure in the RGJ's metric.
inverted : bool, default True
    With `scaled`, use R^-1.

Returns
-------
ndarray of float64
)";

// Docstring for repulsion vectors. With min_dist_select, m equals n, one row per point. Without
// it, every (RGJ, part) row appears, so m depends on how many parts the RGJs have.
inline constexpr char kRepulsionVectors[] = R"(Vectors from each point's nearest RGJ point to the point.

Parameters
----------
points : (n, 2) array-like
    Query points.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
min_dist_select : bool, default True
    One row per point, from the RGJ nearest in its metric; False returns
    every (RGJ, part) row the RGJs give.
return_reference : bool, default False
    Also return the RGJ index of every row.
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
vectors : ndarray of float64, shape (m, 2)
references : ndarray of int, shape (m,)
    Only with `return_reference`.
)";

// Flat counterpart of repulsion_vectors. It has no max_depth because no quad chain is walked.
inline constexpr char kRepulsionVectorsFlat[] = R"(Repulsion vectors over the given RGJs, without the quadtree.

Parameters
----------
points : (n, 2) array-like
filted_idx : iterable of int, optional
min_dist_select : bool, default True
return_reference : bool, default False
    As for `repulsion_vectors`.
)";

// Docstring for contact points. The selection rules and shapes are those of the repulsion vectors,
// but each row is the touched RGJ point rather than the vector from it.
inline constexpr char kContactPoints[] = R"(The point of the nearest RGJ that each point touches.

Parameters
----------
points : (n, 2) array-like
    Query points.
filted_idx : iterable of int, optional
    Only these RGJs; a filter bypasses the quadtree.
min_dist_select : bool, default True
    One row per point; False returns every (RGJ, part) row.
return_reference : bool, default False
    Also return the RGJ index of every row.
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
contacts : ndarray of float64, shape (m, 2)
references : ndarray of int, shape (m,)
    Only with `return_reference`.
)";

// Flat counterpart of contact_points, likewise without max_depth.
inline constexpr char kContactPointsFlat[] = R"(Contact points over the given RGJs, without the quadtree.

Parameters
----------
points : (n, 2) array-like
filted_idx : iterable of int, optional
min_dist_select : bool, default True
return_reference : bool, default False
    As for `contact_points`.
)";

// Docstring for the gradient. It takes no filted_idx, and max_depth is documented as accepted only
// for symmetry. The result is the steepest-rise direction scaled by the risk.
inline constexpr char kGradient[] = R"(The gradient of the nearest RGJ's risk at each point.

Parameters
----------
points : (n, 2) array-like
    Query points.
min_dist_select : bool, default True
    Passed to the RGJ's own ``gradient``.
max_depth : int, default 2
    Accepted for symmetry with the other queries.

Returns
-------
ndarray of float64, shape (n, 2)
    The direction in which risk rises fastest, scaled by the risk; zeros
    for an empty field.
)";

// Docstring for route_area. A route of length 1.0 with step 0.3 is cut into ceil(1.0/0.3) = 4
// pieces of 0.25 each. A positive n overrides step and takes n + 1 samples. Being a left Riemann
// sum, the result is in field units.
inline constexpr char kRouteArea[] = R"(The accumulated risk along a route: the integral of risk over its length.

Parameters
----------
route : (k, 2) array-like
    The route's vertices.
step : float, default 0.001
    Sampling step along the route in field units; the route is cut into
    ceil(L / step) equal pieces. A quarter of the shortest repulsion length
    it crosses keeps the sum within a few percent.
n : int, default 0
    When positive, n + 1 samples instead, `step` being ignored.
scale_transform : callable, optional
    Applied to the sampled risks before summing (identity by default).
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
float
    Sum of the risks times the spacing (a left Riemann sum), in field units.
)";

inline constexpr char kRouteHighest[] = R"(The highest risk sampled along a route.

Parameters
----------
route : (k, 2) array-like
    The route's vertices.
step : float, default 0.01
    Sampling step along the route in field units.
n : int, default 0
    When positive, n + 1 samples instead.
scale_transform : callable, optional
    Applied to the sampled risks before the maximum.
max_depth : int, default 3
    Quad chain depth asked of the tree.

Returns
-------
float
)";

// Docstring for to_image. resolution fixes the column count and the row count follows the aspect
// ratio. Row 0 is the top edge, which matches imshow's default upper origin. The extent list uses
// the [left, right, bottom, top] order that get_extent returns.
inline constexpr char kToImage[] = R"(The field's risk on a grid over its extent.

Parameters
----------
resolution : int, default 200
    Number of columns; rows follow the rectangle's aspect ratio.
margin : float, default 0.0
    Border added on every side, in field units.
center_point : (2,) array-like, optional
    Centre of the rectangle; the field's own by default.
size : (2,) array-like, optional
    Width and height of the rectangle; the field's own by default.
filted_idx : iterable of int, optional
    Only these RGJs.
return_extent : bool, default True
    Also return the rectangle as [left, right, bottom, top].
max_depth : int, default 2
    Passed to `eval`.

Returns
-------
image : ndarray of float64, shape (rows, resolution)
    Row 0 is the top edge; grid nodes lie on the edges.
extent : list of float
    Only with `return_extent`; what matplotlib's ``imshow`` takes.
)";

// Docstring for GeoJSON export: one Feature per RGJ, each carrying its repulsion, with extra_info
// merged into the collection. The bbox member is added only when requested.
inline constexpr char kToRGeoJSON[] = R"(The field as a GeoJSON FeatureCollection.

Parameters
----------
return_bbox : bool, default False
    Add a ``"bbox"`` member from the field's extent.

Returns
-------
dict
    One Feature per RGJ (with its ``"repulsion"``), merged with
    ``extra_info``.
)";

// Docstring for __calculate_center_point__, which computes the midpoint without storing it.
// reload_center_point calls it and stores the result.
inline constexpr char kCalculateCenter[] = R"(The midpoint of the bounding box, not stored.

Parameters
----------
suggest_size : bool, default False
    Also return the box's (width, height).
)";

// Docstring for reload_center_point. toggle decides whether later additions keep moving the
// centre; recal_size also replaces the size.
inline constexpr char kReloadCenter[] = R"(Recomputes the centre from the bounding box.

Parameters
----------
toggle : bool, default True
    Keep moving the centre with later additions.
recal_size : bool, default False
    Also set the size to the box's larger side.

Returns
-------
ndarray
    The new centre.
)";

// The box is stored on the field as well as returned.
inline constexpr char kReloadBbox[] = R"(Recomputes the bounding box from the RGJs and returns it.
)";

// Besides the box, the implementation also derives the centre and size from the new corners.
inline constexpr char kSetBbox[] = R"(Sets the bounding box.

Parameters
----------
x_min, y_min, x_max, y_max : float
    Its corners.
)";

// The margin is added outward on all four sides, so a 4 by 2 field with margin 1 spans 6 by 4.
inline constexpr char kGetExtent[] = R"(The field's rectangle as [left, right, bottom, top].

Parameters
----------
margin : float, default 0.0
    Border added on every side, in field units.
)";

// Every RGJ receives the same matrix, and the quadtree is rebuilt only when the field has one.
inline constexpr char kSetAllRepulsion[] = R"(Gives every RGJ the same repulsion and rebuilds the tree.

Parameters
----------
new_repulsion : (2, 2) array-like
    Symmetric positive definite; its eigenvalues are squared fall-off
    lengths.
)";

}  // namespace vesk::ambrel::doc
