// Initialiser, coordinates and repulsion vectors of the polygons. numpy and
// the kernel module are reached through the module's `np` and `kernels`
// globals unless they are still what the module found at start-up.
#include "vesk/field/geometry/polygon/polygon_internal.h"
#include "vesk/field/geometry/polygon/polygon_math.h"
#include "vesk/field/kernels/polygon_inside.h"

#include <cstdio>
#include <vector>

namespace vesk::polygon {
namespace {

namespace ext_ns = geometry::ext;
using np::arr;

// ------------------------------------------------------------ coordinates

// Rings as the caller gave them, converted, checked and closed, and the
// offsets that say which vertices make which ring and which rings which
// polygon.
struct Rings {
  // One converted, closed ring per entry, in the order the rings were met, outer ring first within
  // each polygon; derive copies their rows into one vertex array in this same order.
  std::vector<Ref> rings;
  // Starts at 0 and gains one entry per ring: the previous end plus that ring's closed vertex
  // count. Ring r then spans [ring_offsets[r], ring_offsets[r + 1]) and back() is the total vertex
  // count. Example: closed rings of 5 and 4 rows give {0, 5, 9}.
  std::vector<std::int64_t> ring_offsets{0};
  // Starts at 0 and gains one entry per polygon: the number of rings converted so far. Example: a
  // polygon of 2 rings, then one of 1 ring, gives {0, 2, 3}.
  std::vector<std::int64_t> polygon_offsets{0};
  Ref coordinates;  // what the object stores: the closed rings, nested as given
};

// One ring: finite rows of two with at least three distinct vertices,
// closed by repeating its first vertex when the caller did not.
Ref convert_ring(PyObject* given, const char* what) {
  Ref rows = ext_ns::vertex_rows(given, what);
  if (!rows) return rows;
  const npy_intp k = PyArray_DIM(arr(rows), 0);
  const double* d = np::f64_data(rows.get());
  // Checked before closing, so a ring that repeats one or two points is rejected however many rows
  // it has.
  if (!core::three_distinct(d, static_cast<std::size_t>(k))) {
    PyErr_Format(PyExc_ValueError, "%s has fewer than 3 distinct vertices", what);
    return Ref();
  }
  // An already closed ring is returned as converted, without a copy. Example: a square given as 5
  // rows whose last equals the first stays 5 rows; given as 4 rows, it becomes the 5-row array
  // built below.
  if (core::same_vertex(d, d + 2 * (k - 1))) return rows;
  // One row longer than the given ring, to hold the repeated first vertex.
  Ref closed = np::empty_f64({k + 1, 2});
  if (!closed) return closed;
  double* c = np::f64_data(closed.get());
  std::copy_n(d, 2 * k, c);
  c[2 * k] = d[0];
  c[2 * k + 1] = d[1];
  return closed;
}

// The items of a sequence as a new list; ValueError naming `what` when it
// is not one or is empty.
Ref items_of(PyObject* given, const char* what, const char* part) {
  // PySequence_List makes a new list. The SetItem calls in convert_polygon and convert therefore
  // replace items in that copy, never in the caller's sequence. None goes down the error path like
  // any other non-sequence.
  Ref items(given == Py_None ? nullptr : PySequence_List(given));
  if (!items) {
    // Only None or a TypeError (the value is not a sequence) is rewritten as the ValueError below.
    // Any other error raised while listing the items passes through unchanged.
    if (given == Py_None || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s must be a list of %ss, got %.200s", what, part,
                   Py_TYPE(given)->tp_name);
    }
    return Ref();
  }
  if (PyList_GET_SIZE(items.get()) == 0) {
    PyErr_Format(PyExc_ValueError, "%s hold no %s", what, part);
    return Ref();
  }
  return items;
}

// A polygon: its rings, the outer one first. `index` < 0 for a single
// polygon. Returns the list of its closed rings.
Ref convert_polygon(PyObject* given, Py_ssize_t index, Rings* out) {
  // snprintf truncates a label that does not fit, so the buffer cannot overflow.
  char what[96];
  if (index < 0) {
    std::snprintf(what, sizeof what, "coordinates");
  } else {
    std::snprintf(what, sizeof what, "polygon %zd", index);
  }
  Ref items = items_of(given, what, "ring");
  if (!items) return items;
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(items.get()); ++r) {
    if (index < 0) {
      std::snprintf(what, sizeof what, "ring %zd", r);
    } else {
      std::snprintf(what, sizeof what, "ring %zd of polygon %zd", r, index);
    }
    Ref ring = convert_ring(PyList_GET_ITEM(items.get(), r), what);
    if (!ring) return ring;
    // The offset grows by the closed row count, which may be one more than the caller gave.
    out->ring_offsets.push_back(out->ring_offsets.back() + PyArray_DIM(arr(ring), 0));
    out->rings.push_back(Ref::borrow(ring.get()));
    // Puts the closed array in place of the raw item, so the returned list nests the closed rings.
    // release() hands this reference over, and PyList_SetItem takes it.
    PyList_SetItem(items.get(), r, ring.release());  // steals; cannot fail for a valid index
  }
  // Added only after every ring of this polygon converted. On an earlier failure the partly filled
  // Rings is dropped by the caller.
  out->polygon_offsets.push_back(static_cast<std::int64_t>(out->rings.size()));
  return items;
}

