// Test helpers for RTMP over real sockets: bounded reads and writes on a descriptor, a child
// process that is always reaped, and a raw RTMP peer that speaks the wire format through the
// chunk serializer and reader, so tests see exactly the bytes our side sends.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/policy/rtmp_chunk.h"

extern char** environ;

namespace zelno {
namespace rpc {
namespace policy {
namespace rtmp_test {

// Polls the condition every 5 ms until it holds or the time is up; its last value.
inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000) {
    for (int waited_ms = 0; waited_ms < timeout_ms; waited_ms += 5) {
        if (condition()) {
            return true;
        }
        usleep(5000);
    }
    return condition();
}

// An AMF0 body made by `write`, complete when returned.
inline base::IOBuf Amf(const std::function<void(AMFOutputStream*)>& write) {
    base::IOBuf buf;
    {
        base::IOBufAsZeroCopyOutputStream zc(&buf);
        AMFOutputStream stream(&zc);
        write(&stream);
    }
    return buf;
}

inline timespec DeadlineAfter(int timeout_ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

// Appends whatever the peer sends to buf until it holds `size` bytes or the deadline passes.
inline bool ReadAtLeast(int fd, size_t size, base::IOBuf* buf, const timespec& deadline) {
    while (buf->size() < size) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long left_ms =
            (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        pollfd p = {fd, POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, (int)left_ms) != 1) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            return false;
        }
        buf->append(chunk, n);
    }
    return true;
}

inline bool WriteAllBytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// A child process that is stopped and reaped when the object goes, whatever the test did.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) : _pid(-1) {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            _pid = -1;
        }
    }
    ~Child() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    bool started() const { return _pid > 0; }
    int pid() const { return _pid; }
    // The exit status, or -1 when the child did not end within the timeout.
    int Wait(int timeout_ms) {
        for (int waited_ms = 0; _pid > 0 && waited_ms <= timeout_ms; waited_ms += 20) {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20000);
        }
        return -1;
    }

private:
    pid_t _pid;
};

// One received message.
struct PeerMessage {
    RtmpMessageHeader header;
    uint32_t chunk_stream_id = 0;
    base::IOBuf body;

    // The command name and transaction id of a command message; the stream is left after them.
    std::string name;
    double transaction_id = -1;
};

// The client end of an RTMP connection, driven byte by byte by the test.
class RawRtmpPeer {
public:
    RawRtmpPeer() : _fd(-1), _chunk_size_out(RTMP_INITIAL_CHUNK_SIZE) {}
    ~RawRtmpPeer() {
        if (_fd >= 0) {
            close(_fd);
        }
    }

    bool Connect(int port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return _fd >= 0 && connect(_fd, (sockaddr*)&addr, sizeof(addr)) == 0;
    }

    // Takes over an accepted connection: the peer then plays the server's end.
    void Adopt(int fd) { _fd = fd; }

    int fd() const { return _fd; }

    // Cuts exactly n bytes of what the peer sends within the timeout.
    bool ReadBytes(size_t n, std::string* out, int timeout_ms = 10000) {
        if (!ReadAtLeast(_fd, n, &_in, DeadlineAfter(timeout_ms))) {
            return false;
        }
        out->clear();
        _in.cutn(out, n);
        return true;
    }

    bool WriteBytes(const std::string& bytes) { return WriteAllBytes(_fd, bytes); }

    // Sends a simple C0 C1, checks the simple S0 S1 S2 and sends C2.
    bool SimpleHandshake() {
        std::string c0c1(1537, '\0');
        c0c1[0] = 3;
        for (size_t i = 9; i < c0c1.size(); ++i) {
            c0c1[i] = (char)(i * 7);
        }
        if (!WriteBytes(c0c1)) {
            return false;
        }
        if (!ReadAtLeast(_fd, 3073, &_in, DeadlineAfter(10000))) {
            return false;
        }
        std::string s0s1s2;
        _in.cutn(&s0s1s2, 3073);
        // S2 echoes C1 with bytes 4 to 7 zeroed.
        if (s0s1s2[0] != 3 || s0s1s2.compare(1537, 1536, c0c1, 1, 1536) != 0) {
            return false;
        }
        return WriteBytes(s0s1s2.substr(1, 1536));
    }

