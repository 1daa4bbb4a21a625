#!/usr/bin/env python3
"""Check that built wheels hold exactly the package's files.

    python tools/check-wheel.py dist/trelvane_sdk-*.whl

A wheel must hold the compiled extension trelvane_sdk/__init__.<suffix>, the
type stubs of stubs/trelvane_sdk/ (the same bytes) with the py.typed marker,
and nothing else apart from its .dist-info folder. Lists each wheel's files and
exits non-zero when a file is missing, unexpected or differs from its source.
"""

import re
import sys
import zipfile
from pathlib import Path

STUBS = Path(__file__).resolve().parent.parent / "stubs" / "trelvane_sdk"
EXTENSION = re.compile(r"trelvane_sdk/__init__\.[A-Za-z0-9_.-]+\.(so|pyd)")


def check(wheel: Path) -> list[str]:
    with zipfile.ZipFile(wheel) as archive:
        names = [info.filename for info in archive.infolist() if not info.is_dir()]
        print(f"{wheel.name}:")
        for name in names:
            print(f"  {name}")
        problems = []
        payload = [name for name in names if not name.split("/")[0].endswith(".dist-info")]
        extensions = [name for name in payload if EXTENSION.fullmatch(name)]
        if len(extensions) != 1:
            problems.append(f"expected one extension module, found {len(extensions)}")
        stubs = {f"trelvane_sdk/{path.name}": path for path in sorted(STUBS.iterdir())}
        for name in sorted(set(stubs) - set(payload)):
            problems.append(f"missing: {name}")
        for name in payload:
            if name in stubs:
                if archive.read(name) != stubs[name].read_bytes():
                    problems.append(f"differs from {stubs[name].relative_to(STUBS.parent.parent)}:"
                                    f" {name}")
            elif name not in extensions:
                problems.append(f"unexpected: {name}")
    return problems


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for argument in argv:
        problems = check(Path(argument))
        for problem in problems:
            print(f"  error: {problem}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