// Selects the input shape: the multi type takes a list of polygons, and any other object takes one
// polygon as a list of rings.
bool is_multi(PyObject* self) { return PyObject_TypeCheck(self, ext.multi); }

bool convert(PyObject* self, PyObject* given, Rings* out) {
  if (!is_multi(self)) {
    // Index -1 makes the error labels read "coordinates" and "ring r" rather than naming a
    // polygon.
    out->coordinates = convert_polygon(given, -1, out);
    return static_cast<bool>(out->coordinates);
  }
  Ref polygons = items_of(given, "coordinates", "polygon");
  if (!polygons) return false;
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(polygons.get()); ++p) {
    Ref rings = convert_polygon(PyList_GET_ITEM(polygons.get(), p), p, out);
    // Returns without storing anything. The offsets already pushed into out are discarded with it
    // by the caller.
    if (!rings) return false;
    PyList_SetItem(polygons.get(), p, rings.release());
  }
  out->coordinates = std::move(polygons);
  return true;
}

// Copies the offsets into a new 1-D int64 array. If allocation fails, numpy's error stays set and
// the Ref is empty.
Ref offsets_array(const std::vector<std::int64_t>& offsets) {
  npy_intp n = static_cast<npy_intp>(offsets.size());
  Ref out(PyArray_SimpleNew(1, &n, NPY_INT64));
  if (out) std::copy(offsets.begin(), offsets.end(), static_cast<std::int64_t*>(PyArray_DATA(arr(out))));
  return out;
}

// Everything the object derives from its rings, made before any of it is
// stored: the vertices and offsets, the edges as a segment model, and the
// box of each polygon (one box for a PolygonRGJ).
struct Derived {
  Ref vertices, ring_offsets, polygon_offsets, bbox;
  ext_ns::SegmentArrays edges;
};

