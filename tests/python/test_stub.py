"""The type stub names what the module offers, so that editors complete and check calls."""

import ast
import inspect
import os

import vendral

STUB = os.path.join(os.path.dirname(vendral.__file__), "__init__.pyi")


def stub_definitions():
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
    return names, members


def test_the_stub_has_every_public_name_and_method():
    names, members = stub_definitions()
    assert set(vendral.__all__) <= names
    for cls in ("Client", "AsyncClient"):
        public = {n for n in dir(getattr(vendral, cls)) if not n.startswith("_")}
        assert public <= members[cls], public - members[cls]


def test_the_stub_agrees_on_the_python_signatures():
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    stubbed = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
    for name in ("call", "call_async", "serve"):
        real = inspect.signature(getattr(vendral, name))
        args = stubbed[name].args
        assert [a.arg for a in args.args] == [p.name for p in real.parameters.values()
                                              if p.kind is p.POSITIONAL_OR_KEYWORD]
        assert [a.arg for a in args.kwonlyargs] == [p.name for p in real.parameters.values()
                                                    if p.kind is p.KEYWORD_ONLY]
