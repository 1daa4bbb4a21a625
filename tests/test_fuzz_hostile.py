"""A short, seeded pass of the hostile-object fuzzer (bench/fuzz_hostile.py runs the long
one), the shapes of input it must be able to make, and how it judges a step."""

import os
import re
import subprocess
import sys

import pytest

import trelvane_sdk

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BENCH = os.path.join(ROOT, "bench")
# On the build before borrowed references were made owned in signatures and upload
# rewinds, inputs 2159 and 2074 of this pass crashed in the signature builder, 2124 and
# 1383 used a freed file in the upload rewind, and 1353 lost a KeyboardInterrupt there.
SEED, RUNS = 6, 3000


@pytest.fixture(scope="module")
def fuzz():
    sys.path.insert(0, BENCH)
    try:
        import fuzz_hostile
    finally:
        sys.path.remove(BENCH)
    return fuzz_hostile


def test_seeded_hostile_pass_finds_no_crash_and_no_finding():
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    env = {**os.environ, "PYTHONPATH": location}
    result = subprocess.run(
        [sys.executable, os.path.join(BENCH, "fuzz_hostile.py"), "--runs", str(RUNS),
         "--seed", str(SEED), "--jobs", "2", "--no-triage"],
        capture_output=True, text=True, env=env, timeout=600)
    hint = (f"\n(replay one input with: python bench/fuzz_hostile.py --replay {SEED}:N; "
            "drop --no-triage for shrunk reproducers)")
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:] + hint
    assert "crashes: 0" in result.stdout
    assert "findings: 0" in result.stdout
    assert f"inputs: {RUNS} of {RUNS}" in result.stdout


# What the inputs of the short pass must include: the shapes of faults that were found by
# hand, so that the pass would have found them. Each is a tag pattern of the generator.
SHAPES = [
    # inspect.signature of a native function whose __annotations__ has a key whose
    # __eq__ reassigns __defaults__ while the signature is being built
    pytest.param(["set:__annotations__",
                  r"(str|object)\.__eq__@0:f\.__defaults__ = [^:]*:return",
                  r"read:.*signature"], "function", id="annotation-key-reassigns-defaults"),
    # an upload whose file's tell() empties the files mapping, with a connection failure
    # and attempts left, so that the upload is retried
    pytest.param([r"file\.tell@0:files\.(clear|pop)\(", r"session:failures=[12]",
                  r"client:retries=[23]"], "request", id="tell-empties-files-on-retry"),
    # an upload whose file's tell() raises KeyboardInterrupt
    pytest.param([r"file\.tell@0:[^:]*:interrupt KeyboardInterrupt"], "request",
                 id="tell-raises-keyboard-interrupt"),
    # json.JSONDecodeError rebound to a tuple nested a million deep, then a stream
    # with an event that is not JSON (the matching recursed until the C stack ran out)
    pytest.param([r"rebind:(stream|stream-direct):nested 10\*\*6"], "rebind",
                 id="decoding-error-rebound-to-a-deep-tuple"),
    # requests' exception rebound to a non-class (taken for "no match") before a failure
    pytest.param([r"rebind:transport:(int|None|text|instance|tuple with int)"], "rebind",
                 id="transport-error-rebound-to-a-non-class"),
    # a key planted ahead of json._default_decoder whose __eq__ deletes it and imports
    # the library afresh, in the middle of the stream's check of json's decoder
    pytest.param([r"plant:json\._default_decoder",
                  r"reimport:stream:key:.*del json\._default_decoder; fresh_import"],
                 "reimport", id="decoder-deleted-and-library-reimported-mid-check"),
    # a finaliser run by a collection mid-call that re-imports or deletes
    pytest.param([r"reimport:[^:]*:finaliser:"], "reimport", id="finaliser-mid-call"),
    # threads making the first calls of a request method while a collection lets the GIL go
    pytest.param([r"race:(request|tenants\.list|create|stream|list_models):"], "race",
                 id="threads-race-first-calls"),
    # a sub-interpreter importing the library after the main one did, and before it
    pytest.param([r"subinterp:main>[^:]*(legacy|isolated|config)"], "subinterp",
                 id="sub-interpreter-after-the-main-one"),
    pytest.param([r"subinterp:(legacy|isolated|config)>"], "subinterp",
                 id="sub-interpreter-first"),
]


@pytest.fixture(scope="module")
def short_pass_programs(fuzz):
    return [fuzz.generate(SEED, index) for index in range(RUNS)]


@pytest.mark.parametrize("patterns, scenario", SHAPES)
def test_short_pass_makes_the_shape(short_pass_programs, patterns, scenario):
    matching = [index for index, program in enumerate(short_pass_programs)
                if program.name == scenario and all(
                    any(re.fullmatch(pattern + ".*", tag) for tag in program.tags)
                    for pattern in patterns)]
    assert matching, f"no input of seed {SEED} has the shape {patterns}"


def test_inputs_are_the_same_for_the_same_seed(fuzz):
    first = [fuzz.generate(SEED, index).body for index in range(50)]
    assert first == [fuzz.generate(SEED, index).body for index in range(50)]
    assert len(set(first)) == len(first)


CLASS = """
class Hostile(str):
    def __eq__(self, other):
        if fire(1, 0):
            raise failure({raised})
        return super().__eq__(other)
    __hash__ = str.__hash__
"""

