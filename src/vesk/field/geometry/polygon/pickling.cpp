// Pickling of the polygons: a reconstructor call plus a state tuple of the
// thirteen fields in alphabetical order, guarded by a layout checksum.
#include "vesk/field/geometry/polygon/polygon_internal.h"

namespace vesk::polygon {
namespace {

namespace ext_ns = geometry::ext;
using geometry::RGJGeometryObject;

const ext_ns::PickleLayout kPickle{
    0x2a18951,  // stands for the field list below; compared, never computed
    "_p1, _polygon_offsets, _ring_offsets, _v, _v_dot_v, _vertices, bbox, coordinates, "
    "eye_repulsion, grad_matrix, inv_repulsion, properties, repulsion",
    "_unpickle",
    {{kP1, nullptr},
     {kPolygonOffsets, nullptr},
     {kRingOffsets, nullptr},
     {kV, nullptr},
     {kVdotV, nullptr},
     {kVertices, nullptr},
     {-1, &RGJGeometryObject::bbox},
     {-1, &RGJGeometryObject::coordinates},
     {-1, &RGJGeometryObject::eye_repulsion},
     {-1, &RGJGeometryObject::grad_matrix},
     {-1, &RGJGeometryObject::inv_repulsion},
     {-1, &RGJGeometryObject::properties},
     {-1, &RGJGeometryObject::repulsion}},
};

PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return ext_ns::reduce(ext, kPickle, self, nargs, kwnames);
}

PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"__setstate__", {"state"}, 1}, args, nargs, kwnames, a)) return nullptr;
  return ext_ns::setstate(ext, kPickle, self, a[0]);
}

PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ext_ns::reconstruct(ext, kPickle, state.polygon_type, args, nargs, kwnames);
}

}  // namespace

#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

PyMethodDef pickle_methods[] = {
    VESK_METHOD("__reduce__", reduce, "__reduce__()\n--\n\nReconstructor call and state for pickling."),
    VESK_METHOD("__setstate__", setstate,
                "__setstate__(state)\n--\n\nRestore the fields from a pickled state tuple."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef module_functions[] = {
    VESK_METHOD("_unpickle", unpickle,
                "_unpickle(type, checksum, state=None)\n--\n\nRebuild a pickled polygon geometry."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

}  // namespace vesk::polygon
