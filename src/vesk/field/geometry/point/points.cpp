// Initialiser, coordinates and repulsion vectors of the points. numpy and
// the kernel module are reached through the module's `np` and `kernels`
// globals unless they are still what the module found at start-up.
#include "vesk/field/geometry/point/point_internal.h"
#include "vesk/field/geometry/point/point_math.h"

namespace vesk::point {
namespace {

namespace ext_ns = geometry::ext;
using np::arr;

// convert fills it and store reads it. For a MultiPoint both members hold one array; for a Point
// they are two reshapes of the checked input.
struct Vertices {
  Ref coordinates;  // what the object stores: (2,) for a Point, (k, 2) otherwise
  Ref rows;         // the same vertices as (k, 2)
};

// A Point is one position (x, y); a MultiPoint rows of them.
bool convert(PyObject* self, PyObject* given, Vertices* out) {
  // MultiPoint: the (k, 2) rows are stored as they are, and success is judged by rows alone.
  if (PyObject_TypeCheck(self, ext.multi)) {
    out->rows = ext_ns::vertex_rows(given, "coordinates");
    out->coordinates = Ref::borrow(out->rows.get());
    return static_cast<bool>(out->rows);
  }
  Ref a = ext_ns::finite_numbers(given, "coordinates");
  if (!a) return false;
  const int nd = PyArray_NDIM(arr(a));
  // Accepts only the shapes (2,) and (1, 2). For [[3, 4]], nd is 2 and the last dimension is 2, so
  // it passes, while (2, 1) or (3,) fails with the shape in the message.
  if (np::size(a.get()) != 2 || !(nd == 1 || (nd == 2 && PyArray_DIM(arr(a), 1) == 2))) {
    Ref shape = ext_ns::shape_of(a.get());
    if (shape)
      PyErr_Format(PyExc_ValueError, "coordinates of a point must be one position (x, y), got shape %R",
                   shape.get());
    return false;
  }
  // The same data twice: coordinates as (2,) and rows as (1, 2), so store sees k = 1.
  npy_intp position[1] = {2}, row[2] = {1, 2};
  PyArray_Dims position_shape = {position, 1}, row_shape = {row, 2};
  out->coordinates = Ref(PyArray_Newshape(arr(a), &position_shape, NPY_CORDER));
  out->rows = Ref(PyArray_Newshape(arr(a), &row_shape, NPY_CORDER));
  return out->coordinates && out->rows;
}

// Coordinates, box and segment model, each computed before any is stored.
bool store(PyObject* self, const Vertices& vertices) {
  // On a failed allocation this returns before any write, leaving the object's previous
  // coordinates, box and segment fields in place.
  const npy_intp k = PyArray_DIM(arr(vertices.rows), 0);
  const double* rows = np::f64_data(vertices.rows.get());
  const geometry::core::Box box = geometry::core::bounding_box(rows, static_cast<std::size_t>(k));
  Ref bbox = ext_ns::box_rows(&box, 1);
  ext_ns::SegmentArrays segments;
  if (!bbox || !segments.make(k)) return false;
  // For the point (3, 4) this writes the p1 row (3, 4), the v row (0, 0) and a v.v of 1.0.
  core::vertex_segments(rows, static_cast<std::size_t>(k), np::f64_data(segments.p1.get()),
                        np::f64_data(segments.v.get()), np::f64_data(segments.vdv.get()));
  ext_ns::write_slot(self, &ext_ns::base_of(self)->coordinates, vertices.coordinates.get());
  ext_ns::write_slot(self, &ext_ns::base_of(self)->bbox, bbox.get());
  segments.store(ext, self);
  return true;
}

// Takes the same convert and store path as __init__ but skips base_init, so whatever base_init set
// from repulsion, properties and optional_dim stays.
PyObject* set_coordinates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"set_coordinates", {"new_coords"}, 1}, args, nargs, kwnames, a))
    return nullptr;
  Vertices vertices;
  if (!convert(self, a[0], &vertices) || !store(self, vertices)) return nullptr;
  return new_none();
}

PyObject* get_center_point(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("get_center_point", nargs, kwnames)) return nullptr;
  // The centre comes from the stored box, so it follows the last __init__ or set_coordinates.
  Ref bbox = ext_ns::read_slot(self, &ext_ns::base_of(self)->bbox);
  return ext_ns::box_centre(bbox.get());
}

PyObject* repulsion_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[2];
  Ref extra;  // accepted and ignored
  // x is required and min_dist_select is optional; extra keywords land in extra.
  if (!parse_args(Signature{"repulsion_vector", {"x", "min_dist_select"}, 1, 2, true}, args, nargs,
                  kwnames, a, &extra))
    return nullptr;
  // Decided once so that converting the query points and the nearest search take the same path.
  const bool fast = ext_ns::fast_path_open(ext);
  Ref points = ext_ns::query_points(ext, a[0], fast);
  if (!points) return nullptr;
  // An absent flag means selecting; a failing truth test returns its error.
  const int select = a[1] ? PyObject_IsTrue(a[1]) : 1;
  if (select < 0) return nullptr;
  const ext_ns::SegmentModel segments = ext_ns::read_segments(ext, self);
  // Not selecting pairs every vertex with every point. For example, k = 3 vertices and m = 2
  // points give 6 rows, where row 2 * i + j belongs to vertex i and point j.
  if (!select) return ext_ns::all_segment_rows(points.get(), segments).release();
  return ext_ns::nearest_vectors(ext, self, points.get(), fast, segments).release();
}

}  // namespace

int point_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  Ref extra;  // handed to the base, which accepts and ignores them
  if (!parse_tuple_args(
          Signature{"__init__", {"coordinates", "repulsion", "properties", "optional_dim"}, 1, 4, true},
          args, kwargs, a, &extra))
    return -1;
  Vertices vertices;
  // Bad coordinates fail before base_init runs. base_init then gets the (k, 2) rows and a + 1,
  // which holds the repulsion, properties and optional_dim slots.
  if (!convert(self, a[0], &vertices)) return -1;
  if (!ext_ns::base_init(ext, self, vertices.rows.get(), a + 1, extra.get())) return -1;
  return store(self, vertices) ? 0 : -1;
}

// The double cast through void (*)() stores a fastcall function in the PyCFunction slot; the flags
// make Python call it with the fastcall signature.
#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

// Exported for the Py_tp_methods slot in module.cpp; it ends with the null sentinel.
PyMethodDef point_methods[] = {
    VESK_METHOD("set_coordinates", set_coordinates,
                "set_coordinates($self, /, new_coords)\n--\n\nReplace the vertices, the box and the "
                "segment model; the repulsion stays."),
    VESK_METHOD("get_center_point", get_center_point,
                "get_center_point($self, /)\n--\n\nCentre of the box around all vertices."),
    VESK_METHOD("repulsion_vector", repulsion_vector,
                "repulsion_vector($self, /, x, min_dist_select=True, **kwargs)\n--\n\n"
                "Vectors from the vertices to the points. Selecting (the default): per\n"
                "point, from the nearest vertex under the inverse repulsion, (m, 2).\n"
                "Otherwise: per vertex and point, (k * m, 2), vertex-major."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

}  // namespace vesk::point