bool derive(PyObject* self, const Rings& rings, Derived* out) {
  // The total closed vertex count over all rings, since ring_offsets ends at it.
  const npy_intp count = rings.ring_offsets.back();
  out->vertices = np::empty_f64({count, 2});
  if (!out->vertices) return false;
  double* v = np::f64_data(out->vertices.get());
  // Each ring's values are written directly after the previous ring's, so ring_offsets index rows
  // of this array directly.
  for (const Ref& ring : rings.rings) v = std::copy_n(np::f64_data(ring.get()), np::size(ring.get()), v);
  out->ring_offsets = offsets_array(rings.ring_offsets);
  out->polygon_offsets = offsets_array(rings.polygon_offsets);
  const std::size_t ring_count = rings.rings.size();
  // A closed ring of k rows has k - 1 edges, one per pair of consecutive rows. Example: rings of 5
  // and 4 rows give 9 - 2 = 7 edges.
  if (!out->ring_offsets || !out->polygon_offsets ||
      !out->edges.make(count - static_cast<npy_intp>(ring_count)))
    return false;
  const double* vertices = np::f64_data(out->vertices.get());
  // Fills the p1, v and vdv arrays of the segment model, one row per edge, ring by ring.
  core::ring_edges(vertices, rings.ring_offsets.data(), ring_count, np::f64_data(out->edges.p1.get()),
                   np::f64_data(out->edges.v.get()), np::f64_data(out->edges.vdv.get()));
  std::vector<geometry::core::Box> boxes;
  if (is_multi(self)) {
    // Polygon p spans the vertices from the start of its first ring to the end of its last.
    // Example: polygon_offsets {0, 2, 3} and ring_offsets {0, 5, 9, 13} give rows [0, 9) for
    // polygon 0 and [9, 13) for polygon 1.
    for (std::size_t p = 0; p + 1 < rings.polygon_offsets.size(); ++p) {
      const std::int64_t first = rings.ring_offsets[rings.polygon_offsets[p]];
      const std::int64_t last = rings.ring_offsets[rings.polygon_offsets[p + 1]];
      boxes.push_back(geometry::core::bounding_box(vertices + 2 * first, static_cast<std::size_t>(last - first)));
    }
  } else {
    // A single polygon gets one box over every vertex of all its rings.
    boxes.push_back(geometry::core::bounding_box(vertices, static_cast<std::size_t>(count)));
  }
  out->bbox = ext_ns::box_rows(boxes.data(), boxes.size());
  return static_cast<bool>(out->bbox);
}

// Called only after convert and derive have both succeeded. Either of them failing therefore
// leaves every slot as it was.
void store(PyObject* self, const Rings& rings, const Derived& d) {
  ext_ns::write_slot(self, &ext_ns::base_of(self)->coordinates, rings.coordinates.get());
  ext_ns::write_slot(self, &ext_ns::base_of(self)->bbox, d.bbox.get());
  d.edges.store(ext, self);
  ext_ns::write_slot(self, ext_ns::own_slot(ext, self, kVertices), d.vertices.get());
  ext_ns::write_slot(self, ext_ns::own_slot(ext, self, kRingOffsets), d.ring_offsets.get());
  ext_ns::write_slot(self, ext_ns::own_slot(ext, self, kPolygonOffsets), d.polygon_offsets.get());
}

PyObject* set_coordinates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"set_coordinates", {"new_coords"}, 1}, args, nargs, kwnames, a))
    return nullptr;
  Rings rings;
  Derived derived;
  // Everything is built before store, so invalid new_coords raise and the old geometry stays in
  // place.
  if (!convert(self, a[0], &rings) || !derive(self, rings, &derived)) return nullptr;
  store(self, rings, derived);
  return new_none();
}

PyObject* get_center_point(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("get_center_point", nargs, kwnames)) return nullptr;
  // The box rows stored by the last initialisation or set_coordinates call.
  Ref bbox = ext_ns::read_slot(self, &ext_ns::base_of(self)->bbox);
  return ext_ns::box_centre(bbox.get());
}

// ------------------------------------------------------------ queries

bool is_offsets(PyObject* obj) {
  // Accepts only the layout the native kernel reads in place: aligned, C-contiguous, native-order
  // int64 in one dimension, with at least one entry.
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = arr(obj);
  return PyArray_TYPE(a) == NPY_INT64 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) >= 1;
}

const std::int64_t* offsets_data(PyObject* a) {
  return static_cast<const std::int64_t*>(PyArray_DATA(arr(a)));
}

