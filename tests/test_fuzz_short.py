"""A short, seeded pass of the parser fuzzer (bench/fuzz_parsers.py runs the long one)."""

import os
import subprocess
import sys

import trelvane_sdk

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def test_seeded_fuzz_pass_finds_no_crash_and_no_unexpected_exception():
    location = os.path.dirname(os.path.dirname(os.path.abspath(trelvane_sdk.__file__)))
    env = {**os.environ, "PYTHONPATH": location}
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "fuzz_parsers.py"), "--engine", "random",
         "--runs", "4000", "--seed", "7", "--jobs", "2"],
        capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "crashes: 0" in result.stdout
    assert "findings: 0" in result.stdout
    assert "inputs: 4000 of 4000" in result.stdout
