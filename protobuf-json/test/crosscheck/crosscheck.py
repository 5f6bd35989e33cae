#!/usr/bin/env python3
"""Cross-checks the protobuf-JSON library with Python's protobuf (Debian python3-protobuf) and jq.

For a corpus of random messages of every type in the project's schemas:
  - this library's JSON (bytes as base64), read by Python's json, equals
    json_format.MessageToDict(message, preserving_proto_field_name=True), 64-bit integers
    compared as numbers, floats as floats, map-like fields as their ordered pairs;
  - Python's JSON read back by this library gives the same wire bytes;
  - every text this library wrote, compact and pretty, passes `jq -e .`.
Python modules of the schemas are generated with protoc into the work folder at every run.
"""

import argparse
import base64
import glob
import importlib
import json
import math
import os
import shutil
import struct
import subprocess
import sys


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    # Messages per type: a few by default, many for a stress run.
    stress = os.environ.get("TOVRA_STRESS") == "1"
    parser.add_argument("--count", type=int, default=60 if stress else 6)
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args()


def schema_names(proto_dir):
    names = []
    for path in sorted(glob.glob(os.path.join(proto_dir, "**", "*.proto"), recursive=True)):
        name = os.path.relpath(path, proto_dir)
        if name.split(os.sep)[0] not in ("test", "testing"):
            names.append(name)
    return names


def run(command, **kwargs):
    result = subprocess.run(command, timeout=240, **kwargs)
    if result.returncode != 0:
        sys.exit("failed (%d): %s" % (result.returncode, " ".join(command)))
    return result


class Mismatch(Exception):
    pass


def check(condition, path, what):
    if not condition:
        raise Mismatch("%s: %s" % (path, what))


def is_map_like(field):
    from google.protobuf.descriptor import FieldDescriptor
    if field.type != FieldDescriptor.TYPE_MESSAGE or field.label != FieldDescriptor.LABEL_REPEATED:
        return False
    entry = field.message_type.fields
    return (len(entry) == 2 and entry[0].name == "key" and entry[1].name == "value" and
            entry[0].label != FieldDescriptor.LABEL_REPEATED and
            entry[0].cpp_type == FieldDescriptor.CPPTYPE_STRING)


def same_float(ours, theirs, as_float32):
    if isinstance(ours, str) or isinstance(theirs, str):
        return ours == theirs
    if as_float32:
        ours = struct.unpack("<f", struct.pack("<f", ours))[0]
        theirs = struct.unpack("<f", struct.pack("<f", theirs))[0]
    return ours == theirs and math.copysign(1, ours) == math.copysign(1, theirs)


def compare_value(field, ours, theirs, path):
    from google.protobuf.descriptor import FieldDescriptor as F
    kind = field.cpp_type
    if kind in (F.CPPTYPE_INT64, F.CPPTYPE_UINT64):
        check(isinstance(ours, int) and int(theirs) == ours, path, "%r != %r" % (ours, theirs))
    elif kind in (F.CPPTYPE_INT32, F.CPPTYPE_UINT32):
        check(isinstance(ours, int) and ours == theirs, path, "%r != %r" % (ours, theirs))
    elif kind in (F.CPPTYPE_DOUBLE, F.CPPTYPE_FLOAT):
        check(same_float(ours, theirs, kind == F.CPPTYPE_FLOAT), path,
              "%r != %r" % (ours, theirs))
    elif kind == F.CPPTYPE_MESSAGE:
        compare_message(field.message_type, ours, theirs, path)
    else:
        check(ours == theirs, path, "%r != %r" % (ours, theirs))


def short_extension_names(descriptor, theirs):
    """Python names an extension member "[full.name]"; ours writes the extension's own name."""
    if not isinstance(theirs, dict):
        return theirs
    renamed = {}
    for key, value in theirs.items():
        if key.startswith("[") and key.endswith("]"):
            field = descriptor.file.pool.FindExtensionByName(key[1:-1])
            key = field.name
        else:
            field = descriptor.fields_by_name.get(key)
        if field is not None and field.message_type is not None and not is_map_like(field):
            if isinstance(value, list):
                value = [short_extension_names(field.message_type, v) for v in value]
            else:
                value = short_extension_names(field.message_type, value)
        renamed[key] = value
    return renamed