// Per point, whether it lies inside the area (bool (m,)): natively on the
// fast path, else through kernels.points_in_polygons, which also reports
// rings and offsets that do not fit together.
Ref inside_mask(PyObject* self, PyObject* points, bool fast) {
  // The stored slots are re-read and re-checked here rather than trusted. Any array that fails the
  // checks sends the query to the kernels module, which reports the mismatch.
  Ref vertices = ext_ns::read_slot(self, ext_ns::own_slot(ext, self, kVertices));
  Ref rings = ext_ns::read_slot(self, ext_ns::own_slot(ext, self, kRingOffsets));
  Ref polygons = ext_ns::read_slot(self, ext_ns::own_slot(ext, self, kPolygonOffsets));
  const npy_intp m = PyArray_DIM(arr(points), 0);
  // Ring offsets must end at the vertex count and polygon offsets at the ring count (entries - 1).
  // When any check fails, the call falls back to the module function.
  if (fast && ext_ns::is_f64_rows(vertices.get(), 2) && is_offsets(rings.get()) &&
      is_offsets(polygons.get()) &&
      kernels::offsets_valid(offsets_data(rings.get()), static_cast<std::size_t>(PyArray_DIM(arr(rings), 0)),
                             PyArray_DIM(arr(vertices), 0)) &&
      kernels::offsets_valid(offsets_data(polygons.get()),
                             static_cast<std::size_t>(PyArray_DIM(arr(polygons), 0)),
                             PyArray_DIM(arr(rings), 0) - 1)) {
    npy_intp dims[1] = {m};
    Ref out(PyArray_SimpleNew(1, dims, NPY_BOOL));
    if (!out) return out;
    const double* xd = np::f64_data(points);
    const double* vd = np::f64_data(vertices.get());
    const std::int64_t* rd = offsets_data(rings.get());
    const std::int64_t* pd = offsets_data(polygons.get());
    // entries - 1 polygons; offsets_valid above guarantees at least one entry.
    const auto count = static_cast<std::size_t>(PyArray_DIM(arr(polygons), 0) - 1);
    auto* od = static_cast<unsigned char*>(PyArray_DATA(arr(out)));
    // The GIL is released while the kernel reads the buffers. The Refs in this frame keep all the
    // arrays alive.
    Py_BEGIN_ALLOW_THREADS
    kernels::points_in_polygons(xd, static_cast<std::size_t>(m), vd, rd, pd, count, od);
    Py_END_ALLOW_THREADS
    return out;
  }
  Ref result = ext_ns::call_kernel(ext, "points_in_polygons",
                                   {points, vertices.get(), rings.get(), polygons.get()});
  if (!result) return result;
  // The result is indexed per point by the callers, so it is converted to a contiguous bool array
  // and its length is checked against m.
  Ref mask(PyArray_FROMANY(result.get(), NPY_BOOL, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!mask) return mask;
  if (PyArray_DIM(arr(mask), 0) != m) {
    PyErr_Format(PyExc_ValueError, "points_in_polygons returned %zd answers for %zd points",
                 static_cast<Py_ssize_t>(PyArray_DIM(arr(mask), 0)), static_cast<Py_ssize_t>(m));
    return Ref();
  }
  return mask;
}

// Selecting mode: zero for the points inside; for the others, the vector
// from the nearest point of the boundary under the metric, asked for those
// points alone.
Ref nearest_vectors(PyObject* self, PyObject* points, bool fast, const unsigned char* inside) {
  const npy_intp m = PyArray_DIM(arr(points), 0);
  npy_intp outside = 0;
  // Counts the points whose mask entry is 0.
  for (npy_intp j = 0; j < m; ++j) outside += inside[j] == 0;
  const ext_ns::SegmentModel edges = ext_ns::read_segments(ext, self);
  // When every point is outside, the whole array is queried directly, with no gather or scatter.
  if (outside == m) return ext_ns::nearest_vectors(ext, self, points, fast, edges);
  Ref out = np::zeros_f64({m, 2});
  // When every point is inside, the zero array is the answer and no nearest-point query runs.
  if (!out || outside == 0) return out;
  // The outside points are packed in their original order.
  Ref far = np::empty_f64({outside, 2});
  if (!far) return far;
  const double* x = np::f64_data(points);
  double* f = np::f64_data(far.get());
  for (npy_intp j = 0; j < m; ++j)
    if (!inside[j]) {
      *f++ = x[2 * j];
      *f++ = x[2 * j + 1];
    }
  Ref found = ext_ns::nearest_vectors(ext, self, far.get(), fast, edges);
  if (!found) return found;
  Ref d = np::as_f64(found.get());
  if (!d) return d;
  // Checks for exactly two values per packed point before the scatter below reads them.
  if (np::size(d.get()) != 2 * outside) {
    ext_ns::rows_error(d.get(), "segment_repulsion_vectors() result");
    return Ref();
  }
  const double* s = np::f64_data(d.get());
  double* o = np::f64_data(out.get());
  // Scatters in the order of the gather. Example: the mask [1, 0, 1, 0] packs points 1 and 3, and
  // their answers land in rows 1 and 3; rows 0 and 2 stay zero.
  for (npy_intp j = 0; j < m; ++j)
    if (!inside[j]) {
      o[2 * j] = *s++;
      o[2 * j + 1] = *s++;
    }
  return out;
}

PyObject* repulsion_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[2];
  Ref extra;  // accepted and ignored
  if (!parse_args(Signature{"repulsion_vector", {"x", "min_dist_select"}, 1, 2, true}, args, nargs,
                  kwnames, a, &extra))
    return nullptr;
  // Decided once, so the inside test and the vector query take the same path.
  const bool fast = ext_ns::fast_path_open(ext);
  Ref points = ext_ns::query_points(ext, a[0], fast);
  if (!points) return nullptr;
  // Defaults to selecting. PyObject_IsTrue returns -1 when the truth test raises.
  const int select = a[1] ? PyObject_IsTrue(a[1]) : 1;
  if (select < 0) return nullptr;
  Ref inside = inside_mask(self, points.get(), fast);
  if (!inside) return nullptr;
  const auto* in = static_cast<const unsigned char*>(PyArray_DATA(arr(inside)));
  if (select) return nearest_vectors(self, points.get(), fast, in).release();
  Ref rows = ext_ns::all_segment_rows(points.get(), ext_ns::read_segments(ext, self));
  if (!rows) return nullptr;
  const auto m = static_cast<std::size_t>(PyArray_DIM(arr(points), 0));
  // The m > 0 guard avoids dividing by zero. rows / m is the edge count. Example: 7 edges and 3
  // points give 21 rows, 3 per edge.
  if (m > 0)
    core::zero_inside(in, m, static_cast<std::size_t>(PyArray_DIM(arr(rows), 0)) / m,
                      np::f64_data(rows.get()));
  return rows.release();
}

}  // namespace

