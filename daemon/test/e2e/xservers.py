"""Headless X servers and a local RTSP stream for the end-to-end tests."""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

XORG_DUMMY_CONF = """
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
{inputs}
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1280x800" 83.50 1280 1352 1480 1680 800 803 809 831
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x800"
    Virtual 1920 1920
  EndSubSection
EndSection
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
{layout}
EndSection
"""

TOUCH_CONTROLLERS = [
    "Zytronic Displays Limited Zytronic Touchscreen Controller",
    "USBest Technology SiS HID Touch Controller",
    "Silicon Integrated System Co. SiS HID Touch Controller",
    "Spare Touch 9",  # gets the device id 9
]


def free_displays():
    """Display numbers not in use, each parallel test worker in a range of its
    own (pytest-xdist names them gw0, gw1, ...), so two workers never race
    for one number."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    first = 50 + 40 * (int(worker[2:]) if worker[2:].isdigit() else 0)
    for n in range(first, first + 40):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            yield n


class XServer:
    def __init__(self, argv_for, env=None, workdir=None):
        # A number another program took meanwhile makes the server end at
        # once: the next free one is tried.
        for number in free_displays():
            self.number = number
            self.display = f":{number}"
            self.proc = subprocess.Popen(argv_for(self.display), env=env, cwd=workdir, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if subprocess.run(["xdpyinfo", "-display", self.display], capture_output=True).returncode == 0:
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
            self.stop()
            if self.proc.returncode is None or time.monotonic() >= deadline:
                break
        raise RuntimeError(f"the X server {argv_for(':N')[0]} did not start")

    def run(self, *argv):
        return subprocess.run(list(argv), env={**os.environ, "DISPLAY": self.display}, capture_output=True, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def xvfb(depth=24, size="1280x800"):
    return XServer(lambda d: ["Xvfb", d, "-screen", "0", f"{size}x{depth}", "-nolisten", "tcp", "-noreset"])


def xorg_dummy(workdir):
    inputs = "".join(
        f'Section "InputDevice"\n  Identifier "{name}"\n  Driver "mouse"\n  Option "Protocol" "PS/2"\n'
        f'  Option "Device" "/dev/null"\nEndSection\n' for name in TOUCH_CONTROLLERS)
    layout = "".join(f'  InputDevice "{name}"' + (' "CorePointer"' if i == len(TOUCH_CONTROLLERS) - 1 else "") + "\n"
                     for i, name in enumerate(TOUCH_CONTROLLERS))
    conf = Path(workdir) / "xorg-dummy.conf"
    conf.write_text(XORG_DUMMY_CONF.format(inputs=inputs, layout=layout))
    log = Path(workdir) / "xorg.log"
    return XServer(lambda d: ["Xorg", d, "-noreset", "-nolisten", "tcp", "-config", str(conf), "-logfile", str(log)],
                   workdir=workdir)


def xephyr(host):
    env = {**os.environ, "DISPLAY": host.display}
    return XServer(lambda d: ["Xephyr", d, "-screen", "1024x768", "-noreset", "-nolisten", "tcp"], env=env)


RTSP_SERVER = r"""
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( videotestsrc is-live=true pattern=smpte ! video/x-raw,format=I420,width=640,height=360,"
                   "framerate=10/1 ! jpegenc ! rtpjpegpay name=pay0 pt=26 )")
factory.set_shared(True)
server.get_mount_points().add_factory("/test", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
"""


class RtspStream:
    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", RTSP_SERVER, str(self.port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("the RTSP test stream did not start")
        self.url = f"rtsp://127.0.0.1:{self.port}/test"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def have(*tools):
    return all(shutil.which(t) for t in tools)
