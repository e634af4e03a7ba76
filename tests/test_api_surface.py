"""The Python face of the package: signatures, docstrings, reprs, and type stubs that match the modules."""

import ast
import doctest
import importlib
import importlib.util
import inspect
import pathlib

import pytest

import vesk
from vesk.field.ambrel import RiskField
from vesk.field.geometry.linestring import LineStringRGJ, MultiLineStringRGJ

EXTENSIONS = ["vesk.field.ambrel", "vesk.field.geometry.base", "vesk.field.geometry.linestring",
              "vesk.field.geometry.point", "vesk.field.geometry.polygon", "vesk.field.quadtree",
              "vesk.field.kernels", "vesk.plan._search"]
PYTHON_MODULES = ["vesk", "vesk.cli", "vesk.fn", "vesk.plot", "vesk.io", "vesk.plan", "vesk.dask",
                  "vesk.field.geometry"]


def public_callables():
    """(qualified name, object) of every public function, class and method of the package."""
    for name in EXTENSIONS + PYTHON_MODULES:
        module = importlib.import_module(name)
        exported = getattr(module, "__all__", None)
        for attr, value in vars(module).items():
            if attr.startswith("_") or (exported is not None and attr not in exported):
                continue
            if getattr(value, "__module__", name) != name:
                continue  # imported from elsewhere; checked where it is defined
            if isinstance(value, type) and issubclass(value, BaseException):
                continue  # exceptions take what their base takes
            if isinstance(value, type):
                yield f"{name}.{attr}", value
                for member, item in vars(value).items():
                    if not member.startswith("_") and callable(item):
                        yield f"{name}.{attr}.{member}", getattr(value, member)
            elif callable(value):
                yield f"{name}.{attr}", value


CALLABLES = list(public_callables())


@pytest.mark.parametrize("obj", [obj for _, obj in CALLABLES], ids=[name for name, _ in CALLABLES])
def test_every_public_callable_has_a_signature_and_a_docstring(obj):
    inspect.signature(obj)
    assert obj.__doc__ and obj.__doc__.strip()


def documented_parameters(doc):
    """Names listed under a numpy-style Parameters heading."""
    lines = inspect.cleandoc(doc).splitlines()
    if "Parameters" not in lines:
        return set()
    start = lines.index("Parameters") + 2
    names = set()
    for line in lines[start:]:
        if line and set(line) == {"-"}:
            break
        if line and not line.startswith(" ") and ":" in line or line.startswith("**"):
            for name in line.split(":")[0].split(","):
                names.add(name.strip().lstrip("*"))
        elif line and not line.startswith(" ") and ":" not in line:
            names.update(n.strip().lstrip("*") for n in line.split(","))
    return names - {""}


FIELD_QUERIES = ["eval", "squared_dist", "squared_dist_list", "repulsion_vectors", "contact_points",
                 "gradient", "estimate_route_area", "estimate_route_highest_risk", "to_image",
                 "in_bbox", "find_bbox", "addField", "delRGJ", "enable_quadtree", "toRGeoJSON"]


@pytest.mark.parametrize("method", FIELD_QUERIES)
def test_field_methods_document_every_parameter_with_its_default(method):
    function = getattr(RiskField, method)
    signature = inspect.signature(function)
    documented = documented_parameters(function.__doc__)
    for parameter in list(signature.parameters.values())[1:]:
        assert parameter.name in documented, parameter.name
        if parameter.default is not inspect.Parameter.empty and parameter.default is not None \
                and parameter.default is not Ellipsis:
            assert f"default {parameter.default!r}".replace("'", "") in function.__doc__ or \
                f"default {parameter.default}" in function.__doc__, parameter.name


def test_text_signatures_carry_the_defaults_the_methods_use():
    field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [1, 0]]}])
    assert str(inspect.signature(field.eval)) == "(points, filted_idx=None, max_depth=2)"
    assert str(inspect.signature(RiskField.squared_dist)) == (
        "(self, /, points, filted_idx=None, scaled=True, inverted=True, return_reference=False, "
        "max_depth=2)")
    assert inspect.signature(RiskField.estimate_route_area).parameters["step"].default == 0.001
    assert "\n--\n" not in RiskField.eval.__doc__  # the header is read, not shown


# ---------------------------------------------------------------- repr

def test_field_repr_counts_hazards_by_type_and_summarises_its_tree():
    field = RiskField([
        {"type": "LineString", "coordinates": [[0, 0], [10, 0]]},
        {"type": "LineString", "coordinates": [[0, 5], [10, 5]]},
        {"type": "MultiLineString", "coordinates": [[[0, 1], [2, 3]], [[4, 4], [6, 6]]]},
    ], minimum_cell_size=...)
    text = repr(field)
    assert text.startswith("RiskField(3 hazards: 2 LineString, 1 MultiLineString; x 0..10, y 0..6; ")
    assert f"quadtree of {len(field.quadtree.leaves)} leaves" in text
    assert "risk_epsilon 0.01" in text
    assert repr(RiskField()) == "RiskField(0 hazards; no quadtree)"

    class Mine(RiskField):
        pass

    assert repr(Mine()).startswith("Mine(0 hazards")


