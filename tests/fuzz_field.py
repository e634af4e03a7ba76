"""Fuzzing target (atheris): fields built from GeoJSON-like dicts, queried, and
pickles of them mutated and loaded again. Any Python exception is an answer;
a crash, a hang or a SystemError is a finding.

    python tests/fuzz_field.py -max_total_time=600     (make fuzz)
    python tests/fuzz_field.py -runs=500 -seed=1        (the short run in the suite)

Mutated pickles are loaded with an unpickler that resolves only the package's
own classes and numpy's reconstructors, so a mutation cannot name an
arbitrary callable."""

import io
import pickle
import sys
import warnings

import atheris

with atheris.instrument_imports():
    import numpy as np

    from vesk.field.ambrel import RiskField

TYPES = ["LineString", "MultiLineString", "Point", "MultiPoint", "Polygon", "MultiPolygon",
         "Nowhere", ""]
QUERIES = ["eval", "gradient", "squared_dist", "repulsion_vectors", "contact_points"]
ALLOWED_MODULES = ("vesk.", "numpy", "copyreg", "builtins")
ALLOWED_BUILTINS = {"list", "dict", "tuple", "set", "frozenset", "float", "int", "complex", "bool", "Ellipsis"}


def plain_dtype(*args, **kwargs):
    """numpy.dtype without object arrays: numpy itself crashes loading an
    object array whose item list is shorter than its shape."""
    dtype = np.dtype(*args, **kwargs)
    if dtype.hasobject:
        raise pickle.UnpicklingError("object arrays refused")
    return dtype


class PackageUnpickler(pickle._Unpickler):
    """Mutations reach the package's reconstructors, not numpy's own input
    handling: no object arrays, and a dtype's state must be the one numpy
    gives it (numpy trusts the flags in that state, and crashes on some)."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def find_class(self, module, name):
        if module == "builtins" and name not in ALLOWED_BUILTINS:
            raise pickle.UnpicklingError(f"{module}.{name} refused")
        if not module.startswith(ALLOWED_MODULES):
            raise pickle.UnpicklingError(f"{module}.{name} refused")
        found = super().find_class(module, name)
        return plain_dtype if found is np.dtype else found

    def load_build(self):
        state, inst = self.stack[-1], self.stack[-2]
        if isinstance(inst, np.dtype) and state != inst.__reduce__()[2]:
            raise pickle.UnpicklingError("altered dtype state refused")
        super().load_build()

    dispatch[pickle.BUILD[0]] = load_build


def number(fdp):
    choice = fdp.ConsumeIntInRange(0, 7)
    if choice == 0:
        return float("nan")
    if choice == 1:
        return float("inf") * (1 if fdp.ConsumeBool() else -1)
    if choice == 2:
        return fdp.ConsumeInt(8)
    return fdp.ConsumeFloatInRange(-50.0, 50.0)


def points(fdp, depth=0):
    """Nested lists of numbers, usually rows of two, sometimes not."""
    n = fdp.ConsumeIntInRange(0, 5)
    if depth < 2 and fdp.ConsumeIntInRange(0, 3) == 0:
        return [points(fdp, depth + 1) for _ in range(n)]
    width = 2 if fdp.ConsumeIntInRange(0, 5) else fdp.ConsumeIntInRange(0, 3)
    return [[number(fdp) for _ in range(width)] for _ in range(n)]


def feature(fdp):
    doc = {"type": TYPES[fdp.ConsumeIntInRange(0, len(TYPES) - 1)]}
    shape = fdp.ConsumeIntInRange(0, 2)
    doc["coordinates"] = (points(fdp) if shape == 0 else [points(fdp)] if shape == 1
                          else [[points(fdp)]])
    if fdp.ConsumeBool():
        doc["repulsion"] = [[number(fdp) for _ in range(2)] for _ in range(fdp.ConsumeIntInRange(1, 3))]
    return doc


def guarded(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        return None


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    features = [feature(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    field = guarded(RiskField, features)
    if field is None:
        return
    if fdp.ConsumeBool():
        guarded(field.enable_quadtree, risk_epsilon=fdp.ConsumeFloatInRange(1e-4, 0.5))
    query_points = points(fdp)
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        query = QUERIES[fdp.ConsumeIntInRange(0, len(QUERIES) - 1)]
        guarded(getattr(field, query), query_points)
    guarded(field.in_bbox, [number(fdp), number(fdp)])
    if fdp.ConsumeBool():
        guarded(field.delRGJ, fdp.ConsumeIntInRange(-3, 3))
    blob = guarded(pickle.dumps, field)
    if blob is None:
        return
    mutated = bytearray(blob)
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        if not mutated:
            break
        mutated[fdp.ConsumeIntInRange(0, len(mutated) - 1)] = fdp.ConsumeIntInRange(0, 255)
    loaded = guarded(PackageUnpickler(io.BytesIO(bytes(mutated))).load)
    if isinstance(loaded, RiskField):
        guarded(loaded.eval, np.array([[0.0, 0.0]]))


def main():
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
