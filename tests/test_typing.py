"""The type stubs: they match the run-time module, and type checkers use them.

The stubs (stubs/trelvane_sdk/*.pyi) are read here as source and compared with
the built package name for name: classes and their bases, methods with their
parameters, kinds, defaults and annotations, record fields with their types,
defaults and Field arguments, attributes with the values that instances carry,
and the docstring of every module, class and method, which must be the help
text of the built package (tools/stub-docs.py writes them in). Where a stub
says more than the run-time annotation, because the method takes or gives more
than its declaration states, the place is listed in BEYOND_DECLARATIONS with
the reason; any other difference fails. mypy's stubtest runs over them as a
second opinion, and pyright --verifytypes must find every exported symbol
typed and documented. Then mypy --strict and pyright check the README's Usage
sample (tests/typing/readme_usage.py, which must be the README's text), a typed
user program (tests/typing/typed_program.py), both in pyright's strict mode,
and the tour, which must pass, and a program of mistakes
(tests/typing/mistakes.py), whose every line marked "expect" must draw exactly
the errors named there.

The checkers come with the test extra; pyright brings its own Node, and runs
here with no system Node on PATH.
"""

import ast
import dataclasses
import importlib.util
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import typing
import zipfile
from pathlib import Path
from types import ModuleType, TracebackType
from typing import Any, Dict, Iterable, NoReturn, Optional, Type, Union

import pydantic
import pytest
from pydantic_core import PydanticUndefined
from typing_extensions import Self

import trelvane_sdk
from trelvane_sdk.models import ChatMessage

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs" / "trelvane_sdk"
ALLOWLIST = ROOT / "stubs" / "stubtest-allowlist.txt"
PROGRAMS = ROOT / "tests" / "typing"
CHECKED = {
    "readme_usage": PROGRAMS / "readme_usage.py",
    "typed_program": PROGRAMS / "typed_program.py",
    "mistakes": PROGRAMS / "mistakes.py",
    "tour": ROOT / "examples" / "tour.py",
}
SUBMODULES = ["client", "models", "exceptions", "chat", "tenants", "feedback", "training"]
CHECKER_TIMEOUT = 600

@dataclasses.dataclass(frozen=True)
class StubOnly:
    """A class that only the stubs define (a private protocol), by module and name, with the
    methods that it asks for."""

    name: str
    methods: tuple = dataclasses.field(default=(), compare=False)


# Every place where a stub says more than the run-time annotation: (where, parameter or
# "return", the stub's type, why). The run-time annotations stay as the methods declare them;
# the stubs describe what the methods take and give. Each overload of a method carries the
# same types.
_ERROR_KEYWORDS = "an error's further keywords go on unchanged to TrelvaneError's constructor"
_EXIT = "__exit__ takes what a with statement hands it: class, exception, traceback, or Nones"
_CLIENT = ("a namespace takes any client whose request methods take the keywords that it "
           "passes them, not a TrelvaneClient alone")
