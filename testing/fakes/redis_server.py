#!/usr/bin/python3
"""Debian's redis-server on a free loopback port for a test, in a temporary directory, persisting
nothing.

Started as `redis_server.py [--requirepass PASSWORD] [--program PATH]`; prints the port, then
answers the commands of local_daemon.py until its input ends, and stops the server.
"""

import argparse

import local_daemon


def main():
    parser = argparse.ArgumentParser(description="redis-server on loopback for a test.")
    parser.add_argument("--requirepass", default="")
    parser.add_argument("--program", default="/usr/bin/redis-server")
    args = parser.parse_args()

    def command(port, workdir):
        line = [args.program, "--port", str(port), "--bind", "127.0.0.1", "--dir", workdir,
                "--save", "", "--appendonly", "no", "--daemonize", "no",
                "--protected-mode", "no", "--logfile", ""]
        if args.requirepass:
            line += ["--requirepass", args.requirepass]
        return line

    local_daemon.serve(command, "redis_server")


if __name__ == "__main__":
    main()
