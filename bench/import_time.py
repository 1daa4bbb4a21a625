"""Import time of trelvane_sdk against its two dependencies alone.

Every measurement runs in a fresh interpreter. The configurations are interleaved (each
round runs each of them once, in a shuffled order) so that noise on a shared machine hits
them all alike; the table gives medians over the rounds, side by side from one run:

    import requests, pydantic                    the dependencies, as imported by name
    ... ; from pydantic import BaseModel, Field  plus pydantic's model machinery, which
                                                 pydantic loads lazily on first use
    import trelvane_sdk                          the library

"import" is the wall time of the import statement inside the fresh interpreter, "process"
the wall time of the whole interpreter run (start-up included). The difference between the
library and the first line is what importing the library costs on top of its dependencies.

When that share is above the budget, the benchmark shows where it goes: the modules that
importing the library loads besides its own (from -X importtime), and, with pydantic's
machinery already loaded and warm, the library's own modules and the part of them that is
pydantic building the nineteen record classes. --profile adds a cProfile listing of that
last step.

Run from the repository root after tools/dev-build.sh:

    PYTHONPATH=build/stage:. python bench/import_time.py [--rounds 21] [--profile]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

BUDGET_MS = 25.0

CONFIGS = [
    ("requests + pydantic", "import requests, pydantic"),
    ("+ BaseModel, Field", "import requests, pydantic; from pydantic import BaseModel, Field"),
    ("trelvane_sdk", "import trelvane_sdk"),
]

TIMED = """
import time
_start = time.perf_counter()
{statement}
print(time.perf_counter() - _start)
"""

# With the dependencies loaded and pydantic warm (one throwaway record built, so that its
# one-off work such as plugin discovery is done), time the library's import, then the
# creation of classes equal to its nineteen records by pydantic's own metaclass.
BREAKDOWN = """
import json, time
import requests, pydantic
from pydantic import BaseModel, Field

start = time.perf_counter()
class Warm(BaseModel):
    x: int = 0
warm = time.perf_counter() - start

start = time.perf_counter()
import trelvane_sdk
library = time.perf_counter() - start

from trelvane_sdk import models
metaclass = type(BaseModel)
names = [n for n, v in vars(models).items()
         if isinstance(v, type) and issubclass(v, BaseModel) and v is not BaseModel]

def namespace(cls):
    ns = {"__module__": "bench_records", "__qualname__": cls.__name__,
          "__annotations__": dict(cls.__annotations__), "__doc__": cls.__doc__}
    for name, info in cls.model_fields.items():
        plain = not (info.description or info.metadata or info.default_factory)
        if not info.is_required() and plain:
            ns[name] = info.default
        elif not plain:
            ns[name] = info
    return ns

spaces = [(name, namespace(getattr(models, name))) for name in names]
start = time.perf_counter()
for name, ns in spaces:
    metaclass(name, (BaseModel,), ns, __pydantic_reset_parent_namespace__=False)
records = time.perf_counter() - start
print(json.dumps({"warm": warm, "library": library, "records": records, "count": len(names)}))
"""

PROFILE = """
import cProfile, pstats
import requests, pydantic
from pydantic import BaseModel, Field
class Warm(BaseModel):
    x: int = 0
profile = cProfile.Profile()
profile.enable()
import trelvane_sdk
profile.disable()
pstats.Stats(profile).sort_stats("cumulative").print_stats(25)
"""


def run(code: str, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, *options, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env=os.environ,
    )


def timed(statement: str) -> tuple[float, float]:
    """(import seconds, process seconds) of one fresh interpreter."""
    start = time.perf_counter()
    done = run(TIMED.format(statement=statement))
    process = time.perf_counter() - start
    return float(done.stdout.strip().splitlines()[-1]), process


def measure(rounds: int) -> dict[str, list[tuple[float, float]]]:
    for _, statement in CONFIGS:  # warm the file cache and the bytecode caches
        timed(statement)
    samples: dict[str, list[tuple[float, float]]] = {label: [] for label, _ in CONFIGS}
    for _ in range(rounds):
        order = list(CONFIGS)
        random.shuffle(order)
        for label, statement in order:
            samples[label].append(timed(statement))
    return samples


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:8.1f}"


def import_breakdown() -> list[tuple[str, float]]:
    """Self time (seconds) by top-level package of the modules that `import trelvane_sdk`
    loads once requests and pydantic are imported (one -X importtime run)."""
    done = run("import requests, pydantic; import trelvane_sdk", "-X", "importtime")
    lines = done.stderr.splitlines()
    start = max(i for i, line in enumerate(lines) if line.rstrip().endswith("| pydantic"))
    totals: dict[str, float] = {}
    for line in lines[start + 1 :]:
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        self_us, _, name = (part.strip() for part in line[len("import time:") :].split("|"))
        root = name.split(".")[0]
        totals[root] = totals.get(root, 0.0) + int(self_us) / 1e6
    return sorted(totals.items(), key=lambda item: -item[1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=21, help="runs of each (at least 15)")
    parser.add_argument("--profile", action="store_true", help="print a cProfile listing")
    args = parser.parse_args()
    rounds = max(args.rounds, 15)

    samples = measure(rounds)
    medians = {
        label: tuple(statistics.median(s[i] for s in runs) for i in (0, 1))
        for label, runs in samples.items()
    }
    base_label, machinery_label, library_label = (label for label, _ in CONFIGS)
    print(f"{rounds} fresh interpreters per configuration, interleaved; medians in ms")
    print(f"{'':24}{'import':>8}{'process':>10}")
    for label, (imported, process) in medians.items():
        print(f"{label:24}{ms(imported)}  {ms(process)}")
    share = medians[library_label][0] - medians[base_label][0]
    beyond = medians[library_label][0] - medians[machinery_label][0]
    process_share = medians[library_label][1] - medians[base_label][1]
    print(f"{'library share':24}{ms(share)}  {ms(process_share)}   (trelvane_sdk - deps)")
    print(f"{'  beyond BaseModel':24}{ms(beyond)}{'':10}   (trelvane_sdk - deps and BaseModel)")
    print(f"{'ratio':24}{medians[library_label][0] / medians[base_label][0]:8.2f}x")

    if share * 1e3 <= BUDGET_MS and not args.profile:
        return
    print(f"\nlibrary share {share * 1e3:.1f} ms (budget {BUDGET_MS:.0f} ms); where it goes:")
    print("self time of what `import trelvane_sdk` loads after requests and pydantic:")
    for root, seconds in import_breakdown()[:8]:
        print(f"  {root[:30]:30}{ms(seconds)}")
    parts = [json.loads(run(BREAKDOWN).stdout) for _ in range(5)]
    part = {key: statistics.median(p[key] for p in parts) for key in parts[0]}
    print("with pydantic's machinery loaded (median of 5 fresh interpreters):")
    print(f"  {'first record class (warm-up)':30}{ms(part['warm'])}")
    print(f"  {'import trelvane_sdk':30}{ms(part['library'])}")
    print(f"  {'  the same records via pydantic':30}{ms(part['records'])}   "
          f"({int(part['count'])} classes through pydantic's metaclass)")  # fmt: skip
    print(f"  {'  the rest of the library':30}{ms(part['library'] - part['records'])}")
    if args.profile:
        print(run(PROFILE).stdout)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import loopback_guard

    sys.exit(loopback_guard.checked_main(main))