    // Cuts one message into chunks with this peer's chunk size and writes it.
    bool Send(uint32_t chunk_stream_id, uint8_t message_type, uint32_t stream_id,
              const base::IOBuf& body, uint32_t timestamp = 0) {
        RtmpMessageHeader mh;
        mh.timestamp = timestamp;
        mh.message_length = (uint32_t)body.size();
        mh.message_type = message_type;
        mh.stream_id = stream_id;
        base::IOBuf copy = body;
        base::IOBuf out;
        if (SerializeRtmpMessage(&_write_states[chunk_stream_id], chunk_stream_id,
                                 _chunk_size_out, mh, &copy, &out) != 0) {
            return false;
        }
        return WriteBytes(out.to_string());
    }

    bool SendControl(uint8_t message_type, const std::string& payload) {
        base::IOBuf body;
        body.append(payload);
        return Send(RTMP_CONTROL_CHUNK_STREAM_ID, message_type, 0, body);
    }

    // Announces and applies this peer's outgoing chunk size.
    bool SetChunkSize(uint32_t size) {
        const char payload[4] = {(char)(size >> 24), (char)(size >> 16), (char)(size >> 8),
                                 (char)size};
        if (!SendControl(RTMP_MESSAGE_SET_CHUNK_SIZE, std::string(payload, 4))) {
            return false;
        }
        _chunk_size_out = size;
        return true;
    }

    // Reads the next complete message within the timeout. Set Chunk Size from the server is
    // applied to the reader (and returned like any other message).
    bool Receive(PeerMessage* msg, int timeout_ms = 10000) {
        const timespec deadline = DeadlineAfter(timeout_ms);
        RtmpChunk chunk;
        while (true) {
            const ParseError err = _reader.ReadChunk(&_in, &chunk);
            if (err == PARSE_ERROR_NOT_ENOUGH_DATA) {
                if (!ReadAtLeast(_fd, _in.size() + 1, &_in, deadline)) {
                    return false;
                }
                continue;
            }
            if (err != PARSE_OK) {
                return false;
            }
            if (chunk.is_message_complete) {
                break;
            }
        }
        msg->header = chunk.message_header;
        msg->chunk_stream_id = chunk.basic_header.chunk_stream_id;
        msg->body = chunk.message_body;
        msg->name.clear();
        msg->transaction_id = -1;
        if (msg->header.message_type == RTMP_MESSAGE_SET_CHUNK_SIZE) {
            _reader.set_chunk_size(FourBytes(msg->body));
        }
        if (msg->header.message_type == RTMP_MESSAGE_COMMAND_AMF0) {
            base::IOBufAsZeroCopyInputStream zc(msg->body);
            AMFInputStream stream(&zc);
            ReadAMFString(&msg->name, &stream);
            ReadAMFNumber(&msg->transaction_id, &stream);
        }
        return true;
    }

    // True when the server closes the connection within the time (whatever it sends before).
    bool WaitForClose(int timeout_ms) {
        const timespec deadline = DeadlineAfter(timeout_ms);
        while (ReadAtLeast(_fd, _in.size() + 1, &_in, deadline)) {
        }
        char byte;
        pollfd p = {_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && read(_fd, &byte, 1) <= 0;
    }

    // True when nothing arrives within the time.
    bool ReceivesNothing(int wait_ms) {
        PeerMessage msg;
        return !Receive(&msg, wait_ms);
    }

    static uint32_t FourBytes(const base::IOBuf& body, size_t pos = 0) {
        unsigned char b[4] = {0, 0, 0, 0};
        body.copy_to(b, 4, pos);
        return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    }

private:
    int _fd;
    uint32_t _chunk_size_out;
    std::map<uint32_t, RtmpChunkWriteState> _write_states;
    RtmpChunkReader _reader;
    base::IOBuf _in;
};

// A listening socket on a loopback port of the system's choosing, closed with the object.
class LoopbackListener {
public:
    LoopbackListener() : _fd(socket(AF_INET, SOCK_STREAM, 0)), _port(0) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_fd < 0 || bind(_fd, (sockaddr*)&addr, sizeof(addr)) != 0 || listen(_fd, 16) != 0 ||
            getsockname(_fd, (sockaddr*)&addr, &len) != 0) {
            return;
        }
        _port = ntohs(addr.sin_port);
    }
    ~LoopbackListener() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    int port() const { return _port; }
    // The next connection within the timeout, or -1.
    int Accept(int timeout_ms) {
        pollfd p = {_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return -1;
        }
        return accept(_fd, nullptr, nullptr);
    }

private:
    int _fd;
    int _port;
};

}  // namespace rtmp_test
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
