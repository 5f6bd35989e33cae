#!/usr/bin/env python3
"""Builds every record of a record table with python3-protobuf and prints its wire bytes.

usage: python_records.py <folder of generated *_pb2.py modules> <record table>

A record is led by a line "= <message full name> <label>" and followed by the message in protobuf
text format; lines starting with "#" are comments. One output line per record: the label and the
bytes in hexadecimal ("-" for none).
"""

import importlib
import os
import sys

from google.protobuf import descriptor_pool
from google.protobuf import message_factory
from google.protobuf import text_format


def import_generated(folder):
    sys.path.insert(0, folder)
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith('_pb2.py'):
                module = os.path.relpath(os.path.join(root, name[:-3]), folder)
                importlib.import_module(module.replace(os.sep, '.'))


def read_records(path):
    records = []
    with open(path, encoding='utf-8') as table:
        for line in table:
            if line.startswith('#'):
                continue
            if line.startswith('= '):
                type_name, label = line[2:].split()
                records.append([type_name, label, ''])
            elif records:
                records[-1][2] += line
    return records


def main():
    folder, table = sys.argv[1], sys.argv[2]
    import_generated(folder)
    pool = descriptor_pool.Default()
    factory = message_factory.MessageFactory(pool)
    for type_name, label, text in read_records(table):
        message = factory.GetPrototype(pool.FindMessageTypeByName(type_name))()
        text_format.Parse(text, message)
        data = message.SerializePartialToString()
        print(label, data.hex().upper() if data else '-')


if __name__ == '__main__':
    main()
