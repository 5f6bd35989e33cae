#include "zelno-rpc/policy/gzip_compress.h"

#include <string.h>
#include <zlib.h>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

typedef google::protobuf::io::GzipOutputStream GzipOutputStream;

const int STREAM_BUFFER_SIZE = 65536;

// Inflates gzip or zlib data from a buffer as a zero-copy stream, and tells afterwards whether the
// data ended where a complete stream ends. (A stream that treats the end of its input as the end
// of the data would hand a cut-short body on as if it were whole.) Gzip data may hold several
// members one after another; zlib data holds one.
class InflatingInputStream : public google::protobuf::io::ZeroCopyInputStream {
public:
    InflatingInputStream(const base::IOBuf& in, GzipOutputStream::Format format)
        : _source(in), _is_gzip(format == GzipOutputStream::GZIP) {
        memset(&_zstream, 0, sizeof(_zstream));
        _state = inflateInit2(&_zstream, _is_gzip ? 15 + 16 : 15) == Z_OK ? READING : FAILED;
    }
    ~InflatingInputStream() override { inflateEnd(&_zstream); }

    bool Next(const void** data, int* size) override {
        if (_backed_up > 0) {
            *data = _output + _output_size - _backed_up;
            *size = _backed_up;
            _byte_count += _backed_up;
            _backed_up = 0;
            return true;
        }
        _output_size = 0;
        while (_output_size == 0 && _state == READING) {
            Inflate();
        }
        if (_output_size == 0) {
            return false;
        }
        *data = _output;
        *size = _output_size;
        _byte_count += _output_size;
        return true;
    }
    void BackUp(int count) override {
        _backed_up = count;
        _byte_count -= count;
    }
    bool Skip(int count) override {
        const void* data;
        int size;
        while (count > 0 && Next(&data, &size)) {
            if (size > count) {
                BackUp(size - count);
                return true;
            }
            count -= size;
        }
        return count == 0;
    }
    int64_t ByteCount() const override { return _byte_count; }

    // All input was consumed and it ended exactly at the end of a complete stream.
    bool EndedCleanly() const { return _state == ENDED; }
    // zlib's message of a failure, or null.
    const char* error_message() const { return _error_message; }

private:
    enum State { READING, ENDED, FAILED };

    // Fills some output, or changes the state.
    void Inflate() {
        if (_zstream.avail_in == 0 && !_has_pending_output) {
            const void* chunk = nullptr;
            int length = 0;
            if (!_source.Next(&chunk, &length)) {
                // The input ends: clean only between members.
                _state = _is_inside_member ? FAILED : ENDED;
                if (_state == FAILED && _error_message == nullptr) {
                    _error_message = "unexpected end of compressed data";
                }
                return;
            }
            _zstream.next_in = static_cast<Bytef*>(const_cast<void*>(chunk));
            _zstream.avail_in = static_cast<uInt>(length);
            return;
        }
        if (!_is_inside_member) {
            if (_members_ended > 0 && !_is_gzip) {
                _state = FAILED;
                _error_message = "trailing bytes after the compressed data";
                return;
            }
            _is_inside_member = true;
        }
        _zstream.next_out = reinterpret_cast<Bytef*>(_output);
        _zstream.avail_out = sizeof(_output);
        const int rc = inflate(&_zstream, Z_NO_FLUSH);
        _output_size = static_cast<int>(sizeof(_output) - _zstream.avail_out);
        // A full output buffer may leave decompressed bytes inside zlib without more input.
        _has_pending_output = _zstream.avail_out == 0;
        if (rc == Z_STREAM_END) {
            _is_inside_member = false;
            _has_pending_output = false;
            ++_members_ended;
            if (inflateReset(&_zstream) != Z_OK) {
                _state = FAILED;
            }
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && _zstream.avail_in == 0)) {
            _state = FAILED;
            _error_message = _zstream.msg;
        }
    }

    base::IOBufAsZeroCopyInputStream _source;
    const bool _is_gzip;
    z_stream _zstream;
    State _state;
    bool _is_inside_member = false;
    bool _has_pending_output = false;
    int _members_ended = 0;
    const char* _error_message = nullptr;
    char _output[STREAM_BUFFER_SIZE];
    int _output_size = 0;
    int _backed_up = 0;
    int64_t _byte_count = 0;
};

