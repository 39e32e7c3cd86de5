"""What /proc says of a process, for the benchmarks: its processor time and
its resident memory."""

import os
from pathlib import Path


def _times(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return [int(f) / os.sysconf("SC_CLK_TCK") for f in fields[11:15]]


def cpu_seconds(pid):
    """User and system time of the process."""
    return sum(_times(pid)[:2])


def cpu_seconds_with_children(pid):
    """The process's time and that of the children it has reaped (the
    scripts and tools it ran)."""
    return sum(_times(pid))


def rss_bytes(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0
