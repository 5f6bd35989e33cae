#include "base/zero_copy_stream_as_streambuf.h"

namespace base {

ZeroCopyStreamAsStreamBuf::~ZeroCopyStreamAsStreamBuf() { shrink(); }

int ZeroCopyStreamAsStreamBuf::overflow(int ch) {
    if (ch == traits_type::eof()) {
        return ch;
    }
    void* block = nullptr;
    int size = 0;
    if (!_zero_copy_stream->Next(&block, &size)) {
        setp(nullptr, nullptr);
        return traits_type::eof();
    }
    char* begin = static_cast<char*>(block);
    setp(begin, begin + size);
    if (size == 0) {
        return traits_type::eof();
    }
    *begin = traits_type::to_char_type(ch);
    pbump(1);
    return traits_type::to_int_type(traits_type::to_char_type(ch));
}

std::streampos ZeroCopyStreamAsStreamBuf::seekoff(std::streamoff off, std::ios_base::seekdir way,
                                                  std::ios_base::openmode which) {
    if (off == 0 && way == std::ios_base::cur) {
        return _zero_copy_stream->ByteCount() - static_cast<int64_t>(epptr() - pptr());
    }
    return -1;
}

void ZeroCopyStreamAsStreamBuf::shrink() {
    if (pbase() != nullptr) {
        const int unused = static_cast<int>(epptr() - pptr());
        if (unused > 0) {
            _zero_copy_stream->BackUp(unused);
        }
        setp(nullptr, nullptr);
    }
}

}  // namespace base
