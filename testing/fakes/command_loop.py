"""The control channel every fake shares with the test that started it.

A test writes one JSON command per line to the fake's standard input and reads one JSON answer
per line from its standard output, in order. The fake runs until its standard input closes.
"""

import json
import sys


def serve_commands(handle):
    """Answers each command with handle(command), a dict; ends when standard input closes.

    A command that fails (bad JSON, a missing field, an exception in handle) is answered
    {"ok": false, "error": ...} and the fake goes on: one bad command must not end it.
    """
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = handle(json.loads(line))
        except Exception as error:
            answer = {"ok": False, "error": str(error)}
        print(json.dumps(answer), flush=True)
