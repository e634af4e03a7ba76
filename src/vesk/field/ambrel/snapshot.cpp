// Reading a query's snapshot from the field's Python objects, and running
// its native groups on the package's threads.
#include "vesk/field/ambrel/snapshot.h"

#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"
#include "vesk/field/geometry/base/rgj_layout.h"
#include "vesk/field/quadtree/quadtree_api.h"
#include "vesk/field/quadtree/types.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace vesk::ambrel::snapshot {

namespace {

// ------------------------------------------------------------ the classes

// The package's classes whose selecting repulsion_vector is the segment
// kernel over the segments they hold, found on first use: per module, its
// classes, the repulsion_vector each defines, and the objects the module's
// own fast path checks (its `np` and `kernels` globals and the kernel).
struct SegmentModule {
  const char* name;
  const char* classes[2];
  Kind kind;
  bool line_model;  // line strings: lines_n, lone vertices, vertices without segments
  bool tried = false;
  PyTypeObject* types[2] = {nullptr, nullptr};
  PyObject* methods[2] = {nullptr, nullptr};
  PyObject* globals = nullptr;
  PyObject* numpy = nullptr;
  PyObject* kernels = nullptr;
};

SegmentModule segment_modules[] = {
    {"vesk.field.geometry.linestring", {"LineStringRGJ", "MultiLineStringRGJ"}, Kind::segments, true},
    {"vesk.field.geometry.point", {"PointRGJ", "MultiPointRGJ"}, Kind::segments, false},
    {"vesk.field.geometry.polygon", {"PolygonRGJ", "MultiPolygonRGJ"}, Kind::polygons, false},
};
constexpr size_t kSegmentModules = std::size(segment_modules);

// Kept for the life of the process, as the modules are. A module that
// cannot be read is left to the per-RGJ calls.
bool load_once(SegmentModule& k) {
  if (k.tried) return k.globals != nullptr;
  k.tried = true;
  Ref module, numpy, kernels;
  PyObject* name = nullptr;
  if (!(module = Ref(PyImport_ImportModule(k.name))) || !(numpy = Ref(PyImport_ImportModule("numpy"))) ||
      !(kernels = Ref(PyImport_ImportModule("vesk.field.kernels"))) ||
      (name = interned("repulsion_vector")) == nullptr) {
    PyErr_Clear();
    return false;
  }
  for (int c = 0; c < 2; ++c) {
    Ref type = getattr(module.get(), k.classes[c]);
    if (!type || !PyType_Check(type.get())) {
      PyErr_Clear();
      return false;
    }
    PyObject* method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.get()), name);
    if (method == nullptr) return false;
    k.methods[c] = Py_NewRef(method);
    k.types[c] = reinterpret_cast<PyTypeObject*>(type.release());
  }
  k.numpy = numpy.release();
  k.kernels = kernels.release();
  k.globals = Py_NewRef(PyModule_GetDict(module.get()));
  return true;
}

// Threads may meet here when the interpreter lock is off; waiting detaches.
bool load(SegmentModule& k) {
  static PyMutex loading;
  PyMutex_Lock(&loading);
  const bool loaded = load_once(k);
  PyMutex_Unlock(&loading);
  return loaded;
}

bool global_is(PyObject* globals, const char* name, PyObject* expected) {
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(globals, name, &found) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(found);  // only the identity is compared
  return found == expected;
}

// A module's classes answer through the kernel's core only while the module
// still uses numpy and the kernel module it imported, and that module's
// function is its own.
bool answers_natively(const SegmentModule& k) {
  if (!global_is(k.globals, "np", k.numpy) || !global_is(k.globals, "kernels", k.kernels)) return false;
  for (const char* name : {"segment_repulsion_vectors", "points_in_polygons"}) {
    if (k.kind != Kind::polygons && name[0] == 'p') continue;
    PyObject* fn = nullptr;
    if (PyObject_GetOptionalAttrString(k.kernels, name, &fn) < 0) {
      PyErr_Clear();
      return false;
    }
    const bool own = fn != nullptr && PyCFunction_Check(fn) && PyCFunction_GET_SELF(fn) == k.kernels;
    Py_XDECREF(fn);
    if (!own) return false;
  }
  return true;
}

