#!/usr/bin/python3
"""An independent reader of velpack documents, written from the format's description alone, to
cross-check the C++ writer.

Usage: velpack_reader.py FILE...  Each file holds one document; for each, one line of JSON is
printed: the document's tree, each value a one-key object naming its type:

  {"object": [[name, value], ...]}        also "object_isoarray"
  {"array": [value, ...]}
  {"isoarray": {"type": "int32", "values": [...]}}
  {"string": "<hex of the characters>"}   {"binary": "<hex>"}
  {"int32": 7}  {"bool": true}  {"double": 1.5}  {"null": null}  {"date": "<hex>"}

Deleted items are left out. Any fault of the format ends the program with status 1 and a
message on standard error.
"""

import json
import struct
import sys

FIXED_MASK = 0x0F
NON_DELETED_MASK = 0x70
SHORT_MASK = 0x80

NAMES = {
    0x10: "object", 0x20: "array", 0x30: "isoarray", 0x40: "object_isoarray",
    0x50: "string", 0x60: "binary",
    0x11: "int8", 0x12: "int16", 0x14: "int32", 0x18: "int64",
    0x21: "uint8", 0x22: "uint16", 0x24: "uint32", 0x28: "uint64",
    0x31: "bool", 0x44: "float", 0x48: "double", 0x58: "date", 0x61: "null",
}
PACKED = {
    0x11: "<b", 0x12: "<h", 0x14: "<i", 0x18: "<q",
    0x21: "<B", 0x22: "<H", 0x24: "<I", 0x28: "<Q",
    0x31: "<B", 0x44: "<f", 0x48: "<d",
}


class FormatError(Exception):
    pass


def fixed_value(code, data):
    name = NAMES.get(code)
    if name is None:
        raise FormatError("unknown fixed type 0x%02x" % code)
    if code == 0x61:
        return {"null": None}
    if code == 0x58:
        return {"date": data.hex()}
    value = struct.unpack(PACKED[code], data)[0]
    if code == 0x31:
        value = value != 0
    return {name: value}


def read_items(data, with_names):
    """The live items of an object or array value (count, then items): [(name, value)]."""
    if len(data) < 4:
        raise FormatError("group of %d bytes has no count" % len(data))
    pos = 4
    items = []
    while pos < len(data):
        first = data[pos]
        if first & FIXED_MASK:
            if pos + 2 > len(data):
                raise FormatError("fixed head runs out")
            code, name_size = first, data[pos + 1]
            value_size = first & FIXED_MASK
            pos += 2
        elif first & SHORT_MASK:
            if pos + 3 > len(data):
                raise FormatError("short head runs out")
            code, name_size, value_size = first & ~SHORT_MASK, data[pos + 1], data[pos + 2]
            pos += 3
        else:
            if pos + 6 > len(data):
                raise FormatError("long head runs out")
            code, name_size = first, data[pos + 1]
            value_size = struct.unpack_from("<I", data, pos + 2)[0]
            pos += 6
        end = pos + name_size + value_size
        if end > len(data):
            raise FormatError("item runs past its group")
        name = data[pos:pos + name_size - 1] if name_size else b""
        if name_size and data[pos + name_size - 1] != 0:
            raise FormatError("name without its zero byte")
        value = data[pos + name_size:end]
        pos = end
        if not (first & NON_DELETED_MASK):
            continue
        if with_names and not name_size:
            raise FormatError("unnamed item in an object")
        items.append((name.decode("latin-1"), decode_value(code, value)))
    return items


def decode_value(code, value):
    if code & FIXED_MASK:
        if len(value) != code & FIXED_MASK:
            raise FormatError("fixed value of the wrong size")
        return fixed_value(code, value)
    if code == 0x50:
        if not value or value[-1] != 0:
            raise FormatError("string without its zero byte")
        return {"string": value[:-1].hex()}
    if code == 0x60:
        return {"binary": value.hex()}
    if code in (0x10, 0x40):
        return {NAMES[code]: [[n, v] for n, v in read_items(value, True)]}
    if code == 0x20:
        return {"array": [v for _, v in read_items(value, False)]}
    if code == 0x30:
        if not value:
            raise FormatError("isoarray without its item type")
        item = value[0]
        width = item & FIXED_MASK
        if not width or (len(value) - 1) % width:
            raise FormatError("isoarray of type 0x%02x holds %d bytes" % (item, len(value) - 1))
        values = []
        for i in range(1, len(value), width):
            values.append(list(fixed_value(item, value[i:i + width]).values())[0])
        return {"isoarray": {"type": NAMES.get(item, "unknown"), "values": values}}
    raise FormatError("unknown type 0x%02x" % code)


def decode_document(data):
    if len(data) < 6:
        raise FormatError("no document head")
    if data[0] != 0x10 or data[1] != 0:
        raise FormatError("a document is an unnamed object with a long head")
    size = struct.unpack_from("<I", data, 2)[0]
    if size + 6 != len(data):
        raise FormatError("document of %d bytes in %d" % (size + 6, len(data)))
    return decode_value(0x10, data[6:])


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as document:
            data = document.read()
        try:
            print(json.dumps(decode_document(data)))
        except FormatError as error:
            print("%s: %s" % (path, error), file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