void LogCompressFailure(const GzipOutputStream& stream) {
    if (stream.ZlibErrorMessage() != nullptr) {
        LOG(WARNING) << "Fail to compress: " << stream.ZlibErrorMessage();
    } else {
        LOG(WARNING) << "Fail to compress.";
    }
}

void LogDecompressFailure(const InflatingInputStream& stream) {
    if (stream.error_message() != nullptr) {
        LOG(WARNING) << "Fail to decompress: " << stream.error_message();
    } else {
        LOG(WARNING) << "Fail to decompress.";
    }
}

GzipOutputStream::Options DefaultOptions(GzipOutputStream::Format format) {
    GzipOutputStream::Options options;
    options.format = format;
    options.buffer_size = STREAM_BUFFER_SIZE;
    return options;
}

bool CompressMessage(const google::protobuf::Message& message, base::IOBuf* out,
                     GzipOutputStream::Format format, bool log_failure) {
    base::IOBufAsZeroCopyOutputStream wrapper(out);
    GzipOutputStream gzip(&wrapper, DefaultOptions(format));
    // protobuf refuses an incomplete message by throwing; a handler answers false instead.
    if (!message.IsInitialized() || !message.SerializeToZeroCopyStream(&gzip)) {
        if (log_failure) {
            LogCompressFailure(gzip);
        }
        return false;
    }
    return gzip.Close();
}

bool DecompressMessage(const base::IOBuf& in, google::protobuf::Message* message,
                       GzipOutputStream::Format format, bool log_failure) {
    InflatingInputStream stream(in, format);
    const bool parsed = ParsePbFromZeroCopyStream(message, &stream);
    if (parsed && stream.EndedCleanly()) {
        return true;
    }
    if (log_failure) {
        LogDecompressFailure(stream);
    }
    return false;
}

}  // namespace

bool GzipCompress(const google::protobuf::Message& message, base::IOBuf* out) {
    return CompressMessage(message, out, GzipOutputStream::GZIP, true);
}

bool ZlibCompress(const google::protobuf::Message& message, base::IOBuf* out) {
    return CompressMessage(message, out, GzipOutputStream::ZLIB, false);
}

bool GzipDecompress(const base::IOBuf& in, google::protobuf::Message* message) {
    return DecompressMessage(in, message, GzipOutputStream::GZIP, true);
}

bool ZlibDecompress(const base::IOBuf& in, google::protobuf::Message* message) {
    return DecompressMessage(in, message, GzipOutputStream::ZLIB, false);
}

bool GzipCompress(const base::IOBuf& in, base::IOBuf* out,
                  const GzipOutputStream::Options* options) {
    const GzipOutputStream::Options used =
        options != nullptr ? *options : DefaultOptions(GzipOutputStream::GZIP);
    base::IOBufAsZeroCopyOutputStream wrapper(out);
    GzipOutputStream gzip(&wrapper, used);
    base::IOBufAsZeroCopyInputStream input(in);
    const void* in_data = nullptr;
    int in_size = 0;
    while (input.Next(&in_data, &in_size)) {
        const char* from = static_cast<const char*>(in_data);
        while (in_size > 0) {
            void* out_data = nullptr;
            int out_size = 0;
            if (!gzip.Next(&out_data, &out_size)) {
                LogCompressFailure(gzip);
                return false;
            }
            const int copied = out_size < in_size ? out_size : in_size;
            memcpy(out_data, from, copied);
            gzip.BackUp(out_size - copied);
            from += copied;
            in_size -= copied;
        }
    }
    if (input.ByteCount() != static_cast<int64_t>(in.size())) {
        LogCompressFailure(gzip);
        return false;
    }
    return gzip.Close();
}

bool GzipDecompressBase(const base::IOBuf& in, base::IOBuf* out,
                        GzipOutputStream::Format format) {
    InflatingInputStream stream(in, format);
    const void* data = nullptr;
    int size = 0;
    while (stream.Next(&data, &size)) {
        out->append(data, size);
    }
    if (!stream.EndedCleanly()) {
        LogDecompressFailure(stream);
        return false;
    }
    return true;
}

bool GzipDecompress(const base::IOBuf& in, base::IOBuf* out) {
    return GzipDecompressBase(in, out, GzipOutputStream::GZIP);
}

bool ZlibDecompress(const base::IOBuf& in, base::IOBuf* out) {
    return GzipDecompressBase(in, out, GzipOutputStream::ZLIB);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