// ------------------------------------------------------------ RGJ geometry

// Top-left 2 x 2 block of a matrix-like of at least 2 x 2, converted as the
// geometry base converts it; false (no error) for anything else.
bool read_block(PyObject* obj, Mat2& out, bool square) {
  if (obj == nullptr || obj == Py_None) return false;
  Ref a = np::as_f64(obj);
  if (!a) {
    PyErr_Clear();
    return false;
  }
  PyArrayObject* m = np::arr(a);
  if (PyArray_NDIM(m) != 2 || PyArray_DIM(m, 0) < 2 || PyArray_DIM(m, 1) < 2) return false;
  if (square && PyArray_DIM(m, 0) != PyArray_DIM(m, 1)) return false;
  const double* d = np::f64_data(a.get());
  const npy_intp cols = PyArray_DIM(m, 1);
  out = Mat2{d[0], d[1], d[cols], d[cols + 1]};
  return true;
}

bool segment_array(PyObject* obj, int nd, npy_intp rows) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == nd && (nd == 1 || PyArray_DIM(a, 1) == 2) &&
         (rows < 0 || PyArray_DIM(a, 0) == rows);
}

// Appends the vertices of an array of rows as zero-length segments; false
// (no error) when they are not rows of two numbers.
bool append_vertices(PyObject* rows, RgjGeometry& g) {
  Ref a = np::as_f64(rows);
  if (!a) {
    PyErr_Clear();
    return false;
  }
  const npy_intp count = np::size(a.get());
  if (count % 2 != 0) return false;
  const double* d = np::f64_data(a.get());
  g.p1.insert(g.p1.end(), d, d + count);
  g.v.insert(g.v.end(), static_cast<size_t>(count), 0.0);
  return true;
}

// The segments of an RGJ that holds nothing else: _p1, _v and _v_dot_v as
// its repulsion_vector hands them to the kernel.
bool read_plain_segments(PyObject* rgj, RgjGeometry& g) {
  Ref p1(PyObject_GetAttrString(rgj, "_p1"));
  if (!p1) return false;
  Ref v(PyObject_GetAttrString(rgj, "_v"));
  if (!v) return false;
  Ref vdv(PyObject_GetAttrString(rgj, "_v_dot_v"));
  if (!vdv || !segment_array(p1.get(), 2, -1)) return false;
  const npy_intp n = PyArray_DIM(np::arr(p1), 0);
  if (!segment_array(v.get(), 2, n) || !segment_array(vdv.get(), 1, n)) return false;
  g.p1.assign(np::f64_data(p1.get()), np::f64_data(p1.get()) + 2 * n);
  g.v.assign(np::f64_data(v.get()), np::f64_data(v.get()) + 2 * n);
  g.vdv.assign(np::f64_data(vdv.get()), np::f64_data(vdv.get()) + n);
  g.plain_rows = true;
  return true;
}

// The segments of a line string as its selecting repulsion_vector measures
// them. False (no error) when its data does not fit that model.
bool read_segments(PyObject* rgj, PyObject* coordinates, RgjGeometry& g) {
  Ref lines(PyObject_GetAttrString(rgj, "lines_n"));
  if (!lines) return false;
  const Py_ssize_t lines_n = PyLong_AsSsize_t(lines.get());
  if (lines_n == -1 && PyErr_Occurred()) return false;
  if (lines_n < 1) {
    // No segment: the vertices, as segments of no length.
    if (PyArray_Check(coordinates)) {
      if (!append_vertices(coordinates, g)) return false;
    } else {
      if (!PyList_CheckExact(coordinates)) return false;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coordinates); ++i) {
        Ref part(PyList_GetItemRef(coordinates, i));
        if (!part || !append_vertices(part.get(), g)) return false;
      }
    }
    return !g.p1.empty();
  }
  if (!read_plain_segments(rgj, g)) return false;
  // A polyline of one vertex beside others counts as a zero-length segment
  // after the real ones.
  if (PyList_Check(coordinates)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coordinates); ++i) {
      Ref part(PyList_GetItemRef(coordinates, i));
      if (!part) return false;
      if (!PyArray_Check(part.get()) || np::size(part.get()) != 2) continue;
      if (!append_vertices(part.get(), g)) return false;
    }
  }
  return g.p1.size() >= 2;
}