# A step that looks the hostile key up in a Python dict through code that handles the
# error one way or another, and the finding the judge must make of it.
JUDGED = [
    ("KeyboardInterrupt", "{'x': 1}.get(Hostile('x'))", []),
    ("KeyboardInterrupt", "swallow(lambda: {'x': 1}.get(Hostile('x')))", ["swallowed"]),
    ("KeyboardInterrupt", "replace(lambda: {'x': 1}.get(Hostile('x')))", []),
    ("KeyboardInterrupt", "forget(lambda: {'x': 1}.get(Hostile('x')))", ["swallowed"]),
    ("ValueError", "swallow(lambda: {'x': 1}.get(Hostile('x')))", []),
    ("ValueError", "system_error()", ["SystemError"]),
]

HELPERS = """
def swallow(use):
    try:
        use()
    except BaseException:
        pass


def replace(use):  # a new error with the interrupt as its context, as Python chains it
    try:
        use()
    except BaseException:
        raise LookupError("replaced")


def forget(use):  # a new error that has lost the interrupt
    try:
        use()
    except BaseException:
        pass
    raise LookupError("replaced")


def system_error():
    raise SystemError("bad internal call")
"""


@pytest.mark.parametrize("raised, statement, kinds", JUDGED)
def test_judge_finds_swallowed_interrupts_and_system_errors(fuzz, raised, statement, kinds):
    body = (CLASS.format(raised=raised) + HELPERS
            + f"with step({statement!r}):\n    {statement}\n")
    program = fuzz.Program("judged", body, [], set())
    _, found = fuzz.run_program(fuzz.load_prelude(), program, "<judged>")
    assert [finding[0] for finding in found] == kinds


# A use that the library stands in for an except clause, and what the judge makes of
# it: the clause's outcome, computed by Python's own except, against what the use did.
REBOUND = [
    # a non-class target: the clause raises TypeError with the guarded error as context
    ("42", "raise_type_error()", []),
    ("42", "raise_json_error()", ["differs"]),
    # a class that matches: the library's outcome with the genuine class stands
    ("(LookupError, GENUINE['JSONDecodeError'])", "baseline_use()", []),
    ("(LookupError, GENUINE['JSONDecodeError'])", "raise_type_error()", ["differs"]),
    # no match: the decoding error goes on
    ("KeyError", "raise_json_error()", []),
    ("nested(10 ** 6)", "raise_type_error()", []),
]

REBOUND_HELPERS = """
def baseline_use():
    return None


def raise_json_error():
    raise GENUINE["JSONDecodeError"]("Expecting value", "x", 0)


def raise_type_error():
    try:
        raise_json_error()
    except ValueError:
        raise TypeError("catching classes that do not inherit from BaseException is not "
                        "allowed")
"""


@pytest.mark.parametrize("target, use, kinds", REBOUND)
def test_judge_compares_with_the_except_clause(fuzz, target, use, kinds):
    body = (REBOUND_HELPERS + "baseline = ending(baseline_use)\n"
            + f"got = ending(lambda: {use})\n"
            + f"with step('compare'):\n    same_as_except('site', got, "
              f"decoding_expected({target}, baseline))\n")
    program = fuzz.Program("judged", body, [], set())
    _, found = fuzz.run_program(fuzz.load_prelude(), program, "<judged>")
    assert [finding[0] for finding in found] == kinds


# A script run in a fresh interpreter, and what the judge makes of its end.
FRESH = [
    ("print('done')", None, []),
    ("import os; os.abort()", None, ["child"]),
    ("import faulthandler, time; faulthandler.dump_traceback_later(1, exit=True); "
     "time.sleep(30)", None, ["child"]),
    ("print('FINDING sub-interpreter (legacy, first) imported: ...'); print('done')", None,
     ["child"]),
    ("pass", None, ["child"]),  # no answer
    # the same hang with a Python function in place of the library: the harness's own
    ("import faulthandler, time; faulthandler.dump_traceback_later(1, exit=True); "
     "time.sleep(30)", True, []),
    ("import os, time; time.sleep(1) if os.environ['TWIN'] == '1' else os.abort()", True,
     ["child"]),
]


@pytest.mark.parametrize("script, twin, kinds", FRESH)
def test_judge_finds_crashes_and_hangs_of_a_fresh_process(fuzz, script, twin, kinds):
    body = (f"with step('fresh'):\n    in_fresh_process('fresh', {script!r}, 5, "
            f"twin={twin!r})\n")
    program = fuzz.Program("judged", body, [], set())
    _, found = fuzz.run_program(fuzz.load_prelude(), program, "<judged>")
    assert [finding[0] for finding in found] == kinds


def test_a_refused_lookup_is_a_finding_of_its_step(fuzz, tmp_path):
    from tests.support import loopback

    body = ("import socket\nwith step('lookup'):\n"
            "    try:\n        socket.getaddrinfo('proxy.trelvane.ai', 443)\n"
            "    except OSError:\n        pass\n")
    program = fuzz.Program("judged", body, [], set())
    with loopback.use_log(str(tmp_path / "refused.jsonl")):
        _, found = fuzz.run_program(fuzz.load_prelude(), program, "<judged>")
    assert [(finding[0], finding[2]) for finding in found] == [
        ("loopback", "name lookup ('proxy.trelvane.ai', 443)")]