def field_of(descriptor, name):
    field = descriptor.fields_by_name.get(name)
    if field is None:
        for extension in descriptor.file.pool.FindAllExtensions(descriptor):
            if extension.name == name:
                return extension
    return field


def compare_message(descriptor, ours_pairs, theirs, path):
    check(isinstance(ours_pairs, list), path, "not an object: %r" % (ours_pairs,))
    ours = {}
    for key, value in ours_pairs:
        check(key not in ours, path, "member %s twice" % key)
        # jsonify_empty_map (on by default) writes a map-like field without entries as {},
        # where Python leaves it out.
        if value == [] and key not in theirs and is_map_like(field_of(descriptor, key)):
            continue
        ours[key] = value
    check(set(ours) == set(theirs), path, "members %s != %s" % (sorted(ours), sorted(theirs)))
    for name, value in ours.items():
        field = field_of(descriptor, name)
        field_path = path + "." + name
        if is_map_like(field):
            # Ours: an object of the entries; Python's: a list of key/value objects.
            check(isinstance(value, list) and len(value) == len(theirs[name]), field_path,
                  "entries differ")
            for (key, entry_value), entry in zip(value, theirs[name]):
                check(entry.get("key", "") == key, field_path, "key %r != %r" % (key, entry))
                check("value" in entry, field_path, "entry without value")
                compare_value(field.message_type.fields[1], entry_value, entry["value"],
                              field_path + "[" + key + "]")
        elif field.label == field.LABEL_REPEATED:
            check(len(value) == len(theirs[name]), field_path, "lengths differ")
            for i, (element, their_element) in enumerate(zip(value, theirs[name])):
                compare_value(field, element, their_element, "%s[%d]" % (field_path, i))
        else:
            compare_value(field, value, theirs[name], field_path)


def main():
    args = parse_args()
    from google.protobuf import json_format, symbol_database

    names = schema_names(args.proto_dir)
    shutil.rmtree(args.work_dir, ignore_errors=True)
    python_dir = os.path.join(args.work_dir, "python")
    corpus = os.path.join(args.work_dir, "corpus")
    os.makedirs(python_dir)
    os.makedirs(corpus)
    run([args.protoc, "--python_out=" + python_dir, "-I" + args.proto_dir] + names)
    run([args.tool, "write", corpus, str(args.count), str(args.seed)] + names)

    sys.path.insert(0, python_dir)
    for name in names:
        importlib.import_module(name[:-len(".proto")].replace(os.sep, ".") + "_pb2")
    database = symbol_database.Default()

    mismatches = 0
    cases = []
    with open(os.path.join(corpus, "cases")) as listing:
        for line in listing:
            index, type_name = line.split()
            cases.append((index, type_name))
    all_texts = []
    for index, type_name in cases:
        base = os.path.join(corpus, index)
        message = database.GetSymbol(type_name)()
        with open(base + ".bin", "rb") as wire:
            message.ParseFromString(wire.read())
        texts = []
        for suffix in (".json", ".pretty.json"):
            with open(base + suffix, encoding="utf-8") as text:
                texts.append(text.read())
        all_texts.extend(texts)
        theirs = short_extension_names(
            message.DESCRIPTOR,
            json_format.MessageToDict(message, preserving_proto_field_name=True))
        try:
            ours = json.loads(texts[0], object_pairs_hook=list)
            check(json.loads(texts[1], object_pairs_hook=list) == ours, "pretty", "differs")
            compare_message(message.DESCRIPTOR, ours, theirs, type_name)
        except (Mismatch, ValueError) as error:
            mismatches += 1
            print("case %s: %s\n  ours:   %s\n  python: %s" %
                  (index, error, texts[0], json.dumps(theirs)))
        with open(base + ".py.json", "w", encoding="utf-8") as text:
            text.write(json.dumps(theirs, ensure_ascii=False))

    print("compared %d messages of %d types with Python, %d differ" %
          (len(cases), len(set(t for _, t in cases)), mismatches))
    all_path = os.path.join(args.work_dir, "all.json")
    with open(all_path, "w", encoding="utf-8") as text:
        text.write("\n".join(all_texts))
    run(["jq", "-e", ".", all_path], stdout=subprocess.DEVNULL)
    print("jq -e . took all %d texts" % len(all_texts))
    run([args.tool, "read", corpus])
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
