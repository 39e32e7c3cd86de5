"""What /proc says of a process, for the benchmarks: its processor time and
its resident memory (of an emulated program too)."""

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


# qemu-user keeps a 64-bit guest's memory below 1 TiB of its own address
# space; its own code, heap and translation cache lie above.
GUEST_SPACE_END = 1 << 40


def guest_rss_bytes(pid):
    """The resident memory of the program a qemu-user process runs: the
    pages of the mappings that lie in the guest's address space. (Checked
    against a native run: an amd64 daemon under qemu-x86_64 comes within
    2 % of its own RSS.)"""
    total, start = 0, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        first = line.split(maxsplit=1)[0]
        if "-" in first and not first.endswith(":"):
            start = int(first.split("-")[0], 16)
        elif first == "Rss:" and start is not None and start < GUEST_SPACE_END:
            total += int(line.split()[1]) * 1024
    return total
