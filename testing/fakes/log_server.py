"""A fake log server speaking the network log protocol of vexlog's NET appender.

Every message is a 36-byte header (little-endian: u16 id, u16 version, u32 log_id, char[16]
provider, u32 magic 0xfb709394, u32 kind, u32 body_len) and body_len bytes. Kind 1 opens a remote
file (body: char[32] path, char[32] filename, char[32] auth, u32 handle, i32 compress,
char[8] reserved) and is answered with a header (kind 1) and {i32 error_code, u32 handle,
i32 count}; kind 6 carries log records {u32 handle, u32 time, u32 size, size bytes of text}.

  log_server.py --record FILE [--port N] [--open-error CODE]

Prints the port it listens on as its first line, then serves until killed. Every open and record
is appended to FILE as one JSON object per line:
  {"open": {"path": ..., "filename": ..., "auth": ..., "compress": ..., "handle": ...}}
  {"record": {"handle": ..., "time": ..., "text": ...}}
  {"bad_magic": ...}
With --open-error every open is refused with that error code.
"""

import argparse
import json
import socket
import struct
import sys
import threading

MAGIC = 0xfb709394
HEADER = struct.Struct('<HHI16sIII')
OPEN_REQUEST = struct.Struct('<32s32s32sIi8s')
OPEN_RESPONSE = struct.Struct('<iIi')
RECORD_HEAD = struct.Struct('<III')


def text_of(field):
    return field.split(b'\0', 1)[0].decode('utf-8', 'replace')


class Server:
    def __init__(self, record_path, open_error):
        self.record_path = record_path
        self.open_error = open_error
        self.lock = threading.Lock()
        self.next_handle = 100

    def record(self, entry):
        with self.lock:
            with open(self.record_path, 'a', encoding='utf-8') as f:
                f.write(json.dumps(entry) + '\n')

    def serve(self, conn):
        with conn:
            while True:
                head = self.read_exactly(conn, HEADER.size)
                if head is None:
                    return
                _id, _version, log_id, _provider, magic, kind, body_len = HEADER.unpack(head)
                if magic != MAGIC:
                    self.record({'bad_magic': magic})
                    return
                body = self.read_exactly(conn, body_len)
                if body is None:
                    return
                if kind == 1:
                    self.open(conn, log_id, body)
                elif kind == 6:
                    self.records(body)

    def open(self, conn, log_id, body):
        path, filename, auth, _handle, compress, _reserved = OPEN_REQUEST.unpack(
            body[:OPEN_REQUEST.size])
        with self.lock:
            handle = self.next_handle
            self.next_handle += 1
        error = self.open_error
        self.record({'open': {'path': text_of(path), 'filename': text_of(filename),
                              'auth': text_of(auth), 'compress': compress,
                              'handle': handle if error == 0 else None, 'log_id': log_id}})
        answer = OPEN_RESPONSE.pack(error, handle, 0)
        conn.sendall(HEADER.pack(0, 0, log_id, b'', MAGIC, 1, len(answer)) + answer)

    def records(self, body):
        offset = 0
        while offset + RECORD_HEAD.size <= len(body):
            handle, when, size = RECORD_HEAD.unpack_from(body, offset)
            offset += RECORD_HEAD.size
            text = body[offset:offset + size].decode('utf-8', 'replace')
            offset += size
            self.record({'record': {'handle': handle, 'time': when, 'text': text}})

    @staticmethod
    def read_exactly(conn, n):
        data = b''
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--record', required=True)
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--open-error', type=int, default=0)
    args = parser.parse_args()
    server = Server(args.record, args.open_error)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', args.port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=server.serve, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    sys.exit(main())
