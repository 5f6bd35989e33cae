"""Reads the request dump files of a directory with the project's rpc_dump.proto, independently of
the C++ reader, and prints one line per request: service, method, protocol type, attachment size,
log id, authentication data and the payload, the byte fields in hexadecimal.

Usage: rpc_dump_reader.py <generated python modules dir> <dump dir>
"""
import os
import struct
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    from zelno.rpc import rpc_dump_pb2

    dump_dir = sys.argv[2]
    for name in sorted(os.listdir(dump_dir)):
        path = os.path.join(dump_dir, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        while pos + 12 <= len(data):
            magic, body_size, meta_size = struct.unpack(">4sII", data[pos:pos + 12])
            if magic != b"RERO" or meta_size > body_size or pos + 12 + body_size > len(data):
                break
            meta = rpc_dump_pb2.RpcDumpMeta()
            meta.ParseFromString(data[pos + 12:pos + 12 + meta_size])
            payload = data[pos + 12 + meta_size:pos + 12 + body_size]
            print(" ".join([meta.service_name, meta.method_name, str(meta.protocol_type),
                            str(meta.attachment_size), str(meta.log_id),
                            meta.authentication_data.hex() or "-", payload.hex() or "-"]))
            pos += 12 + body_size


if __name__ == "__main__":
    main()
