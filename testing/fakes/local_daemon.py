"""Runs a real server program of Debian (redis-server, memcached) on loopback for a test.

The program gets a free port on 127.0.0.1 and a temporary directory of its own; once it accepts
connections the port is printed as the first line of output. Then one JSON command per line is
read on standard input and answered with one JSON line:

  ping  -> {"ok": true}
  pid   -> {"ok": true, "pid": <the server's process id>}

When the input ends, or this process is told to stop, the server is stopped (SIGTERM, then SIGKILL
after a few seconds) and its directory removed. The server also dies with this process, whatever
way it ends.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from command_loop import serve_commands

PR_SET_PDEATHSIG = 1
START_ATTEMPTS = 5
START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def start(make_command, workdir):
    """Starts the server on a free port; returns (process, port) or raises RuntimeError."""
    for _ in range(START_ATTEMPTS):
        port = free_port()
        log = open(os.path.join(workdir, "server.log"), "ab")
        process = subprocess.Popen(make_command(port, workdir), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, cwd=workdir,
                                   preexec_fn=die_with_parent)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline and process.poll() is None:
            if accepts(port):
                return process, port
            time.sleep(0.02)
        # Another process took the port in the meantime, or the server failed: try again.
        stop(process)
    with open(os.path.join(workdir, "server.log"), "rb") as log:
        raise RuntimeError("server did not start: " + log.read().decode(errors="replace"))


def stop(process):
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def serve(make_command, name):
    """Runs the fake: make_command(port, workdir) gives the server's command line."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    workdir = tempfile.mkdtemp(prefix=name + ".")
    process = None
    try:
        process, port = start(make_command, workdir)
        print(port, flush=True)

        def handle(command):
            cmd = command.get("cmd")
            if cmd == "ping":
                return {"ok": process.poll() is None}
            if cmd == "pid":
                return {"ok": True, "pid": process.pid}
            return {"ok": False, "error": "unknown command"}

        serve_commands(handle)
    except RuntimeError as error:
        print(error, file=sys.stderr, flush=True)
        sys.exit(1)
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(workdir, ignore_errors=True)
