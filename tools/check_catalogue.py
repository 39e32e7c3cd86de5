#!/usr/bin/env python3
"""Fails when the development server's copy of the command catalogue
(console/zendrix_console/catalogue.json) differs from what the daemon prints with
--catalogue: a command added, removed or changed on one side only.

usage: check_catalogue.py CATALOGUE_JSON DAEMON...
(DAEMON... is the daemon's command line: an emulator in front of a daemon
built for another architecture)
"""

import json
import subprocess
import sys


def main():
    copy, daemon = sys.argv[1], sys.argv[2:]
    printed = subprocess.run([*daemon, "--catalogue"], capture_output=True, text=True, check=True).stdout
    theirs = {c["name"]: c for c in json.loads(printed)["commands"]}
    with open(copy, encoding="utf-8") as f:
        ours = {c["name"]: c for c in json.load(f)["commands"]}
    problems = [f"only in the daemon: {n}" for n in theirs if n not in ours]
    problems += [f"only in {copy}: {n}" for n in ours if n not in theirs]
    problems += [f"differs: {n}" for n in ours if n in theirs and ours[n] != theirs[n]]
    if list(ours) != list(theirs) and not problems:
        problems.append("the commands are in another order")
    if problems:
        print("\n".join(problems))
        print(f"refresh it: {' '.join(daemon)} --catalogue > {copy}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
