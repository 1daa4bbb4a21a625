"""The package entry: attributes, exports, module bindings and load order.

Load-order and failure cases run in fresh interpreters, since a package
loads once per process.
"""

import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import trelvane_sdk

EXPORTS = [
    "Trelvane", "TrelvaneClient", "ChatCompletions", "ChatCompletion", "ChatMessage",
    "TenantManager", "Tenant", "FeedbackManager", "Feedback", "TrainingManager", "TrainingJob",
    "TrelvaneError", "AuthenticationError", "RateLimitError", "InvalidRequestError",
    "__version__",
]

MODULES = ["client", "exceptions", "models", "chat", "tenants", "feedback", "training"]

# What each module binds at its top level, in order (its own dunder attributes aside).
BINDINGS = {
    "models": [
        "datetime", "Any", "Dict", "List", "Optional", "BaseModel", "Field",
        "ChatMessage", "ChatCompletionChoice", "ChatCompletionUsage", "ChatCompletion",
        "ChatCompletionChunk", "Tenant", "TenantCreate", "TenantUpdate", "Feedback",
        "FeedbackCreate", "FeedbackStats", "TrainingJob", "TrainingJobCreate",
        "TrainingJobCancel", "Dataset", "DatasetCreate", "ModelInfo", "RerankTier",
        "RerankResult",
    ],
    "exceptions": [
        "Optional", "Dict", "Any", "TrelvaneError", "AuthenticationError", "RateLimitError",
        "InvalidRequestError", "NotFoundError", "ServerError", "TrainingError",
        "TrainingJobNotFoundError", "TrainingDataError", "ConnectionError", "TimeoutError",
    ],
    "chat": [
        "Any", "Dict", "Generator", "List", "Optional", "Union", "json", "ChatMessage",
        "ChatCompletion", "ChatCompletionChoice", "ChatCompletionUsage", "ChatCompletionChunk",
        "InvalidRequestError", "ChatCompletions", "Chat",
    ],
    "tenants": [
        "Any", "Dict", "List", "Optional", "Tenant", "TenantCreate", "TenantUpdate",
        "NotFoundError", "InvalidRequestError", "TenantManager",
    ],
    "feedback": [
        "Any", "Dict", "List", "Optional", "datetime", "Feedback", "FeedbackCreate",
        "FeedbackStats", "InvalidRequestError", "FeedbackManager",
    ],
    "training": [
        "Any", "Dict", "List", "Optional", "datetime", "TrainingJob", "TrainingJobCreate",
        "Dataset", "DatasetCreate", "TrainingError", "TrainingJobNotFoundError",
        "TrainingManager",
    ],
    "client": [
        "os", "json", "Any", "Dict", "Optional", "requests", "Chat", "ChatCompletions",
        "TenantManager", "FeedbackManager", "TrainingManager", "ModelInfo", "TrelvaneError",
        "AuthenticationError", "RateLimitError", "InvalidRequestError", "NotFoundError",
        "ServerError", "TrelvaneConnectionError", "TrelvaneTimeoutError", "TrelvaneClient",
        "Trelvane",
    ],
}


def fresh_environment() -> dict:
    """The environment of a new interpreter that finds the same trelvane_sdk as this one."""
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    path = os.environ.get("PYTHONPATH")
    return {**os.environ, "PYTHONPATH": location + (os.pathsep + path if path else ""),
            "PAGER": "cat"}


def run_fresh(code: str) -> dict:
    """Runs `code` in a new interpreter (which prints one JSON value) and returns that value."""
    env = fresh_environment()
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, cwd=os.path.dirname(__file__), timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def own_names(module) -> list:
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