// Offsets as the polygons hold them: int64, starting at 0, never
// decreasing, ending at `end`.
bool read_offsets(PyObject* obj, std::int64_t end, std::vector<std::int64_t>& out) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  if (PyArray_TYPE(a) != NPY_INT64 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
      !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) < 1)
    return false;
  const auto* d = static_cast<const std::int64_t*>(PyArray_DATA(a));
  const auto n = static_cast<size_t>(PyArray_DIM(a, 0));
  if (!kernels::offsets_valid(d, n, end)) return false;
  out.assign(d, d + n);
  return true;
}

// A polygon's rings for the inside test, as its repulsion_vector reads them.
bool read_rings(PyObject* rgj, RgjGeometry& g) {
  Ref vertices(PyObject_GetAttrString(rgj, "_vertices"));
  if (!vertices) return false;
  Ref rings(PyObject_GetAttrString(rgj, "_ring_offsets"));
  if (!rings) return false;
  Ref polygons(PyObject_GetAttrString(rgj, "_polygon_offsets"));
  if (!polygons || !segment_array(vertices.get(), 2, -1)) return false;
  const npy_intp k = PyArray_DIM(np::arr(vertices), 0);
  if (!read_offsets(rings.get(), k, g.ring_offsets) ||
      !read_offsets(polygons.get(), static_cast<std::int64_t>(g.ring_offsets.size()) - 1, g.polygon_offsets))
    return false;
  g.vertices.assign(np::f64_data(vertices.get()), np::f64_data(vertices.get()) + 2 * k);
  return true;
}

// The geometry of one RGJ. Native only for the package's own classes with
// every method the queries reach still their own, in a module whose fast
// path is open; anything else keeps Kind::python. False with an exception
// set.
bool read_rgj(PyObject* rgj, const bool open[kSegmentModules], RgjGeometry& g) {
  g = RgjGeometry{};
  PyTypeObject* type = Py_TYPE(rgj);
  const SegmentModule* module = nullptr;
  PyObject* own_method = nullptr;
  for (size_t m = 0; m < kSegmentModules && module == nullptr; ++m) {
    if (!open[m]) continue;
    for (int c = 0; c < 2; ++c) {
      if (segment_modules[m].types[c] == type) {
        module = &segment_modules[m];
        own_method = module->methods[c];
      }
    }
  }
  if (module == nullptr || type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ||
      _PyType_Lookup(type, interned("repulsion_vector")) != own_method)
    return true;
  const geometry::RGJCApi* api = rgj_capi();
  if (api == nullptr) return true;
  for (int method : {geometry::kRGJEval, geometry::kRGJSquaredDist, geometry::kRGJGradient,
                     geometry::kRGJGetDistMatrix, geometry::kRGJContactPoint}) {
    const int own = api->is_own(rgj, method);
    if (own < 0) return false;
    if (own == 0) return true;
  }
  Ref inverse, repulsion, eye, grad, coordinates;
  auto* base = reinterpret_cast<geometry::RGJGeometryObject*>(rgj);
  Py_BEGIN_CRITICAL_SECTION(rgj);
  inverse = Ref::borrow(base->inv_repulsion);
  repulsion = Ref::borrow(base->repulsion);
  eye = Ref::borrow(base->eye_repulsion);
  grad = Ref::borrow(base->grad_matrix);
  coordinates = Ref::borrow(base->coordinates);
  Py_END_CRITICAL_SECTION();
  Mat2 select;
  if (!read_block(inverse.get(), select, true) || !coordinates) return true;
  const bool read = module->line_model             ? read_segments(rgj, coordinates.get(), g)
                    : module->kind == Kind::polygons ? read_plain_segments(rgj, g) && read_rings(rgj, g)
                                                     : read_plain_segments(rgj, g);
  if (!read) {
    PyErr_Clear();
    g = RgjGeometry{};
    return true;
  }
  g.select = kernels::Metric2{select.xx, select.xy, select.yx, select.yy};
  g.risk = select;
  g.has_grad = read_block(grad.get(), g.grad, false);
  g.has_dist[kEye] = read_block(eye.get(), g.dist[kEye], false);
  g.has_dist[kRepulsion] = read_block(repulsion.get(), g.dist[kRepulsion], false);
  g.has_dist[kInverse] = true;
  g.dist[kInverse] = select;  // the bounds of the fused pass rely on risk and this being select
  g.kind = module->kind;
  prepare_lanes(g);
  return true;
}

