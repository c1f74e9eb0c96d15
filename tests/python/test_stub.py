"""The type stub carries the runtime docstrings unchanged, so that editors
show what help() shows and the two cannot drift apart."""

import ast
import pathlib

import pytest

import lumarith
from lumarith import _lumarith

STUB = pathlib.Path(lumarith.__file__).with_name("_lumarith.pyi")


def stub_docs():
    """(qualified name, docstring) of everything the stub documents."""
    tree = ast.parse(STUB.read_text())
    out = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out.append((node.name, ast.get_docstring(node)))
            previous = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out.append((f"{node.name}.{item.name}",
                                ast.get_docstring(item)))
                elif (isinstance(item, ast.Expr)
                      and isinstance(item.value, ast.Constant) and previous):
                    # An attribute's docstring follows its annotation.
                    out.append((f"{node.name}.{previous}", item.value.value))
                previous = (item.target.id
                            if isinstance(item, ast.AnnAssign) else None)
        elif isinstance(node, ast.FunctionDef):
            out.append((node.name, ast.get_docstring(node)))
    return [(name, doc) for name, doc in out if doc is not None]


def words(text):
    # Indentation differs between a stub and a binding's literal; the words
    # and their order may not.
    return " ".join(text.split())


def runtime_doc(name):
    obj = _lumarith
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj.__doc__ or ""


@pytest.mark.parametrize("name,doc", stub_docs(), ids=lambda v: str(v)[:40])
def test_stub_docstring_is_the_runtime_one(name, doc):
    runtime = runtime_doc(name)
    if isinstance(getattr(_lumarith, name, None), type):
        assert words(doc) == words(runtime)
    else:  # functions carry the binding's signature lines in front
        assert words(doc) in words(runtime)
