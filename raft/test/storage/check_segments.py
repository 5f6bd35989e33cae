#!/usr/bin/python3
"""Checks every segment file of a log directory without the library's code.

Walks the records of each "log_*" file (24-byte header: term, type, checksum type, two reserved
bytes, data length, data checksum, header checksum; big-endian), recomputes both checksums with
crcmod's CRC-32C (type 1) or a MurmurHash3 x86_32 written here (type 0) and prints one line per
bad record, then "<n> records, <m> bad". Exit status 0 when every record is sound, 1 otherwise.
"""

import os
import struct
import sys

import crcmod.predefined

crc32c = crcmod.predefined.mkPredefinedCrcFun('crc-32c')


def murmur3_32(data, seed=0):
    c1, c2 = 0xcc9e2d51, 0x1b873593
    h = seed
    length = len(data)
    blocks = length // 4
    for i in range(blocks):
        k = struct.unpack_from('<I', data, i * 4)[0]
        k = (k * c1) & 0xffffffff
        k = ((k << 15) | (k >> 17)) & 0xffffffff
        k = (k * c2) & 0xffffffff
        h ^= k
        h = ((h << 13) | (h >> 19)) & 0xffffffff
        h = (h * 5 + 0xe6546b64) & 0xffffffff
    tail = data[blocks * 4:]
    k = 0
    if len(tail) >= 3:
        k ^= tail[2] << 16
    if len(tail) >= 2:
        k ^= tail[1] << 8
    if len(tail) >= 1:
        k ^= tail[0]
        k = (k * c1) & 0xffffffff
        k = ((k << 15) | (k >> 17)) & 0xffffffff
        k = (k * c2) & 0xffffffff
        h ^= k
    h ^= length
    h ^= h >> 16
    h = (h * 0x85ebca6b) & 0xffffffff
    h ^= h >> 13
    h = (h * 0xc2b2ae35) & 0xffffffff
    h ^= h >> 16
    return h


def checksum(kind, data):
    if kind == 0:
        return murmur3_32(data)
    if kind == 1:
        return crc32c(data)
    return None


def check_file(path):
    records = 0
    bad = []
    with open(path, 'rb') as f:
        content = f.read()
    offset = 0
    while offset + 24 <= len(content):
        header = content[offset:offset + 24]
        term, kind, checksum_kind, _reserved, data_len, data_checksum, header_checksum = \
            struct.unpack('>qBBHIII', header)
        records += 1
        if checksum(checksum_kind, header[:20]) != header_checksum:
            bad.append('%s: bad header checksum at %d' % (path, offset))
            break
        data = content[offset + 24:offset + 24 + data_len]
        if len(data) != data_len:
            bad.append('%s: record at %d is cut short' % (path, offset))
            break
        if checksum(checksum_kind, data) != data_checksum:
            bad.append('%s: bad data checksum at %d (term %d, type %d)' %
                       (path, offset, term, kind))
        offset += 24 + data_len
    if offset != len(content) and not bad:
        bad.append('%s: %d bytes after the last record' % (path, len(content) - offset))
    return records, bad


def main():
    directory = sys.argv[1]
    total = 0
    all_bad = []
    for name in sorted(os.listdir(directory)):
        if name.startswith('log_') and name != 'log_meta' and not name.endswith('.tmp'):
            records, bad = check_file(os.path.join(directory, name))
            total += records
            all_bad.extend(bad)
    for line in all_bad:
        print(line)
    print('%d records, %d bad' % (total, len(all_bad)))
    return 1 if all_bad else 0


if __name__ == '__main__':
    sys.exit(main())
