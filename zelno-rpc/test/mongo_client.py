#!/usr/bin/python3
"""A MongoDB client (python3-pymongo) against the mongo server side of a test.

`mongo_client.py PORT`: connects to 127.0.0.1:PORT (the handshake runs on connect), runs the
command {"echo": "hello"} on the admin database and prints the reply as one JSON line. Any failure
is printed as {"error": "..."} with exit status 1.
"""

import json
import sys

import pymongo


def main():
    port = int(sys.argv[1])
    client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000,
                                 connectTimeoutMS=5000, socketTimeoutMS=5000)
    try:
        reply = client.admin.command({"echo": "hello", "n": 3})
        print(json.dumps({"reply": {k: v for k, v in reply.items()}}, default=str))
        return 0
    except Exception as error:  # reported to the test, which shows it
        print(json.dumps({"error": repr(error)}))
        return 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
