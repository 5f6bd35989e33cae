#!/usr/bin/python3
"""Debian's memcached on a free loopback port for a test, speaking the binary protocol only.

Started as `memcached_server.py [--program PATH]`; prints the port, then answers the commands of
local_daemon.py until its input ends, and stops the server.
"""

import argparse
import os

import local_daemon


def main():
    parser = argparse.ArgumentParser(description="memcached on loopback for a test.")
    parser.add_argument("--program", default="/usr/bin/memcached")
    args = parser.parse_args()

    def command(port, workdir):
        line = [args.program, "-B", "binary", "-l", "127.0.0.1", "-p", str(port), "-U", "0",
                "-m", "64"]
        # memcached refuses to run as root unless told which user to be.
        if os.geteuid() == 0:
            line += ["-u", "root"]
        return line

    local_daemon.serve(command, "memcached_server")


if __name__ == "__main__":
    main()
