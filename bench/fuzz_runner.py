"""What the fuzzers under bench/ share: seeded batches of inputs run in worker
processes, `jobs` at a time, so that a worker that dies (a crash) is counted
rather than ending the run, and one report of the inputs run, the crashes,
the findings and the outcomes seen.

A worker prints one JSON line at the end, {"outcomes": {...}, "findings": [...]};
a worker that exits otherwise than with status 0 is a crash of its batch.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import subprocess
import sys
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple

Batch = Tuple[int, int]  # what a worker is given, for example (seed, inputs)


class BatchResult(NamedTuple):
    batch: Batch
    returncode: int
    stdout: str
    stderr: str  # empty unless asked for


def plan_batches(runs: int, per_worker: int, first: Callable[[int], int]) -> List[Batch]:
    """`runs` inputs cut into batches of at most `per_worker`: (first(index), count)."""
    return [(first(index), min(per_worker, runs - index * per_worker))
            for index in range((runs + per_worker - 1) // per_worker)]


def _run(command: Sequence[str], batch: Batch, env, capture_stderr: bool) -> BatchResult:
    result = subprocess.run(command, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE if capture_stderr else None,
                            text=True, errors="replace", env=env)
    return BatchResult(batch, result.returncode, result.stdout, result.stderr or "")


def run_batches(command: Callable[[Batch], Sequence[str]], batches: Iterable[Batch], jobs: int,
                env=None, capture_stderr: bool = False,
                after: Optional[Callable[[BatchResult], Iterable[Batch]]] = None,
                ) -> List[BatchResult]:
    """Runs `command(batch)` for every batch, at most `jobs` at once. `after`, given
    each result as it comes, may hand back further batches (to go on after a crash)."""
    pending = list(batches)
    results: List[BatchResult] = []
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        running = set()
        while pending or running:
            while pending and len(running) < max(1, jobs):
                batch = pending.pop(0)
                running.add(pool.submit(_run, command(batch), batch, env, capture_stderr))
            done, running = wait(running, return_when=FIRST_COMPLETED)
            for future in done:
                result = future.result()
                results.append(result)
                if after is not None:
                    pending.extend(after(result) or ())
    return results


def worker_report(outcomes, findings) -> None:
    """The last line a worker prints."""
    print(json.dumps({"outcomes": outcomes, "findings": findings}))
    sys.stdout.flush()


def read_report(stdout: str) -> dict:
    return json.loads(stdout.strip().splitlines()[-1])


def report_and_status(runs, outcomes, findings, crashes, elapsed, most: int = 0) -> int:
    """Prints the report; 1 when there is a crash or a finding. `most` > 0 shows only
    that many of the most frequent outcomes."""
    finding_count = sum(v for k, v in outcomes.items() if k.startswith("FINDING"))
    print(f"inputs: {sum(outcomes.values())} of {runs} in {elapsed:.1f} s")
    print(f"crashes: {len(crashes)}")
    print(f"findings: {finding_count}")
    print("outcomes:")
    ranked = sorted(outcomes.items(), key=lambda item: (-item[1], item[0]))
    shown = ranked[:most] if most > 0 else ranked
    for name, count in shown:
        print(f"  {count:>9}  {name}")
    if len(shown) < len(ranked):
        print(f"  ({len(ranked) - len(shown)} rarer outcomes not shown)")
    for crash in crashes:
        print("CRASH", crash)
    for finding in findings:
        print("FINDING", finding)
    return 1 if crashes or finding_count else 0


def add_run_arguments(parser: argparse.ArgumentParser, runs: int) -> None:
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))


def merge(results: Iterable[BatchResult], crash: Callable[[BatchResult], dict]):
    """Outcome counts, findings and crashes of finished batches."""
    outcomes = collections.Counter()
    findings, crashes = [], []
    for result in results:
        if result.returncode != 0:
            crashes.append(crash(result))
            continue
        report = read_report(result.stdout)
        outcomes.update(report["outcomes"])
        findings.extend(report["findings"])
    return outcomes, findings, crashes