// Returns 0 on success or -1 with an exception set, as tp_init requires.
int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  Ref extra;  // handed to the base, which accepts and ignores them
  if (!parse_tuple_args(
          Signature{"__init__", {"coordinates", "repulsion", "properties", "optional_dim"}, 1, 4, true},
          args, kwargs, a, &extra))
    return -1;
  Rings rings;
  Derived derived;
  // Conversion and derivation run before the base is initialised, so invalid coordinates fail
  // before any state is set.
  if (!convert(self, a[0], &rings) || !derive(self, rings, &derived)) return -1;
  // The base receives the vertices, the remaining arguments (repulsion, properties, optional_dim)
  // and any extra keywords. The geometry is stored only after the base initialisation succeeds.
  if (!ext_ns::base_init(ext, self, derived.vertices.get(), a + 1, extra.get())) return -1;
  store(self, rings, derived);
  return 0;
}


// Wraps each function in guarded<> and registers it with the fastcall-with-keywords calling
// convention.
#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

// The table ends with the null sentinel entry that Python requires.
PyMethodDef polygon_methods[] = {
    VESK_METHOD("set_coordinates", set_coordinates,
                "set_coordinates($self, /, new_coords)\n--\n\nReplace the rings, the boxes, the vertices and "
                "the edges; the repulsion stays."),
    VESK_METHOD("get_center_point", get_center_point,
                "get_center_point($self, /)\n--\n\nCentre of the box around all vertices."),
    VESK_METHOD("repulsion_vector", repulsion_vector,
                "repulsion_vector($self, /, x, min_dist_select=True, **kwargs)\n--\n\n"
                "Vectors from the area to the points: zero for a point inside (even-odd\n"
                "over the rings, so a point in a hole is outside). Selecting (the\n"
                "default): per point, from the nearest point of the boundary under the\n"
                "inverse repulsion, (m, 2). Otherwise: per edge and point, from the\n"
                "edge's Euclidean nearest point, (n * m, 2), edge-major, with the rows\n"
                "of the points inside zero."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

}  // namespace vesk::polygon
