"""Prints the package's dependencies held at their declared floors, one requirement a
line: "requests>=2.25" becomes "requests==2.25". A dependency without a ">=" floor is
printed as declared. CI installs these to run the suite against the oldest releases that
pyproject.toml claims to support."""

import re
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python 3.10
    from pip._vendor import tomli as tomllib

REQUIREMENT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?\s*([^;]*)(;.*)?")
FLOOR = re.compile(r">=\s*([^,\s]+)")


def floors(pyproject: Path) -> list[str]:
    dependencies = tomllib.loads(pyproject.read_text())["project"].get("dependencies", [])
    pins = []
    for dependency in dependencies:
        match = REQUIREMENT.fullmatch(dependency)
        floor = FLOOR.search(match.group(3)) if match else None
        if floor is None:
            pins.append(dependency)
            continue
        name, extras, _, marker = match.groups()
        pins.append(f"{name}{extras or ''}=={floor.group(1)}{marker or ''}")
    return pins


if __name__ == "__main__":
    root = Path(__file__).resolve().parent.parent
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "pyproject.toml"
    print("\n".join(floors(path)))
