// The fixed texts the package raises and warns with. Texts with %-fields are
// filled with PyErr_Format.
#pragma once

namespace vesk::msg {

// Argument handling, in the interpreter's standard wording.
inline constexpr const char kArgCount[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// %U takes a str object, not a C string: parse_args and parse_no_args pass the keyword name
// straight from kwnames.
inline constexpr const char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
// Raised when a keyword names a parameter already filled, either by position or by an earlier
// keyword in the same call.
inline constexpr const char kMultipleValues[] = "%s() got multiple values for keyword argument '%U'";
// %.42s is the expected type name and %.200s the actual one; the rgjs setter fills them with
// "list" and the value's tp_name.
inline constexpr const char kExpectedType[] = "Expected %.42s, got %.200s";
inline constexpr const char kArgumentType[] =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char kNotNone[] =
    "cannot pass None into a C function argument that is declared 'not None'";
// Not a format: the whole message of the NotImplementedError raised when a float or boolean
// attribute of RiskField is deleted.
inline constexpr const char kDelete[] = "__del__";
// lookup_global makes a str from the C name before formatting, because %U needs an object.
inline constexpr const char kNameNotDefined[] = "name '%U' is not defined";
// %S inserts str() of the object, so the name import_from passes appears without quotes.
inline constexpr const char kCannotImportName[] = "cannot import name %S";
inline constexpr const char kUnsliceable[] = "'%.200s' object is unsliceable";
inline constexpr const char kTooManyToUnpack[] = "too many values to unpack (expected %zd)";
// %.1s takes "" or "s" to make "value" plural, the same scheme as "argument%.1s" in kArgCount.
inline constexpr const char kNeedMoreToUnpack[] = "need more than %zd value%.1s to unpack";
inline constexpr const char kNoneNoLen[] = "object of type 'NoneType' has no len()";
inline constexpr const char kNoneNotSubscriptable[] = "'NoneType' object is not subscriptable";
inline constexpr const char kNoneNotIterable[] = "'NoneType' object is not iterable";
inline constexpr const char kNoneNoAttribute[] = "'NoneType' object has no attribute '%.30s'";
inline constexpr const char kNotMapping[] = "'%.200s' object is not a mapping";
inline constexpr const char kNoneNotMapping[] = "argument after ** must be a mapping, not NoneType";

// Module start-up.
inline constexpr const char kReinitialised[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
inline constexpr const char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char kPicklingInit[] = "Unable to initialize pickling for %.200s";

// Pickled layouts.
inline constexpr const char kIncompatibleChecksums[] =
    "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))";
// Field names joined by comma and space in sorted order, the underscore-led name first.
inline constexpr const char kRiskFieldLayout[] =
    "_reload_center, bbox, center_point, conservative, conservative_tol, extra_info, "
    "maximum_cell_size, minimum_cell_size, quadtree, rgj_idx, rgjs, risk_epsilon, size";
// Sorted the same way as kRiskFieldLayout.
inline constexpr const char kLineStringLayout[] =
    "_p1, _v, _v_dot_v, bbox, coordinates, eye_repulsion, grad_matrix, inv_repulsion, lines_n, "
    "points_in_line_pair, properties, repulsion";

// Geometry input; %s names what is wrong ("coordinates", "ring 0", ...).
inline constexpr const char kNumbersNotNone[] = "%s must be an array of numbers, not None";
inline constexpr const char kNotNumbers[] = "%s must be an array of numbers";
// %S prints str() of the dtype object passed.
inline constexpr const char kNumbersDtype[] = "%s must be numbers, got dtype %S";
// %R prints repr() of the shape, so an array of three columns shows as (n, 3) beside the rule of
// two.
inline constexpr const char kRowsOfTwo[] = "%s must be rows of two numbers (x, y), got shape %R";
inline constexpr const char kNotFinite[] = "%s must be finite numbers (no NaN or infinity)";
inline constexpr const char kNoVertex[] = "%s hold no vertex";

// RGJ intake.
inline constexpr const char kNotRGJ[] = "RGJ must be an RGJGeometry.";
// Ends in a space and has no format field, so a type name must be joined onto it rather than
// formatted in.
inline constexpr const char kNoRGJClass[] = "No RGJ class found for type ";
// Together with kUnsupportedIndexSuffix it brackets a type name: this prefix, the name, then " not
// supported".
inline constexpr const char kUnsupportedIndexPrefix[] = "Object of type ";
inline constexpr const char kUnsupportedIndexSuffix[] = " not supported";

// Field queries and maintenance.
inline constexpr const char kNoRGJsInField[] = "There are no RGJs in the field.";
inline constexpr const char kNoRGJElements[] = "There are not any RGJs elements in the field";
inline constexpr const char kCountMismatch[] = "The number of points doesn't match the number of indexes";
inline constexpr const char kCountMismatchEach[] =
    "The number of points doesn't match the number of indexes. Each point matched with each rgj";
// Two near-identical wordings kept as separate texts; each is used exactly as written.
inline constexpr const char kMadeNotConservative[] = "Quadtree made not conservative";
inline constexpr const char kMadeNonConservative[] = "Quadtree made non-conservative";
inline constexpr const char kNoCenter[] = "Center point for field has not been defined";
inline constexpr const char kNoSize[] = "Size of field has not been defined";

// GeoJSON export.
inline constexpr const char kFeatureCollection[] = "FeatureCollection";
inline constexpr const char kFormatVersion[] = "2D";
inline constexpr const char kGeoInterfaceDoc[] =
    "Standard geospatial interchange protocol (shapely/geopandas/fiona).";

}  // namespace vesk::msg
