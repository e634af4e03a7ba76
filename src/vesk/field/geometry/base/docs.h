// Docstring bodies of RGJGeometry's methods, numpy style. The signature
// header in front of each is made from the method's Signature (native/args.h).
#pragma once

namespace vesk::geometry::doc {

// With the default identity repulsion, a point at d = (1, 0) has risk exp(-1), about 0.368.
inline constexpr char kRGJGeometry[] = R"(A geometry with a repulsion model.

Answers, for arrays of points, the risk exp(-d' R^-1 d), the squared
distance, the repulsion vector d (from the geometry's nearest point to the
point), the contact point and the risk gradient. Geometry classes derive from
it and supply ``repulsion_vector``.

Parameters
----------
coordinates : array-like
    The geometry's vertices, as its class reads them (rows of x, y).
repulsion : (2, 2) array-like, optional
    Symmetric positive definite; its eigenvalues are squared fall-off
    lengths in field units. The identity by default.
properties : dict, optional
    GeoJSON properties.
optional_dim : int, default 2
    Size of the repulsion matrix when none is given.
**kwargs
    Accepted and ignored, so GeoJSON members can be passed through.
)";

// Documents that a ValueError leaves the vertices and the bounding box unchanged, so the input has
// to be checked before either is replaced.
inline constexpr char kSetCoordinates[] = R"(Replaces the vertices and the bounding box.

Parameters
----------
new_coords : (k, 2) array-like
    Finite numbers, at least one vertex.

Raises
------
ValueError
    The coordinates are not rows of two finite numbers; nothing changes.
)";

// Same rule as for the coordinates: the matrix and everything derived from it are replaced
// together or not at all.
inline constexpr char kSetRepulsion[] = R"(Replaces the repulsion matrix and the matrices derived from it.

Parameters
----------
repulsion : (2, 2) array-like
    Symmetric positive definite.

Raises
------
ValueError
    The matrix is not square or not positive definite; nothing changes.
)";

// The three cases by flag: scaled false gives the identity; scaled and inverted give R^-1; scaled
// and not inverted give R.
inline constexpr char kGetDistMatrix[] = R"(The matrix G of squared distances d' G d.

Parameters
----------
scaled : bool, default True
    False gives the identity (squared field units).
inverted : bool, default True
    With `scaled`: R^-1 (repulsion lengths) when true, R when false.

Returns
-------
ndarray of float64
)";

// With min_dist_select false the row count can differ from m; vectors.cpp reshapes whatever comes
// back to (-1, 2).
inline constexpr char kRepulsionVector[] = R"(Vectors d from the geometry's nearest point to each point.

Parameters
----------
x : (m, 2) array-like
    Query points.
min_dist_select : bool, default True
    One row per point, from the part nearest in the metric R^-1; False
    lets a geometry return one row per (part, point).
**kwargs
    Accepted for subclasses.

Returns
-------
ndarray of float64, shape (m, 2)
)";

// With both defaults this is the exponent eval uses: R = diag(4, 4) and d = (2, 0) give d' R^-1 d
// = 1.
inline constexpr char kSquaredDist[] = R"(d' G d per point, d the repulsion vector.

Parameters
----------
x : (m, 2) array-like
    Query points.
scaled : bool, default True
    Measure in the metric: repulsion lengths squared with `inverted`.
inverted : bool, default True
    With `scaled`, use R^-1; False uses R.

Returns
-------
ndarray of float64, shape (m,)
)";

// d = 0 on the geometry gives exp(0) = 1; the value falls towards 0 with distance but stays
// positive.
inline constexpr char kEval[] = R"(The risk exp(-d' R^-1 d) at each point: 1 on the geometry, in (0, 1].

Parameters
----------
x : (m, 2) array-like
    Query points.

Returns
-------
ndarray of float64, shape (m,)
)";

// For a symmetric R the factor R^-1 + R^-T is 2 R^-1; with R the identity and d = (1, 0) the
// gradient is -exp(-1) · (2, 0).
inline constexpr char kGradient[] = R"(The gradient of the risk at each point, -risk (R^-1 + R^-T) d.

Parameters
----------
x : (m, 2) array-like
    Query points.
min_dist_select : bool, default True
    From the nearest part only; False sums over every row the geometry
    gives for a point.

Returns
-------
ndarray of float64, shape (m, 2)
)";

// x = (3, 1) with d = (1, 0) touches (2, 1).
inline constexpr char kContactPoint[] = R"(The point of the geometry each query point touches, x - d.

Parameters
----------
x : (m, 2) array-like
    Query points.
min_dist_select : bool, default True
    As for `repulsion_vector`.

Returns
-------
ndarray of float64, shape (m, 2)
)";

// Borders included: a point lying exactly on a box edge counts as inside.
inline constexpr char kInBbox[] = R"(Whether a point lies in any of the geometry's boxes, borders included.

Parameters
----------
point : (2,) array-like

Returns
-------
bool
)";

// A single Feature; the repulsion is an extra top-level member alongside geometry and properties.
inline constexpr char kToRGeoJSON[] = R"(The geometry as one GeoJSON Feature, with its repulsion as a member.

Returns
-------
dict
    ``{"type": "Feature", "geometry": ..., "properties": ..., "repulsion": ...}``
)";

// The state is a tuple of the seven fields and the instance dict.
inline constexpr char kGetState[] = R"(The seven fields and the instance dict, for pickling.
)";

// Takes the tuple __getstate__ returned, in the same layout.
inline constexpr char kSetState[] = R"(Restores what __getstate__ returned.

Parameters
----------
state : tuple
)";

}  // namespace vesk::geometry::doc