BEYOND_DECLARATIONS = [
    ("client.TrelvaneClient.__init__", "timeout", Optional[int],
     "the timeout is stored unchecked and handed to every request, None included"),
    ("client.TrelvaneClient.__init__", "verify_ssl", Union[bool, str],
     "verify_ssl is set on the session as given: a flag, or the path of a CA bundle"),
    ("client.TrelvaneClient._handle_error", "return", NoReturn,
     "_handle_error never returns: it always raises"),
    ("client.TrelvaneClient.close", "return", None, "close returns None"),
    ("client.TrelvaneClient.__enter__", "return", Self,
     "__enter__ returns the client itself, so a subclass's with block binds the subclass"),
    ("client.TrelvaneClient.__exit__", "exc_type", Optional[Type[BaseException]], _EXIT),
    ("client.TrelvaneClient.__exit__", "exc_val", Optional[BaseException], _EXIT),
    ("client.TrelvaneClient.__exit__", "exc_tb", Optional[TracebackType], _EXIT),
    ("client.TrelvaneClient.__exit__", "return", None,
     "__exit__ returns None, so an exception raised in the block goes on to the caller"),
    ("chat.ChatCompletions.create", "messages", Iterable[Union[Dict[str, Any], ChatMessage]],
     "create walks any iterable of messages: ChatMessage records, or dictionaries that it "
     "sends as they are, whatever their keys and values"),
    ("chat.ChatCompletions.create", "kwargs", Any,
     "create sends each extra keyword as a payload key, whatever its value"),
    *[(f"exceptions.{name}.__init__", "kwargs", Any, _ERROR_KEYWORDS) for name in (
        "AuthenticationError", "RateLimitError", "InvalidRequestError", "NotFoundError",
        "ServerError", "TrainingError", "TrainingJobNotFoundError", "TrainingDataError",
        "ConnectionError", "TimeoutError")],
    ("chat.Chat.__init__", "client", StubOnly("client._StreamRequester"), _CLIENT),
    ("chat.ChatCompletions.__init__", "client", StubOnly("client._StreamRequester"), _CLIENT),
    ("tenants.TenantManager.__init__", "client", StubOnly("client._Requester"), _CLIENT),
    ("feedback.FeedbackManager.__init__", "client", StubOnly("client._Requester"), _CLIENT),
    ("training.TrainingManager.__init__", "client", StubOnly("client._Requester"), _CLIENT),
    ("training.TrainingManager.upload_dataset", "file_path",
     Union[int, str, bytes, os.PathLike[str], os.PathLike[bytes]],
     "upload_dataset hands file_path to open unchanged: a file descriptor, or a path as "
     "text, bytes or an os.PathLike"),
]
BEYOND = {(where, name): stub_type for where, name, stub_type, _ in BEYOND_DECLARATIONS}


def stub_path(module: str) -> Path:
    return STUBS / ("__init__.pyi" if module == "trelvane_sdk" else f"{module}.pyi")


def runtime_module(module: str) -> ModuleType:
    return trelvane_sdk if module == "trelvane_sdk" else getattr(trelvane_sdk, module)


