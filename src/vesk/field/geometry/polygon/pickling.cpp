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

}  // namespace

#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn<ext, kPickle>>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

PyMethodDef pickle_methods[] = {
    VESK_METHOD("__reduce__", ext_ns::reduce_method,
                "__reduce__($self, /)\n--\n\nReconstructor call and state for pickling."),
    VESK_METHOD("__setstate__", ext_ns::setstate_method,
                "__setstate__($self, /, state)\n--\n\nRestore the fields from a pickled state tuple."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef module_functions[] = {
    VESK_METHOD("_unpickle", ext_ns::reconstructor,
                "_unpickle($module, /, type, checksum, state=None)\n--\n\nRebuild a pickled polygon geometry."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

}  // namespace vesk::polygon