class TestAttributes:
    def test_descriptive_attributes(self):
        assert trelvane_sdk.__version__ == "1.0.0"
        assert trelvane_sdk.__author__ == "Dovrenti Team"
        assert "@" in trelvane_sdk.__email__
        assert trelvane_sdk.__doc__ is None

    def test_all_lists_the_exports_in_order(self):
        assert trelvane_sdk.__all__ == EXPORTS
        assert type(trelvane_sdk.__all__) is list

    def test_package_namespace_order(self):
        names = own_names(trelvane_sdk)
        # submodules are bound as they finish loading, then the exports, then __all__
        assert names == ["models", "exceptions", "chat", "tenants", "feedback", "training",
                         "client"] + EXPORTS[:-1]
        assert list(vars(trelvane_sdk))[-1] == "__all__"

    @pytest.mark.parametrize("name", MODULES)
    def test_modules_are_attributes_and_registered(self, name):
        module = getattr(trelvane_sdk, name)
        assert sys.modules[f"trelvane_sdk.{name}"] is module
        assert module.__name__ == f"trelvane_sdk.{name}"
        assert module.__package__ == "trelvane_sdk"
        assert module.__spec__.name == f"trelvane_sdk.{name}"
        assert module.__doc__

    @pytest.mark.parametrize("name", ["NotFoundError", "ConnectionError", "TimeoutError",
                                      "ServerError", "Chat", "ModelInfo", "TenantCreate",
                                      "TrainingError", "TrainingDataError", "Any", "requests"])
    def test_unexported_names_are_not_on_the_package(self, name):
        with pytest.raises(AttributeError):
            getattr(trelvane_sdk, name)

    def test_unexported_names_live_in_their_modules(self):
        assert trelvane_sdk.exceptions.NotFoundError.__name__ == "NotFoundError"
        assert trelvane_sdk.exceptions.ConnectionError is not ConnectionError


class TestBindings:
    @pytest.mark.parametrize("module", sorted(BINDINGS))
    def test_each_module_binds_exactly_its_names(self, module):
        assert own_names(getattr(trelvane_sdk, module)) == BINDINGS[module]

    @pytest.mark.parametrize("name,sources", [
        ("ChatMessage", ["chat", "models"]),
        ("ChatCompletion", ["chat", "models"]),
        ("Tenant", ["tenants", "models"]),
        ("Feedback", ["feedback", "models"]),
        ("TrainingJob", ["training", "models"]),
        ("ChatCompletions", ["chat", "client"]),
        ("TenantManager", ["tenants", "client"]),
        ("TrelvaneError", ["exceptions", "client"]),
        ("InvalidRequestError", ["exceptions", "chat", "tenants", "feedback", "client"]),
    ])
    def test_re_exported_objects_are_the_same_object(self, name, sources):
        objects = [getattr(getattr(trelvane_sdk, source), name) for source in sources]
        if name in EXPORTS:
            objects.append(getattr(trelvane_sdk, name))
        assert all(obj is objects[0] for obj in objects)

    def test_aliases(self):
        assert trelvane_sdk.Trelvane is trelvane_sdk.TrelvaneClient
        exceptions = trelvane_sdk.exceptions
        assert trelvane_sdk.client.TrelvaneConnectionError is exceptions.ConnectionError
        assert trelvane_sdk.client.TrelvaneTimeoutError is trelvane_sdk.exceptions.TimeoutError
        assert trelvane_sdk.chat.json is json
        assert trelvane_sdk.client.requests is sys.modules["requests"]

    def test_star_import_binds_exactly_all(self):
        namespace = {}
        exec("from trelvane_sdk import *", namespace)
        assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPORTS)