def checker_environment() -> dict:
    """An environment in which the checkers find the trelvane_sdk that this process imported,
    and no Node but the one that pyright brings. This interpreter's directory comes first on
    PATH: pyright --verifytypes takes its search paths from the first python there, whatever
    --pythonpath says."""
    location = str(Path(trelvane_sdk.__file__).resolve().parent.parent)
    path = os.environ.get("PYTHONPATH")
    entries = [os.path.dirname(sys.executable), *os.environ.get("PATH", "").split(os.pathsep)]
    no_node = [entry for entry in entries if entry and not shutil.which("node", path=entry)]
    return {**os.environ, "PYTHONPATH": location + (os.pathsep + path if path else ""),
            "PATH": os.pathsep.join(no_node), "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}


def require(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.fail(f"{module} is not installed; the test extra brings it: pip install '.[test]'")


# ---- the stubs as source, evaluated against the run-time module ----------------------------

class Stub:
    """One stub module: its syntax tree and a namespace in which its expressions evaluate to
    run-time objects (its imports resolved against the built package, its own classes taken
    from the run-time module; a class that only the stubs define is a StubOnly)."""

    def __init__(self, module: str):
        self.name = module
        self.runtime = runtime_module(module)
        self.tree = ast.parse(stub_path(module).read_text(), str(stub_path(module)))
        self.namespace: dict = {}
        for node in self.tree.body:
            if isinstance(node, ast.Import):
                for alias in node.names:
                    self.namespace[alias.asname or alias.name] = __import__(alias.name)
            elif isinstance(node, ast.ImportFrom):
                source = ("trelvane_sdk" + (f".{node.module}" if node.module else "")
                          if node.level else node.module)
                imported = __import__(source, fromlist=["*"])
                for alias in node.names:
                    value = getattr(imported, alias.name, None)
                    if value is None and alias.name.startswith("_"):
                        value = Stub(source.rpartition(".")[2]).namespace[alias.name]
                    elif value is None:
                        value = __import__(f"{source}.{alias.name}", fromlist=["*"])
                    self.namespace[alias.asname or alias.name] = value
        for node in self.tree.body:
            if isinstance(node, ast.ClassDef):
                value = getattr(self.runtime, node.name, None)
                if value is None:
                    bases = [self.evaluate(base) for base in node.bases]
                    inherited = [m for base in bases if isinstance(base, StubOnly)
                                 for m in base.methods]
                    own = [item.name for item in node.body if isinstance(item, ast.FunctionDef)]
                    value = StubOnly(f"{module}.{node.name}", tuple(inherited + own))
                self.namespace[node.name] = value

    def evaluate(self, node: ast.expr):
        return eval(compile(ast.Expression(node), str(stub_path(self.name)), "eval"),
                    dict(self.namespace))

    def classes(self) -> dict:
        """The classes that the stub declares for the run-time module."""
        return {node.name: node for node in self.tree.body if isinstance(node, ast.ClassDef)
                and not isinstance(self.namespace[node.name], StubOnly)}

    def stub_only(self) -> dict:
        return {node.name: node for node in self.tree.body if isinstance(node, ast.ClassDef)
                and isinstance(self.namespace[node.name], StubOnly)}


def annotation_of(stub: Stub, node):
    return inspect.Parameter.empty if node is None else stub.evaluate(node)


def runtime_annotation(stub: Stub, value):
    # A forward reference at run time ("TrelvaneClient") names a class of the package.
    return eval(value, {**vars(trelvane_sdk), **stub.namespace}) if isinstance(
        value, str) else value


def stub_parameters(stub: Stub, function: ast.FunctionDef) -> list:
    """(name, kind, default, annotation) of each parameter, as inspect would give them."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    kind = inspect.Parameter
    rows = [(a.arg, kind.POSITIONAL_ONLY if a in arguments.posonlyargs
             else kind.POSITIONAL_OR_KEYWORD, d, a.annotation)
            for a, d in zip(positional, defaults, strict=True)]
    if arguments.vararg:
        rows.append((arguments.vararg.arg, kind.VAR_POSITIONAL, None,
                     arguments.vararg.annotation))
    rows += [(a.arg, kind.KEYWORD_ONLY, d, a.annotation)
             for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True)]
    if arguments.kwarg:
        rows.append((arguments.kwarg.arg, kind.VAR_KEYWORD, None, arguments.kwarg.annotation))
    return [(name, k, inspect.Parameter.empty if d is None else ast.literal_eval(d),
             annotation_of(stub, a)) for name, k, d, a in rows]


def runtime_parameters(stub: Stub, function) -> list:
    return [(p.name, p.kind, p.default, runtime_annotation(stub, p.annotation))
            for p in inspect.signature(function).parameters.values()]


def described_parameters(stub: Stub, where: str, function) -> list:
    """The run-time parameters, each with the stub's type where BEYOND_DECLARATIONS has one."""
    return [(name, kind, default, BEYOND.get((where, name), annotation))
            for name, kind, default, annotation in runtime_parameters(stub, function)]


def described_result(stub: Stub, where: str, function):
    declared = runtime_annotation(stub, inspect.signature(function).return_annotation)
    return BEYOND.get((where, "return"), declared)


def is_overload(function: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "overload" for d in function.decorator_list)


def check_overloads(stub: Stub, where: str, overloads: list, function) -> None:
    """Overloads narrow the described signature and never widen it: the same parameters in
    the same order, each with its described type or a Literal of values of that type, its
    run-time default or none; each result the described one or one member of its Union. The
    last overload is the described signature itself (the run-time one, with the types of
    BEYOND_DECLARATIONS)."""
    runtime = described_parameters(stub, where, function)
    result = described_result(stub, where, function)
    members = set(typing.get_args(result)) | {result}
    for overload in overloads:
        parameters = stub_parameters(stub, overload)
        assert [p[0] for p in parameters] == [p[0] for p in runtime], overload.lineno
        for (name, _, default, annotation), (_, _, runtime_default, declared) in zip(
                parameters, runtime, strict=True):
            if annotation != declared:
                assert typing.get_origin(annotation) is typing.Literal, (overload.lineno, name)
                assert all(isinstance(v, declared) for v in typing.get_args(annotation))
            assert default in (inspect.Parameter.empty, runtime_default), (overload.lineno, name)
        assert annotation_of(stub, overload.returns) in members, overload.lineno
    last = overloads[-1]
    assert stub_parameters(stub, last) == runtime
    assert annotation_of(stub, last.returns) == result


def conforms(value, annotation) -> bool:
    """Whether a run-time value fits a declared type, as far as isinstance can tell."""
    if annotation is typing.Any:
        return True
    if isinstance(annotation, StubOnly):  # a protocol: the methods that it asks for
        return all(callable(getattr(value, method, None)) for method in annotation.methods)
    origin = typing.get_origin(annotation)
    if origin is typing.Union:
        return any(conforms(value, member) for member in typing.get_args(annotation))
    return isinstance(value, origin or annotation)


def declared_attributes(stub: Stub, node: ast.ClassDef) -> dict:
    return {item.target.id: stub.evaluate(item.annotation) for item in node.body
            if isinstance(item, ast.AnnAssign) and item.value is None}


def instances() -> dict:
    """One instance of every class that keeps instance attributes, by qualified name."""
    client = trelvane_sdk.TrelvaneClient(api_key="k")
    client.close()
    made = {"client.TrelvaneClient": client, "chat.Chat": client.chat,
            "chat.ChatCompletions": client.chat.completions,
            "tenants.TenantManager": client.tenants, "feedback.FeedbackManager": client.feedback,
            "training.TrainingManager": client.training}
    for name, cls in vars(trelvane_sdk.exceptions).items():
        if isinstance(cls, type) and issubclass(cls, trelvane_sdk.TrelvaneError):
            required = {"TrelvaneError": ("m",), "TrainingJobNotFoundError": ("job-1",)}
            made[f"exceptions.{name}"] = cls(*required.get(name, ()))
    return made


def field_default(stub: Stub, value) -> tuple:
    """(required, default, default_factory, Field keywords) of a stub field, read the way the
    checkers read it: a default comes from a plain value or from Field's `default` and
    `default_factory` keywords only."""
    if value is None:
        return True, PydanticUndefined, None, {}
    if isinstance(value, ast.Call) and getattr(value.func, "id", None) == "Field":
        assert [ast.literal_eval(a) for a in value.args] in ([], [Ellipsis]), (
            f"line {value.lineno}: the checkers ignore Field's positional default; "
            "give it as default=")
        keywords = {k.arg: stub.evaluate(k.value) for k in value.keywords}
        default = keywords.pop("default", PydanticUndefined)
        factory = keywords.pop("default_factory", None)
        return default is PydanticUndefined and factory is None, default, factory, keywords
    return False, ast.literal_eval(value), None, {}


def runtime_field_keywords(field) -> dict:
    keywords = {} if field.description is None else {"description": field.description}
    for constraint in field.metadata:
        for name in ("ge", "le", "min_length", "max_length"):
            if hasattr(constraint, name):
                keywords[name] = getattr(constraint, name)
    return keywords


class TestStubsMatchRuntime:
    @pytest.mark.parametrize("module", ["trelvane_sdk"] + SUBMODULES)
    def test_module_names(self, module):
        stub = Stub(module)
        runtime = stub.runtime
        defined = set(stub.classes())
        for node in stub.tree.body:
            if isinstance(node, ast.Assign):
                (target,) = node.targets
                if target.id == "__all__":
                    assert ast.literal_eval(node.value) == runtime.__all__
                else:
                    assert getattr(runtime, target.id) is stub.evaluate(node.value)
                defined.add(target.id)
            elif isinstance(node, ast.AnnAssign):
                assert conforms(getattr(runtime, node.target.id), stub.evaluate(node.annotation))
                defined.add(node.target.id)
            elif isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    if alias.asname == alias.name:  # an explicit re-export
                        assert getattr(runtime, alias.name) is stub.namespace[alias.name]
                        defined.add(alias.name)
        # What the module defines or exports (not what it imports for its own use).
        if module == "trelvane_sdk":
            owned = {n for n in vars(runtime) if not n.startswith("_")}
            owned |= {"__all__", "__version__", "__author__", "__email__"}
        else:
            owned = {n for n, v in vars(runtime).items() if isinstance(v, type)
                     and v.__module__ == runtime.__name__}
        assert defined == owned
        for name in stub.classes():
            assert getattr(runtime, name).__module__ == runtime.__name__
        # Classes that only the stubs define are private protocols, and the package has none
        # of them.
        for name, node in stub.stub_only().items():
            assert name.startswith("_") and not hasattr(runtime, name), name
            assert "Protocol" in [getattr(base, "id", None) for base in node.bases], name

    def test_every_submodule_has_a_stub(self):
        runtime = {v.__name__ for v in vars(trelvane_sdk).values() if isinstance(v, ModuleType)
                   and v.__name__.startswith("trelvane_sdk.")}
        assert runtime == {f"trelvane_sdk.{m}" for m in SUBMODULES}
        assert sorted(p.name for p in STUBS.iterdir()) == sorted(
            ["__init__.pyi", "py.typed"] + [f"{m}.pyi" for m in SUBMODULES])

    @pytest.mark.parametrize("module", SUBMODULES)
    def test_methods(self, module):
        stub = Stub(module)
        for name, node in stub.classes().items():
            cls = getattr(stub.runtime, name)
            bases = tuple(stub.evaluate(b) for b in node.bases) or (object,)
            assert bases == cls.__bases__, name
            if issubclass(cls, pydantic.BaseModel):
                continue
            functions: dict = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    functions.setdefault(item.name, []).append(item)
            runtime = [n for n, v in vars(cls).items() if callable(v) and not isinstance(v, type)]
            assert sorted(functions) == sorted(runtime), name
            for method, defined in functions.items():
                function = vars(cls)[method]
                where = f"{name}.{method}"
                qualified = f"{module}.{where}"
                if len(defined) > 1:
                    assert all(is_overload(d) for d in defined), where
                    check_overloads(stub, qualified, defined, function)
                    continue
                assert stub_parameters(stub, defined[0]) == described_parameters(
                    stub, qualified, function), where
                assert annotation_of(stub, defined[0].returns) == described_result(
                    stub, qualified, function), where

    @pytest.mark.parametrize("where,name,stub_type,reason", BEYOND_DECLARATIONS,
                             ids=[f"{w}:{n}" for w, n, _, _ in BEYOND_DECLARATIONS])
    def test_beyond_declarations(self, where, name, stub_type, reason):
        """Each listed place is a parameter or result of the built package that its run-time
        annotation leaves out or declares narrower than the stub: no entry is idle."""
        module, cls, method = where.split(".")
        function = vars(getattr(runtime_module(module), cls))[method]
        signature = inspect.signature(function)
        if name == "return":
            declared = signature.return_annotation
        else:
            declared = signature.parameters[name].annotation
        assert reason
        assert runtime_annotation(Stub(module), declared) != stub_type

    def test_stored_arguments_keep_their_described_type(self):
        """The client stores these arguments unchanged, so each attribute has the type of the
        constructor's parameter."""
        stub = Stub("client")
        (node,) = [n for n in stub.classes()["TrelvaneClient"].body
                   if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
        parameters = {name: annotation for name, _, _, annotation in stub_parameters(stub, node)}
        declared = declared_attributes(stub, stub.classes()["TrelvaneClient"])
        for name in ("api_key", "timeout", "max_retries", "verify_ssl"):
            assert declared[name] == parameters[name], name

    @pytest.mark.parametrize("module", SUBMODULES)
    def test_attributes(self, module):
        """Declared attributes are the class constants and what instances carry, and the
        values fit the declared types; an error class inherits its parent's declarations."""
        made = instances()
        for name in Stub(module).classes():
            cls = getattr(runtime_module(module), name)
            if issubclass(cls, pydantic.BaseModel):
                continue
            declared: dict = {}
            for base in reversed(cls.__mro__):
                if not base.__module__.startswith("trelvane_sdk."):
                    continue
                base_stub = Stub(base.__module__.rpartition(".")[2])
                declared.update(declared_attributes(base_stub, base_stub.classes()[base.__name__]))
            constants = {n: v for n, v in vars(cls).items() if n in declared}
            carried = dict(vars(made[f"{module}.{name}"]))
            assert set(declared) == set(constants) | set(carried), name
            for attribute, value in {**constants, **carried}.items():
                assert conforms(value, declared[attribute]), (name, attribute, value)

    def test_records(self):
        stub = Stub("models")
        for name, node in stub.classes().items():
            cls = getattr(stub.runtime, name)
            fields = [item for item in node.body if isinstance(item, ast.AnnAssign)]
            body = node.body[1:] if ast.get_docstring(node) is not None else node.body
            assert len(fields) == len(body), f"{name} declares more than fields"
            assert [f.target.id for f in fields] == list(cls.model_fields), name
            for item in fields:
                field = cls.model_fields[item.target.id]
                where = f"{name}.{item.target.id}"
                assert stub.evaluate(item.annotation) == field.annotation, where
                required, default, factory, keywords = field_default(stub, item.value)
                assert required == field.is_required(), where
                assert factory is field.default_factory, where
                if not required and factory is None:
                    assert type(default) is type(field.default) and default == field.default, (
                        where)
                assert keywords == runtime_field_keywords(field), where


def test_stubs_installed_beside_the_extension():
    """The package that the tests import carries the repository's stubs and the marker, so
    that the checkers below check these very stubs."""
    installed = Path(trelvane_sdk.__file__).parent
    for source in STUBS.iterdir():
        assert (installed / source.name).read_bytes() == source.read_bytes(), source.name


# ---- docstrings --------------------------------------------------------------------------------

def help_text(obj):
    """What a stub's docstring must be: the object's own __doc__, normalised as
    inspect.cleandoc (and ast.get_docstring) normalise a docstring's indentation."""
    doc = obj.__doc__
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def documented_objects(module: str):
    """(where, stub node, run-time object) of the module and every class and method, each
    overload of a method on its own."""
    stub = Stub(module)
    yield module, stub.tree, stub.runtime
    for name, node in stub.classes().items():
        cls = getattr(stub.runtime, name)
        yield f"{module}.{name}", node, cls
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                yield f"{module}.{name}.{item.name}:{item.lineno}", item, vars(cls)[item.name]


@pytest.mark.parametrize("module", ["trelvane_sdk"] + SUBMODULES)
def test_docstrings_are_the_help_texts(module):
    """Every class and method in the stubs carries the help text that help() shows for it
    (a module carries its own, the package, which has none, none); tools/stub-docs.py
    writes them from the built package."""
    stale = []
    for where, node, obj in documented_objects(module):
        expected = help_text(obj)
        if not isinstance(node, ast.Module):
            assert expected, f"{where} has no help text at run time"
        if ast.get_docstring(node) != expected:
            stale.append(where)
    assert not stale, f"run tools/stub-docs.py: stale docstrings in {stale}"


def test_records_have_their_own_help_texts():
    """A record's help text is its own, not one that pydantic or BaseModel supplies."""
    for name, cls in vars(trelvane_sdk.models).items():
        if isinstance(cls, type) and issubclass(cls, pydantic.BaseModel) and (
                cls is not pydantic.BaseModel):
            assert "__doc__" in vars(cls) and cls.__doc__ != pydantic.BaseModel.__doc__, name
    assert help_text(trelvane_sdk.models.ChatMessage) == "A single chat message."


def run_stub_docs(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "tools" / "stub-docs.py"), *arguments],
                          capture_output=True, text=True, env=checker_environment(),
                          timeout=120)


def test_stub_docs_tool(tmp_path):
    """The tool finds the stubs up to date, names a stub whose docstring has gone stale or
    is missing, and writes the texts back exactly."""
    copy = tmp_path / "trelvane_sdk"
    shutil.copytree(STUBS, copy)
    assert run_stub_docs("--check", str(copy)).returncode == 0
    client = copy / "client.pyi"
    text = client.read_text()
    assert '"""Close the HTTP session."""' in text
    client.write_text(text.replace('"""Close the HTTP session."""', '"""Stale."""'))
    chat = copy / "chat.pyi"
    chat.write_text(re.sub(r'\n\s*"""Chat completions[^"]*"""', "", chat.read_text()))
    result = run_stub_docs("--check", str(copy))
    assert result.returncode == 1
    assert result.stdout.split() == [f"{chat}:", *"docstrings differ from the package".split(),
                                     f"{client}:", *"docstrings differ from the package".split()]
    assert run_stub_docs(str(copy)).returncode == 0
    for source in STUBS.glob("*.pyi"):
        assert (copy / source.name).read_text() == source.read_text(), source.name


# ---- pyright --verifytypes --------------------------------------------------------------------

def test_verifytypes_complete(tmp_path):
    """Every symbol that the package exports has a known type and a docstring."""
    require("pyright")
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--verifytypes", "trelvane_sdk", "--ignoreexternal",
         "--outputjson", "--pythonpath", sys.executable],
        capture_output=True, text=True, env=checker_environment(), cwd=tmp_path,
        timeout=CHECKER_TIMEOUT)
    report = json.loads(result.stdout)
    completeness = report["typeCompleteness"]
    assert Path(completeness["packageRootDirectory"]).resolve() == Path(
        trelvane_sdk.__file__).resolve().parent
    problems = [f"{symbol['name']}: {diagnostic['message']}"
                for symbol in completeness["symbols"] for diagnostic in symbol["diagnostics"]]
    assert problems == []
    counts = completeness["exportedSymbolCounts"]
    assert counts["withUnknownType"] == counts["withAmbiguousType"] == 0, counts
    assert counts["withKnownType"] > 300, counts
    assert completeness["missingFunctionDocStringCount"] == 0
    assert completeness["missingClassDocStringCount"] == 0
    assert completeness["completenessScore"] == 1
    assert result.returncode == 0, result.stdout