// ------------------------------------------------------------ the tree

constexpr size_t kDepthGuard = 1024;
constexpr size_t kNodeGuard = size_t{1} << 24;

// A node's list as the node holds it: its native indexes, or a list of ints
// or an integer array put there through the attribute. False (no error) for
// anything else.
bool read_node_list(PyObject* node, std::vector<std::int64_t>& out) {
  quadtree::NodeObject* n = quadtree::as_node(node);
  Ref held;
  bool native = false;
  Py_BEGIN_CRITICAL_SECTION(node);
  if (n->rgj_idx == nullptr) {
    native = true;
    out.insert(out.end(), n->idx, n->idx + n->idx_n);
  } else {
    held = Ref::borrow(n->rgj_idx);
  }
  Py_END_CRITICAL_SECTION();
  if (native) return true;
  std::vector<Py_ssize_t> values;
  if (read_int_array(held.get(), values)) {
    out.insert(out.end(), values.begin(), values.end());
    return true;
  }
  if (!PyList_CheckExact(held.get())) return false;
  bool ok = true;
  Py_BEGIN_CRITICAL_SECTION(held.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()) && ok; ++i) {
    PyObject* item = PyList_GET_ITEM(held.get(), i);
    if (!PyLong_CheckExact(item)) {
      ok = false;
      break;
    }
    const long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      ok = false;
      break;
    }
    out.push_back(v);
  }
  Py_END_CRITICAL_SECTION();
  return ok;
}

// The child in slot q as the tree's walk reads it; nullptr for None.
// *other is set for anything that is not exactly a QuadNode.
Ref child_at(quadtree::NodeObject* n, int q, PyTypeObject* node_type, bool* other) {
  Ref child;
  Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(n));
  if (n->children == nullptr) {
    child = Ref::borrow(n->kids[q]);
  } else if (PyList_Check(n->children) && q < PyList_GET_SIZE(n->children)) {
    child = Ref(PyList_GetItemRef(n->children, q));
  }
  Py_END_CRITICAL_SECTION();
  if (child.get() == Py_None) child = Ref();
  *other = child && Py_TYPE(child.get()) != node_type;
  return child;
}

// 1 when the tree is read into flat; 0 when a node is not exactly a
// QuadNode, holds a list the snapshot does not read, or the tree loops.
int flatten(PyObject* tree, PyTypeObject* node_type, FlatTree& flat, std::vector<Ref>& keep) {
  Ref root;
  Py_BEGIN_CRITICAL_SECTION(tree);
  root = Ref::borrow(quadtree::as_tree(tree)->root);
  Py_END_CRITICAL_SECTION();
  if (!root || Py_TYPE(root.get()) != node_type) return 0;
  struct Pending {
    PyObject* node;
    std::int32_t index;
    size_t depth;
  };
  keep.push_back(std::move(root));
  std::vector<Pending> stack{{keep.back().get(), 0, 0}};
  auto add_node = [&](PyObject* node) {
    quadtree::NodeObject* n = quadtree::as_node(node);
    double cx, cy, side;
    bool leaf;
    Py_BEGIN_CRITICAL_SECTION(node);
    cx = n->cx;
    cy = n->cy;
    side = n->size;
    leaf = n->leaf;
    Py_END_CRITICAL_SECTION();
    flat.cx.push_back(cx);
    flat.cy.push_back(cy);
    flat.side.push_back(side);
    flat.leaf.push_back(leaf ? 1 : 0);
    flat.kids.insert(flat.kids.end(), 4, -1);
  };
  add_node(stack.back().node);
  flat.list_start.push_back(0);
  std::vector<std::vector<std::int64_t>> lists(1);
  while (!stack.empty()) {
    Pending at = stack.back();
    stack.pop_back();
    if (!read_node_list(at.node, lists[at.index])) return 0;
    if (flat.leaf[at.index]) continue;
    if (at.depth + 1 >= kDepthGuard) return 0;
    for (int q = 0; q < 4; ++q) {
      bool other = false;
      Ref child = child_at(quadtree::as_node(at.node), q, node_type, &other);
      if (other) return 0;
      if (!child) continue;
      if (flat.size() >= kNodeGuard) return 0;
      const auto index = static_cast<std::int32_t>(flat.size());
      flat.kids[4 * static_cast<size_t>(at.index) + q] = index;
      add_node(child.get());
      lists.emplace_back();
      stack.push_back({child.get(), index, at.depth + 1});
      keep.push_back(std::move(child));
    }
  }
  flat.list_start.assign(1, 0);
  for (const auto& l : lists) {
    flat.list.insert(flat.list.end(), l.begin(), l.end());
    flat.list_start.push_back(static_cast<std::int64_t>(flat.list.size()));
  }
  return 1;
}