@pytest.mark.parametrize("rgj, expected", [
    (LineStringRGJ(coordinates=[[0, 0], [3, 4]], repulsion=[[4, 0], [0, 9]], properties={"a": 1}),
     "LineStringRGJ(2 vertices; x 0..3, y 0..4; repulsion [[4., 0.], [0., 9.]]; "
     "properties {'a': 1})"),
    (MultiLineStringRGJ(coordinates=[[[0, 0], [1, 1]], [[5, 5], [6, 7], [8, 9]]]),
     "MultiLineStringRGJ(2 parts, 5 vertices; x 0..8, y 0..9; repulsion [[1., 0.], [0., 1.]])"),
], ids=["line", "multi"])
def test_geometry_repr(rgj, expected):
    assert repr(rgj) == expected


def test_tree_and_node_reprs():
    field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [10, 0]]},
                       {"type": "LineString", "coordinates": [[0, 2], [10, 2]]}],
                      minimum_cell_size=1.0)
    tree = field.quadtree
    text = repr(tree)
    assert text.startswith("QuadTree(root centre (5, 1), side 10; ")
    assert f"{len(tree.leaves)} leaves, cells down to " in text and "not conservative" in text
    assert repr(tree.root).startswith("QuadNode(center=(5.0, 1.0), size=10.0")


def test_repr_survives_a_field_half_torn_down():
    field = RiskField([{"type": "LineString", "coordinates": [[0, 0], [1, 0]]}])
    field.bbox = "not a box"
    field.quadtree = None
    assert repr(field) == "RiskField(1 hazard: 1 LineString; no quadtree)"
    rgj = LineStringRGJ(coordinates=[[0, 0], [1, 0]])
    rgj.repulsion = None
    assert repr(rgj).startswith("LineStringRGJ(2 vertices; x 0..1, y 0..0")


# ---------------------------------------------------------------- stubs


def stub_path(module_name):
    origin = pathlib.Path(importlib.util.find_spec(module_name).origin)
    return origin.parent / (module_name.rsplit(".", 1)[1] + ".pyi")


def stub_members(body):
    """{name: FunctionDef or None} of the names a stub body declares (first overload wins)."""
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members.setdefault(node.name, node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members.setdefault(node.target.id, None)
    return members


def stub_parameters(node):
    a = node.args
    out = [(p.arg, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    out += [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    out += [(p.arg, inspect.Parameter.KEYWORD_ONLY) for p in a.kwonlyargs]
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    n_positional = len(a.posonlyargs) + len(a.args)
    defaults = [False] * (n_positional - len(a.defaults)) + [True] * len(a.defaults)
    defaults += [False] if a.vararg else []
    defaults += [d is not None for d in a.kw_defaults] + ([False] if a.kwarg else [])
    return [(name, kind, has) for (name, kind), has in zip(out, defaults)]


def runtime_parameters(obj, drop_first):
    params = list(inspect.signature(obj).parameters.values())
    if drop_first:
        params = params[1:]
    return [(p.name, p.kind, p.default is not inspect.Parameter.empty) for p in params]


def defined_here(module, value):
    return (getattr(value, "__module__", None) == module.__name__
            or type(value).__name__ == "PyCapsule")


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


@pytest.mark.parametrize("module_name", EXTENSIONS)
def test_stub_lists_the_names_and_parameters_of_its_module(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module_name).read_text())
    declared = stub_members(tree.body)
    runtime = {n for n, v in vars(module).items() if not is_dunder(n) and defined_here(module, v)}
    assert runtime <= set(declared), f"missing from the stub: {sorted(runtime - set(declared))}"
    assert set(declared) <= set(vars(module)), (
        f"not in the module: {sorted(set(declared) - set(vars(module)))}")

    for name, node in declared.items():
        value = getattr(module, name)
        if isinstance(node, ast.FunctionDef):
            # private reconstructors without a signature of their own are skipped;
            # public functions must have one (see the test above)
            if value.__text_signature__ is not None or not name.startswith("_"):
                assert runtime_parameters(value, False) == stub_parameters(node), name
        elif isinstance(node, ast.ClassDef):
            check_class(value, node)


def check_class(cls, node):
    members = stub_members(node.body)
    own = {n for n in vars(cls) if not is_dunder(n)}
    assert own <= set(members), f"{cls.__name__} stub lacks {sorted(own - set(members))}"
    for name, item in members.items():
        assert hasattr(cls, name), f"{cls.__name__}.{name} is in the stub only"
        if not isinstance(item, ast.FunctionDef) or any(
                isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
            continue
        expected = stub_parameters(item)[1:]
        if name == "__init__":
            assert runtime_parameters(cls, False) == expected, f"{cls.__name__}()"
        elif not is_dunder(name):  # slots (__call__, __getitem__) take *args in the runtime
            got = runtime_parameters(getattr(cls, name), True)
            assert got == expected, f"{cls.__name__}.{name}"


def test_the_package_says_it_is_typed():
    assert (pathlib.Path(vesk.__file__).parent / "py.typed").is_file()


# ---------------------------------------------------------------- examples


@pytest.mark.parametrize("module_name", ["vesk.plot", "vesk.fn", "vesk.cli"])
def test_docstring_examples_run(module_name):
    module = importlib.import_module(module_name)
    failures, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert failures == 0


README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@pytest.mark.skipif(not README.is_file(), reason="run from a checkout")
def test_readme_examples_run():
    failures, tried = doctest.testfile(str(README), module_relative=False,
                                       optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert tried > 10 and failures == 0