# ---- the README's Usage sample ----------------------------------------------------------------

def readme_usage() -> str:
    readme = (ROOT / "README.md").read_text()
    section = readme.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    return block


def test_readme_usage_is_the_checked_sample():
    """tests/typing/readme_usage.py is the README's Usage sample below its leading comments,
    so the checkers below check what the README shows."""
    lines = CHECKED["readme_usage"].read_text().splitlines(keepends=True)
    start = next(i for i, line in enumerate(lines) if not line.startswith("#"))
    assert "".join(lines[start:]) == readme_usage()


# ---- stubtest --------------------------------------------------------------------------------

def test_stubtest_passes(tmp_path):
    require("mypy")
    # The one entry of the allowlist is needed with early pydantic 2 releases only.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "trelvane_sdk", "--allowlist", str(ALLOWLIST),
         "--ignore-unused-allowlist"], capture_output=True, text=True,
        env=checker_environment(), cwd=tmp_path, timeout=CHECKER_TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"found in {1 + len(SUBMODULES)} modules" in result.stdout, result.stdout


# ---- mypy and pyright over user programs -----------------------------------------------------

def expected_errors(path: Path, checker: str) -> set:
    """(line, code) of each "# expect: mypy[code] pyright[rule]" comment in a program."""
    found = set()
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if "# expect:" in line:
            for codes in re.findall(rf"{checker}\[([\w -]+)\]", line):
                found |= {(number, code) for code in codes.split()}
    return found