// ------------------------------------------------------------ threads

std::atomic<int> configured_threads{0};

int default_threads() {
  if (const char* env = std::getenv("VESK_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 1 && v <= 4096) return static_cast<int>(v);
  }
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 1 ? static_cast<int>(hw) : 1;
}

// Points per unit of work, and the least work (point-segment pairs) worth a
// second thread.
constexpr size_t kChunk = 256;
constexpr double kPairsPerThread = 2.0e6;

// Calls work(i) for i in [0, count) on up to `threads` threads (this one
// included). False when a thread ran out of memory.
template <typename Work>
bool run_items(size_t count, int threads, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto loop = [&] {
    try {
      ChunkScratch scratch;
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i, scratch);
    } catch (const std::bad_alloc&) {
      failed = true;
      next = count;
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(loop);
    } catch (const std::exception&) {
      break;  // the threads there are share the work
    }
  }
  loop();
  for (std::thread& h : helpers) h.join();
  return !failed;
}

}  // namespace

int thread_count() {
  int n = configured_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = default_threads();
    int expected = 0;
    if (!configured_threads.compare_exchange_strong(expected, n)) n = expected;
  }
  return n;
}

// ------------------------------------------------------------ planning

namespace {

// Reads the slots of the RGJs at `indexes` (already in range) into the plan.
class SlotReader {
 public:
  SlotReader(PyObject* rgjs, Py_ssize_t total, Plan& plan)
      : rgjs_(rgjs), total_(total), plan_(plan), slot_of_(static_cast<size_t>(total), -1) {
    for (size_t m = 0; m < kSegmentModules; ++m)
      open_[m] = load(segment_modules[m]) && answers_natively(segment_modules[m]);
  }

  // The slot of rgjs[index] for a Python index (negative from the end);
  // -1 with IndexError set when out of range.
  std::int32_t slot(std::int64_t index, std::int64_t* normal) {
    if (index < 0) index += total_;
    if (index < 0 || index >= total_) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return -1;
    }
    *normal = index;
    std::int32_t& s = slot_of_[static_cast<size_t>(index)];
    if (s >= 0) return s;
    Ref rgj(PyList_GetItemRef(rgjs_, static_cast<Py_ssize_t>(index)));
    if (!rgj) return -1;
    RgjGeometry g;
    if (!read_rgj(rgj.get(), open_, g)) return -1;
    s = static_cast<std::int32_t>(plan_.rgjs.size());
    plan_.rgjs.push_back(std::move(g));
    plan_.rgj_objects.push_back(std::move(rgj));
    return s;
  }

  bool fill(Group& g, const std::int64_t* indexes, size_t count, bool key_is_position) {
    g.slots.reserve(g.slots.size() + count);
    g.keys.reserve(g.keys.size() + count);
    for (size_t c = 0; c < count; ++c) {
      std::int64_t normal = 0;
      const std::int32_t s = slot(indexes[c], &normal);
      if (s < 0) return false;
      g.slots.push_back(s);
      g.keys.push_back(key_is_position ? static_cast<std::int64_t>(c) : normal);
      if (indexes[c] < 0) g.wrapped = true;
      if (plan_.rgjs[s].kind == Kind::python) g.native = false;
    }
    return true;
  }