class TestLoading:
    def test_importing_a_submodule_first_loads_everything(self):
        loaded = run_fresh("""
            import sys, json
            import trelvane_sdk.exceptions
            print(json.dumps(sorted(m for m in sys.modules if m.startswith("trelvane_sdk"))))
        """)
        assert loaded == sorted(["trelvane_sdk"] + [f"trelvane_sdk.{m}" for m in MODULES])

    def test_modules_begin_and_finish_loading_in_order(self):
        orders = run_fresh("""
            import sys, json
            import trelvane_sdk
            begun = [m for m in sys.modules if m.startswith("trelvane_sdk.")]
            finished = [n for n, v in vars(trelvane_sdk).items() if type(v) is type(sys)]
            print(json.dumps([begun, finished]))
        """)
        begun, finished = orders
        assert begun == [f"trelvane_sdk.{m}" for m in
                         ["client", "chat", "models", "exceptions", "tenants", "feedback",
                          "training"]]
        assert finished == ["models", "exceptions", "chat", "tenants", "feedback", "training",
                            "client"]

    def test_importing_sends_nothing_and_reads_no_environment(self):
        seen = run_fresh("""
            import json, os
            import requests
            reads, sent = [], []
            real_getenv = os.getenv
            os.getenv = lambda key, default=None: reads.append(key) or real_getenv(key, default)
            requests.Session.request = lambda *args, **kwargs: sent.append(args)
            import trelvane_sdk
            print(json.dumps({"sent": len(sent), "reads": [k for k in reads if "TRELVANE" in k]}))
        """)
        assert seen == {"sent": 0, "reads": []}

    @pytest.mark.parametrize("refused", ["requests", "pydantic"])
    def test_a_missing_dependency_fails_the_import_and_rolls_back(self, refused):
        outcome = run_fresh(f"""
            import json, sys

            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == {refused!r} or name.startswith({refused!r} + "."):
                        raise ImportError("refused: " + name, name=name)
                    return None

            hook = Refuse()
            sys.meta_path.insert(0, hook)
            try:
                import trelvane_sdk
            except ImportError as error:
                failure = [type(error).__name__, str(error), error.name]
            else:
                failure = None
            left = sorted(m for m in sys.modules if m.startswith("trelvane_sdk"))
            sys.meta_path.remove(hook)
            import trelvane_sdk
            client = trelvane_sdk.TrelvaneClient(api_key="k")
            print(json.dumps({{"failure": failure, "left": left,
                               "second": type(client).__name__,
                               "loaded": len([m for m in sys.modules
                                              if m.startswith("trelvane_sdk")])}}))
        """)
        assert outcome["failure"] == ["ImportError", f"refused: {refused}", refused]
        assert outcome["left"] == []
        assert outcome["second"] == "TrelvaneClient"
        assert outcome["loaded"] == 8

    # What the clean-up of a failed load runs into: a key of sys.modules that collides with
    # the half-loaded module's name raises from its __eq__ the first `shots` times it is
    # compared once `requests` has been refused, which is while trelvane_sdk.client loads.
    # An interrupt goes on in place of the ImportError, with it as its context; an ordinary
    # error is forgiven, and the ImportError goes on. The half-loaded module is removed all
    # the same, unless both attempts at the removal are interrupted.
    @pytest.mark.parametrize("raised,shots,expected_chain,left", [
        ("KeyboardInterrupt", 1, ["KeyboardInterrupt", "ImportError"], []),
        ("SystemExit", 1, ["SystemExit", "ImportError"], []),
        ("ValueError", 1, ["ImportError"], []),
        ("KeyboardInterrupt", 2, ["KeyboardInterrupt", "KeyboardInterrupt", "ImportError"],
         ["trelvane_sdk.client"]),
    ])
    def test_an_interrupt_during_the_clean_up_goes_on(self, raised, shots, expected_chain, left):
        outcome = run_fresh(f"""
            import json, sys

            class Trap(str):
                shots = 0
                def __hash__(self):
                    return hash("trelvane_sdk.client")
                def __eq__(self, other):
                    if Trap.shots:
                        Trap.shots -= 1
                        raise {raised}("during the clean-up")
                    return str.__eq__(self, other)

            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == "requests":
                        Trap.shots = {shots}
                        raise ImportError("refused: requests", name=name)

            sys.modules[Trap("trap")] = None
            hook = Refuse()
            sys.meta_path.insert(0, hook)
            try:
                import trelvane_sdk
            except BaseException as error:
                chain = []
                while error is not None:
                    chain.append(type(error).__name__)
                    error = error.__context__
            Trap.shots = 0
            left = sorted(m for m in sys.modules if m.startswith("trelvane_sdk"))
            sys.meta_path.remove(hook)
            import trelvane_sdk
            client = trelvane_sdk.TrelvaneClient(api_key="k")
            print(json.dumps({{"chain": chain, "left": left, "second": type(client).__name__}}))
        """)
        assert outcome == {"chain": expected_chain, "left": left, "second": "TrelvaneClient"}


def public_classes():
    for module_name in MODULES:
        module = getattr(trelvane_sdk, module_name)
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__:
                yield value


class TestDocumentation:
    @pytest.mark.parametrize("cls", list(public_classes()), ids=lambda c: c.__qualname__)
    def test_every_class_and_method_has_a_help_text(self, cls):
        assert inspect.getdoc(cls)
        for name, member in vars(cls).items():
            if callable(member) and not isinstance(member, type):
                assert inspect.getdoc(member), f"{cls.__name__}.{name}"
                inspect.signature(member)

    @pytest.mark.parametrize("module", MODULES)
    def test_pydoc_renders_each_module(self, module):
        result = subprocess.run([sys.executable, "-m", "pydoc", f"trelvane_sdk.{module}"],
                                capture_output=True, text=True, timeout=60,
                                env=fresh_environment())
        assert result.returncode == 0, result.stderr
        assert f"trelvane_sdk.{module}" in result.stdout
        assert "Traceback" not in result.stdout + result.stderr