def program_named(path: str) -> str:
    """The key in CHECKED of a path that a checker reports (absolute or from the root)."""
    where = (ROOT / path).resolve()
    return next(name for name, program in CHECKED.items() if program == where)


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory) -> dict:
    """mypy --strict over the three programs at once: {program: {(line, code), ...}}."""
    require("mypy")
    cache = tmp_path_factory.mktemp("mypy-cache")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
         "--cache-dir", str(cache), "--no-color-output", "--no-error-summary",
         *map(str, CHECKED.values())],
        capture_output=True, text=True, env=checker_environment(), cwd=ROOT,
        timeout=CHECKER_TIMEOUT)
    assert result.returncode in (0, 1) and not result.stderr, result.stdout + result.stderr
    errors: dict = {name: set() for name in CHECKED}
    for line in result.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if match:
            errors[program_named(match[1])].add((int(match[2]), match[3]))
        else:
            assert ": note: " in line, line
    return errors


@pytest.fixture(scope="module")
def pyright_diagnostics(tmp_path_factory) -> dict:
    """pyright over the three programs at once: {program: {(line, rule), ...}}, warnings
    included, run with no system Node on PATH."""
    require("pyright")
    env = checker_environment()
    assert shutil.which("node", path=env["PATH"]) is None
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         *map(str, CHECKED.values())],
        capture_output=True, text=True, env=env, cwd=ROOT, timeout=CHECKER_TIMEOUT)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert report["summary"]["filesAnalyzed"] == len(CHECKED), report["summary"]
    diagnostics: dict = {name: set() for name in CHECKED}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] != "information":
            line = diagnostic["range"]["start"]["line"] + 1
            diagnostics[program_named(diagnostic["file"])].add(
                (line, diagnostic.get("rule", diagnostic["message"])))
    return diagnostics


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
@pytest.mark.parametrize("program", ["readme_usage", "typed_program", "tour"])
def test_checkers_accept(request, checker, program):
    found = request.getfixturevalue({"mypy": "mypy_errors",
                                     "pyright": "pyright_diagnostics"}[checker])
    assert found[program] == set()
    if program != "tour":  # checked as strictly as pyright checks
        assert "# pyright: strict\n" in CHECKED[program].read_text()


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_checkers_flag_mistakes(request, checker):
    found = request.getfixturevalue({"mypy": "mypy_errors",
                                     "pyright": "pyright_diagnostics"}[checker])
    expected = expected_errors(CHECKED["mistakes"], checker)
    assert len(expected) >= 4
    assert found["mistakes"] == expected


