#!/usr/bin/env python3
"""Fails when a file of the daemon includes a header of a layer above its own.

The folders of daemon/src are the layers (docs/architecture.md); a unit test
under daemon/test/unit/<layer> keeps to the same rule as its layer. The link
step already refuses most upward uses; this also catches header-only ones.

    check_layers.py <daemon folder>
"""

import re
import sys
from pathlib import Path

# What each layer may include, itself included.
ALLOWED = {
    "base": {"base"},
    "data": {"base", "data"},
    "command": {"base", "data", "command"},
    "ws": {"base", "data", "ws"},
    "task": {"base", "data", "command", "ws", "task"},
    "cronjob": {"base", "data", "command", "cronjob"},
    "main": {"base", "data", "command", "ws", "task", "cronjob", "main"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def check(daemon):
    problems = []
    roots = [daemon / "src", daemon / "test" / "unit"]
    for root in roots:
        for layer, allowed in ALLOWED.items():
            folder = root / layer
            if not folder.is_dir():
                continue
            for path in sorted(folder.rglob("*")):
                if path.suffix not in (".hpp", ".cpp"):
                    continue
                for included in INCLUDE.findall(path.read_text()):
                    if included in ALLOWED and included not in allowed:
                        problems.append(f"{path.relative_to(daemon)}: a {layer} file includes {included}/")
    return problems


def main():
    problems = check(Path(sys.argv[1]))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