 private:
  PyObject* rgjs_;
  Py_ssize_t total_;
  Plan& plan_;
  std::vector<std::int32_t> slot_of_;
  bool open_[kSegmentModules] = {};
};

bool take_points(PyObject* points, Plan& plan) {
  if (!PyArray_Check(points) || PyArray_NDIM(np::arr(points)) != 2 || PyArray_DIM(np::arr(points), 1) != 2)
    return false;
  plan.points_array = np::as_f64(points);
  if (!plan.points_array) return false;
  plan.points = np::f64_data(plan.points_array.get());
  plan.n = PyArray_DIM(np::arr(plan.points_array), 0);
  return true;
}

}  // namespace

Ref Plan::gather(const Group& g) const {
  const npy_intp k = static_cast<npy_intp>(g.rows.size());
  Ref out = np::empty_f64({k, 2});
  if (!out) return out;
  double* d = np::f64_data(out.get());
  for (npy_intp i = 0; i < k; ++i) {
    d[2 * i] = points[2 * g.rows[i]];
    d[2 * i + 1] = points[2 * g.rows[i] + 1];
  }
  return out;
}

namespace {

int plan_through(PyObject* self, PyObject* tree, PyObject* points, PyObject* max_depth, Plan& plan) {
  Ref method(PyObject_GetAttr(self, module_state().group_points));
  if (!method) return -1;
  if (!is_own_method(method.get(), self, guarded<group_points_method>)) return 0;
  Py_ssize_t depth = -1;
  PyTypeObject* node_type = nullptr;
  const int usable = native_tree_usable(tree, max_depth, &depth, &node_type);
  if (usable <= 0) return usable;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  if (!PyList_CheckExact(rgjs.get())) return 0;
  if (!take_points(points, plan)) {
    if (PyErr_Occurred()) return -1;
    return 0;
  }
  SlotReader reader(rgjs.get(), PyList_GET_SIZE(rgjs.get()), plan);
  // Fewer points than leaves: each point's node straight from the tree is
  // cheaper than reading the whole tree.
  Ref leaves;
  Py_BEGIN_CRITICAL_SECTION(tree);
  leaves = Ref::borrow(quadtree::as_tree(tree)->leaves);
  Py_END_CRITICAL_SECTION();
  if (leaves && PySet_Check(leaves.get()) && plan.n < PySet_GET_SIZE(leaves.get())) {
    std::vector<Ref> quads;
    std::vector<std::vector<npy_intp>> rows;
    if (!group_points_native(self, points, max_depth, quads, rows)) return -1;
    std::vector<std::int64_t> listed;
    for (size_t q = 0; q < quads.size(); ++q) {
      if (Py_TYPE(quads[q].get()) != node_type) return 0;
      listed.clear();
      if (!read_node_list(quads[q].get(), listed)) return 0;
      if (listed.empty()) continue;
      Group group;
      group.rows.assign(rows[q].begin(), rows[q].end());
      if (!reader.fill(group, listed.data(), listed.size(), false)) return -1;
      plan.groups.push_back(std::move(group));
    }
    return 1;
  }
  FlatTree flat;
  std::vector<Ref> nodes;
  const int flattened = flatten(tree, node_type, flat, nodes);
  if (flattened <= 0) return flattened;

  // Serving node of each point, on the threads.
  const size_t n = static_cast<size_t>(plan.n);
  std::vector<std::int32_t> serving(n);
  const size_t chunks = (n + 4095) / 4096;
  bool ok;
  Py_BEGIN_ALLOW_THREADS
  // A walk costs little: a thread is worth it for many points only.
  const int walkers = static_cast<int>(std::min<size_t>({static_cast<size_t>(thread_count()), chunks, 1 + n / 65536}));
  ok = run_items(chunks, walkers, [&](size_t c, ChunkScratch&) {
    std::vector<std::int32_t> path;
    for (size_t i = c * 4096; i < std::min(n, (c + 1) * 4096); ++i)
      serving[i] = flat.serving(plan.points[2 * i], plan.points[2 * i + 1], depth, path);
  });
  Py_END_ALLOW_THREADS
  if (!ok) {
    PyErr_NoMemory();
    return -1;
  }
  // Groups in order of first appearance, as the grouping gives them.
  std::vector<std::int32_t> group_of(flat.size(), -1);
  std::vector<std::int32_t> group_node;
  std::vector<size_t> group_size;
  for (size_t i = 0; i < n; ++i) {
    std::int32_t& g = group_of[static_cast<size_t>(serving[i])];
    if (g < 0) {
      g = static_cast<std::int32_t>(group_node.size());
      group_node.push_back(serving[i]);
      group_size.push_back(0);
    }
    ++group_size[static_cast<size_t>(g)];
  }
  plan.groups.resize(group_node.size());
  for (size_t g = 0; g < group_node.size(); ++g) plan.groups[g].rows.reserve(group_size[g]);
  for (size_t i = 0; i < n; ++i)
    plan.groups[static_cast<size_t>(group_of[static_cast<size_t>(serving[i])])].rows.push_back(
        static_cast<std::int64_t>(i));
  std::vector<Group> kept;
  kept.reserve(plan.groups.size());
  for (size_t g = 0; g < plan.groups.size(); ++g) {
    const size_t node = static_cast<size_t>(group_node[g]);
    const std::int64_t count = flat.listed(node);
    if (count == 0) continue;
    Group& group = plan.groups[g];
    if (!reader.fill(group, flat.list.data() + flat.list_start[node], static_cast<size_t>(count), false))
      return -1;
    kept.push_back(std::move(group));
  }
  plan.groups = std::move(kept);
  return 1;
}

int plan_over(PyObject* self, PyObject* points, PyObject* filted_idx, Plan& plan) {
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  if (!PyList_CheckExact(rgjs.get())) return 0;
  const Py_ssize_t total = PyList_GET_SIZE(rgjs.get());
  std::vector<std::int64_t> indexes;
  if (filted_idx == Py_None) {
    for (Py_ssize_t i = 0; i < total; ++i) indexes.push_back(i);
  } else {
    std::vector<Py_ssize_t> given;
    if (read_int_array(filted_idx, given)) {
      indexes.assign(given.begin(), given.end());
    } else if (PyList_CheckExact(filted_idx)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filted_idx); ++i) {
        PyObject* item = PyList_GET_ITEM(filted_idx, i);
        if (!PyLong_CheckExact(item)) return 0;
        const long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred()) {
          PyErr_Clear();
          return 0;
        }
        indexes.push_back(v);
      }
    } else {
      return 0;
    }
  }
  if (indexes.empty()) return 0;
  if (!take_points(points, plan)) {
    if (PyErr_Occurred()) return -1;
    return 0;
  }
  Group group;
  group.rows.resize(static_cast<size_t>(plan.n));
  for (npy_intp i = 0; i < plan.n; ++i) group.rows[static_cast<size_t>(i)] = i;
  SlotReader reader(rgjs.get(), total, plan);
  if (!reader.fill(group, indexes.data(), indexes.size(), true)) return -1;
  plan.groups.push_back(std::move(group));
  return 1;
}

}  // namespace