# ---- tools/check-wheel.py ---------------------------------------------------------------------

def make_wheel(path: Path, change=None) -> Path:
    files = {"trelvane_sdk/__init__.cpython-311-x86_64-linux-gnu.so": b"\x7fELF",
             "trelvane_sdk-1.0.0.dist-info/METADATA": b"Name: trelvane-sdk\n",
             "trelvane_sdk-1.0.0.dist-info/RECORD": b""}
    files.update({f"trelvane_sdk/{p.name}": p.read_bytes() for p in STUBS.iterdir()})
    if change:
        change(files)
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return path


@pytest.mark.parametrize("change,complaint", [
    (None, None),
    (lambda f: f.pop("trelvane_sdk/py.typed"), "missing: trelvane_sdk/py.typed"),
    (lambda f: f.pop("trelvane_sdk/chat.pyi"), "missing: trelvane_sdk/chat.pyi"),
    (lambda f: f.update({"trelvane_sdk/chat.cpp": b""}), "unexpected: trelvane_sdk/chat.cpp"),
    (lambda f: f.update({"trelvane_sdk/models.pyi": b"class ChatMessage: ...\n"}),
     "differs from stubs/trelvane_sdk/models.pyi"),
    (lambda f: f.pop("trelvane_sdk/__init__.cpython-311-x86_64-linux-gnu.so"),
     "expected one extension module, found 0"),
    (lambda f: f.update({"trelvane_sdk/__init__.abi3.so": b""}),
     "expected one extension module, found 2"),
], ids=["exact", "no-marker", "no-stub", "extra-file", "stale-stub", "no-extension",
        "two-extensions"])
def test_check_wheel(tmp_path, change, complaint):
    wheel = make_wheel(tmp_path / "trelvane_sdk-1.0.0-cp311-cp311-linux_x86_64.whl", change)
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "check-wheel.py"), str(wheel)],
                            capture_output=True, text=True, timeout=60)
    assert "trelvane_sdk/__init__.pyi" in result.stdout
    if complaint is None:
        assert result.returncode == 0, result.stdout
        assert "error" not in result.stdout
    else:
        assert result.returncode == 1
        assert complaint in result.stdout
