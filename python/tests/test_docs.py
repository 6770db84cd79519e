"""The package's documentation: every example in a docstring runs and shows what it says,
and every public function names its parameters with types and documents them."""
import doctest
import importlib.util
import inspect
import re

import pytest

import orbnlxf


def documented():
    """(name, object) of the package's public functions and classes and everything public on
    the classes; the Dask helper's functions when Dask is installed."""
    if importlib.util.find_spec("dask") is not None:
        import orbnlxf.dask
        for name, value in sorted(vars(orbnlxf.dask).items()):
            if not name.startswith("_") and inspect.isfunction(value) and value.__module__ == "orbnlxf.dask":
                yield f"dask.{name}", value
    for name in sorted(vars(orbnlxf)):
        value = getattr(orbnlxf, name)
        if not name.startswith("_") and inspect.isfunction(value):
            yield name, value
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


@pytest.mark.parametrize("name,member", EXTENSION_FUNCTIONS, ids=[n for n, _ in EXTENSION_FUNCTIONS])
def test_extension_signatures_are_typed_and_documented(name, member):
    doc = member.__doc__ or ""
    signature = doc.lstrip().splitlines()[0]
    assert "handle" not in signature and ": object" not in signature and "-> object" not in signature, signature
    own = [p.split(":")[0].strip() for p in top_level_split(signature.split("(", 1)[1].rsplit(")", 1)[0])]
    own = [p for p in own if p and p not in ("self", "*")]
    holder = getattr(orbnlxf, name.split(".")[0])
    text = holder.__doc__ if name.endswith("__init__") else doc
    if own:
        assert "Parameters\n----------" in text, name
        assert set(own) <= documented_parameters(text), (name, set(own) - documented_parameters(text))


def top_level_split(arguments):
    """The arguments of a signature, split at the commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for c in arguments:
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += c
    return parts + [current]


def documented_parameters(text):
    """The names a numpydoc Parameters section describes ("src, dst : array_like" gives two)."""
    section = re.split(r"\n[^\n]+\n-{3,}\n", text.split("Parameters\n----------\n", 1)[1])[0]
    heads = [line.split(" : ")[0] for line in inspect.cleandoc(section).splitlines() if line and not line[0].isspace()]
    return {part.strip() for head in heads for part in head.split(",")}