int plan_query(PyObject* self, PyObject* points, PyObject* filted_idx, PyObject* max_depth, Plan& plan) {
  FieldLock lock(self);
  plan.field = self;
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  plan.through_tree = tree.get() != Py_None && filted_idx == Py_None;
  return plan.through_tree ? plan_through(self, tree.get(), points, max_depth, plan)
                           : plan_over(self, points, filted_idx, plan);
}

int plan_plain(PyObject* self, PyObject* points, PyObject* filted_idx, Plan& plan) {
  FieldLock lock(self);
  plan.field = self;
  return plan_over(self, points, filted_idx, plan);
}

int plan_per(PyObject* self, PyObject* points, const std::vector<Py_ssize_t>& idxs, Plan& plan) {
  FieldLock lock(self);
  plan.field = self;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  if (!PyList_CheckExact(rgjs.get())) return 0;
  const Py_ssize_t total = PyList_GET_SIZE(rgjs.get());
  for (Py_ssize_t index : idxs)
    if (index < -total || index >= total) return 0;
  if (!take_points(points, plan)) {
    if (PyErr_Occurred()) return -1;
    return 0;
  }
  if (static_cast<size_t>(plan.n) != idxs.size()) return 0;
  SlotReader reader(rgjs.get(), total, plan);
  std::vector<std::int32_t> group_of(static_cast<size_t>(total), -1);
  for (size_t r = 0; r < idxs.size(); ++r) {
    const std::int64_t index = idxs[r] < 0 ? idxs[r] + total : idxs[r];
    std::int32_t& g = group_of[static_cast<size_t>(index)];
    if (g < 0) {
      g = static_cast<std::int32_t>(plan.groups.size());
      plan.groups.emplace_back();
      if (!reader.fill(plan.groups.back(), &index, 1, false)) return -1;
    }
    plan.groups[static_cast<size_t>(g)].rows.push_back(static_cast<std::int64_t>(r));
  }
  return 1;
}

