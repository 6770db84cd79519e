"""The package's documentation: every example in a docstring runs and shows what it says,
and every public function names its parameters with types and documents them."""
import doctest
import inspect

import pytest

import orbnlxf


def documented():
    """(name, object) of the package's public classes and everything public on them."""
    for name in sorted(vars(orbnlxf)):
        value = getattr(orbnlxf, name)
        if name.startswith("_") or not inspect.isclass(value):
            continue
        yield name, value
        for attribute, member in sorted(vars(value).items()):
            if attribute in ("__call__", "__init__") or not attribute.startswith("_"):
                yield f"{name}.{attribute}", member


def examples():
    finder = doctest.DocTestFinder(recurse=False)
    for name, value in documented():
        target = value.__func__ if isinstance(value, staticmethod) else value
        for test in finder.find(target, name, globs={"orbnlxf": orbnlxf}):
            if test.examples:
                yield pytest.param(test, id=name)


@pytest.mark.parametrize("test", list(examples()))
def test_docstring_examples_run(test):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


# Functions of the extension, whose first docstring line pybind11 writes from
# the bound types: no argument may be shown as an untyped handle or object,
# and a function with arguments of its own documents them (the constructors'
# in their class's text).
EXTENSION_FUNCTIONS = [(name, getattr(member, "__func__", member)) for name, member in documented()
                       if name.split(".")[0] in ("Polar", "Perspective", "Poly", "Deform")
                       and callable(getattr(member, "__func__", member)) and not inspect.isclass(member)
                       and name.split(".")[-1] not in ("__copy__", "__deepcopy__", "__eq__", "__repr__")]


# Bound before typed arguments and numpydoc existed here: each is expected to
# fail until converted (orbpy::Typed arguments, a Parameters section), and a
# converted one that passes fails the run until it leaves this list.
PENDING = {f"{cls}.{name}" for cls in ("Polar", "Perspective", "Poly", "Deform")
           for name in ("from_bytes", "from_dict", "from_json", "save", "to_dict", "transform")}
PENDING |= {"Deform.fit", "Deform.fit_robust"}


@pytest.mark.parametrize("name,member", [
    pytest.param(n, m, marks=pytest.mark.xfail(strict=True, reason="not yet typed and documented"))
    if n in PENDING else (n, m) for n, m in EXTENSION_FUNCTIONS], ids=[n for n, _ in EXTENSION_FUNCTIONS])
def test_extension_signatures_are_typed_and_documented(name, member):
    doc = member.__doc__ or ""
    signature = doc.lstrip().splitlines()[0]
    assert "handle" not in signature and ": object" not in signature and "-> object" not in signature, signature
    own = [p for p in signature.split("(", 1)[1].rsplit(")", 1)[0].split(", ") if p and not p.startswith("self")]
    holder = getattr(orbnlxf, name.split(".")[0])
    text = holder.__doc__ if name.endswith("__init__") else doc
    if own and own != ["*"]:
        assert "Parameters\n----------" in text, name
