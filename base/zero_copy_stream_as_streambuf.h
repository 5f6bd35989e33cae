// base::ZeroCopyStreamAsStreamBuf: a std::streambuf that writes into the windows of any protobuf
// zero-copy output stream, so that `<<` formatting lands in the stream's memory directly.
//
// The stream must outlive this object; one thread at a time.

#pragma once

#include <streambuf>

#include <google/protobuf/io/zero_copy_stream.h>

namespace base {

class ZeroCopyStreamAsStreamBuf : public std::streambuf {
public:
    explicit ZeroCopyStreamAsStreamBuf(google::protobuf::io::ZeroCopyOutputStream* stream)
        : _zero_copy_stream(stream) {}
    // Gives the unwritten part of the window back (shrink()).
    ~ZeroCopyStreamAsStreamBuf() override;

    // Gives the unwritten part of the current window back to the stream and forgets the window.
    void shrink();

protected:
    // Takes the next window of the stream; end-of-file when the stream has none.
    int overflow(int ch) override;
    int sync() override { return 0; }
    // Only the current write position (offset 0 from the current position) can be asked for;
    // anything else gives -1.
    std::streampos seekoff(std::streamoff off, std::ios_base::seekdir way,
                           std::ios_base::openmode which) override;

private:
    google::protobuf::io::ZeroCopyOutputStream* _zero_copy_stream;
};

}  // namespace base
