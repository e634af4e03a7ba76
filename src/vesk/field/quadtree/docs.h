// Docstring bodies of QuadTree's methods, numpy style. The signature header
// in front of each is made from the method's Signature (native/args.h).
#pragma once

namespace vesk::quadtree::doc {

// Matches Builder::build and keep_listed: an RGJ is listed when its upper bound is at least
// risk_epsilon, and an RGJ with upper bound 0.3 and tol 0.05 is dropped once another listed RGJ's
// lower bound passes 0.35. Splits above maximum_length_limit still stop at kMaxDepth, or when the
// next level would pass kNodeBudget; the recorded limits are then raised to that level's side.
inline constexpr char kQuadTree[] = R"(Square decomposition of a field that limits each query to the RGJs that matter.

Each node lists the RGJs whose risk can reach `risk_epsilon` inside its
square (minus those another listed RGJ dominates, unless `conservative`), so
the largest risk over a point's listed RGJs differs from the field's risk by
at most `risk_epsilon`. Nodes split where two or more RGJs compete.

Parameters
----------
field : RiskField
    The field to decompose; its ``center_point`` and ``size`` place the
    root square.
minimum_length_limit : float or Ellipsis, default Ellipsis
    Smallest node side; ``...`` takes the field's smallest repulsion length,
    bounded to between 1/4096 and 1/4 of the root's side.
maximum_length_limit : float, default inf
    Nodes larger than this always split.
risk_epsilon : float, default 0.01
    Risk below which an RGJ is not listed in a node.
conservative_tol : float, default 0.05
    An RGJ is dropped from a node when another's lower risk bound exceeds
    its upper bound by this margin.
conservative : bool, default False
    Drop no RGJ for being dominated.
size : float or (2,) array-like, optional
    Side of the root square (the larger entry of a pair); the field's size
    by default.
build_tree : bool, default True
    Build the nodes now; False leaves a root leaf listing every RGJ.
)";

// Worked case of max_depth: a path of six nodes with max_depth 3 gives a chain of four nodes, the
// root followed by the last three.
inline constexpr char kFindQuadsChain[] = R"(For each point, the chain of nodes holding it.

Parameters
----------
points : (n, 2) array-like
    Query points.
max_depth : int, optional
    When the path from the root has more than max_depth + 1 nodes, the
    chain is the root followed by the last `max_depth` nodes. ``None``
    keeps the whole path.

Returns
-------
list of list of QuadNode
    One chain per point; [root] for a point outside the root square.
)";

// The max_depth cut is the same one find_quads_chain applies, so the deepest node returned can
// differ from the deepest node on the whole path.
inline constexpr char kFindQuad[] = R"(For each point, the deepest node of its chain first.

Parameters
----------
points : (n, 2) array-like
    Query points.
max_depth : int, optional
    As for `find_quads_chain`.

Returns
-------
sequence of QuadNode
)";

inline constexpr char kSearchLeaves[] = R"(The set of leaf nodes under a node, itself included.

Parameters
----------
node : QuadNode
)";

inline constexpr char kMarkLeaf[] = R"(Makes a node a leaf of the tree, dropping the leaves below it.

Parameters
----------
node : QuadNode
)";

// The name picks the child slot in the order used throughout the tree: "tl" 0, "tr" 1, "bl" 2,
// "br" 3.
inline constexpr char kReplaceBranch[] = R"(Hangs a subtree as a node's child, keeping `leaves` true.

Parameters
----------
node : QuadNode
    The parent.
name : {"tl", "tr", "bl", "br"}
    Which child.
subtree : QuadNode or None
    The new child; None removes it.
)";

inline constexpr char kNodes[] = R"(All nodes, breadth first from the root.

Returns
-------
list of QuadNode
)";

}  // namespace vesk::quadtree::doc
