#!/usr/bin/python3
"""HPACK blocks through python3-hpack, the reference the HPACK tests compare with.

decode: reads one header block per line in hexadecimal, all through one decoder (so its dynamic
    table follows the blocks), and writes one line per block: the fields as "name:value" items,
    each part in hexadecimal, separated by blanks. A malformed block ends the run with a line
    "ERROR <reason>" and status 1.
encode --huffman yes|no: reads one block per line as such items ("!" before an item marks it
    never indexed) and writes each block in hexadecimal, all through one encoder. A line
    "#size N" writes nothing and makes the next block start with a table size update to N.
"""

import argparse
import sys

import hpack


def parse_items(line):
    headers = []
    for item in line.split():
        never_indexed = item.startswith("!")
        name, value = item.lstrip("!").split(":")
        pair = (bytes.fromhex(name), bytes.fromhex(value))
        headers.append(hpack.NeverIndexedHeaderTuple(*pair) if never_indexed
                       else hpack.HeaderTuple(*pair))
    return headers


def decode(lines, out):
    decoder = hpack.Decoder()
    for line in lines:
        try:
            headers = decoder.decode(bytes.fromhex(line.strip()), raw=True)
        except hpack.HPACKError as e:
            out.write("ERROR %r\n" % e)
            return 1
        out.write(" ".join("%s:%s" % (n.hex(), v.hex()) for n, v in headers) + "\n")
    return 0


def encode(lines, out, huffman):
    encoder = hpack.Encoder()
    for line in lines:
        line = line.strip()
        if line.startswith("#size "):
            encoder.header_table_size = int(line.split()[1])
            continue
        out.write(encoder.encode(parse_items(line), huffman=huffman).hex() + "\n")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["decode", "encode"])
    parser.add_argument("--huffman", choices=["yes", "no"], default="no")
    args = parser.parse_args()
    lines = sys.stdin.read().splitlines()
    if args.mode == "decode":
        return decode(lines, sys.stdout)
    return encode(lines, sys.stdout, args.huffman == "yes")


if __name__ == "__main__":
    sys.exit(main())