bool all_native(const Plan& plan) {
  for (const Group& g : plan.groups)
    if (!g.native) return false;
  return true;
}

void require_dist(Plan& plan, DistChoice choice) {
  for (Group& g : plan.groups)
    for (std::int32_t s : g.slots)
      if (!plan.rgjs[s].has_dist[choice]) g.native = false;
}

void require_grad(Plan& plan, bool every_segment) {
  for (Group& g : plan.groups)
    for (std::int32_t s : g.slots)
      if (!plan.rgjs[s].has_grad || (every_segment && !plan.rgjs[s].plain_rows)) g.native = false;
}

bool run_native(const Plan& plan, Query query, QueryOutput out) {
  struct Item {
    const Group* group;
    size_t begin, end;
  };
  std::vector<Item> items;
  double pairs = 0;
  for (const Group& g : plan.groups) {
    if (!g.native) continue;
    size_t segments = 0;
    for (std::int32_t s : g.slots) segments += plan.rgjs[s].p1.size() / 2;
    pairs += static_cast<double>(segments) * static_cast<double>(g.rows.size());
    for (size_t b = 0; b < g.rows.size(); b += kChunk) items.push_back({&g, b, std::min(g.rows.size(), b + kChunk)});
  }
  if (items.empty()) return true;
  const int wanted = static_cast<int>(std::min<double>(thread_count(), 1.0 + pairs / kPairsPerThread));
  const int threads = std::max(1, std::min<int>(wanted, static_cast<int>(items.size())));
  bool ok;
  FieldLockPause pause(plan.field);
  Py_BEGIN_ALLOW_THREADS
  ok = run_items(items.size(), threads, [&](size_t i, ChunkScratch& scratch) {
    const Item& it = items[i];
    answer_chunk(query, *it.group, plan.rgjs, plan.points, it.begin, it.end, out, scratch);
  });
  Py_END_ALLOW_THREADS
  if (!ok) PyErr_NoMemory();
  return ok;
}

// ------------------------------------------------------------ thread count

namespace {

PyObject* set_num_threads(PyObject*, PyObject* arg) {
  const long n = PyLong_AsLong(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 1 || n > 4096) {
    PyErr_Format(PyExc_ValueError, "the number of threads must be between 1 and 4096, got %ld", n);
    return nullptr;
  }
  configured_threads.store(static_cast<int>(n));
  return new_none();
}

PyObject* get_num_threads(PyObject*, PyObject*) { return PyLong_FromLong(thread_count()); }

AddModuleFunctions functions{
    {"set_num_threads", set_num_threads, METH_O,
     "set_num_threads($module, n, /)\n--\n\nThe number of threads the field's queries may use (at least 1)."},
    {"get_num_threads", get_num_threads, METH_NOARGS,
     "get_num_threads($module, /)\n--\n\nThe number of threads the field's queries may use."},
};

}  // namespace

}  // namespace vesk::ambrel::snapshot
