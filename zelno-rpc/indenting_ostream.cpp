#include "zelno-rpc/indenting_ostream.h"

namespace zelno {
namespace rpc {

IndentingOStream::IndentingOStream(std::ostream& dest, int indent)
    : std::ostream(this), _dest(dest.rdbuf()), _is_at_start_of_line(false),
      _indent(indent > 0 ? static_cast<size_t>(indent) : 0, ' ') {}

int IndentingOStream::overflow(int ch) {
    if (ch == std::streambuf::traits_type::eof()) {
        return std::streambuf::traits_type::not_eof(ch);
    }
    if (_is_at_start_of_line && ch != '\n') {
        _dest->sputn(_indent.data(), static_cast<std::streamsize>(_indent.size()));
    }
    _is_at_start_of_line = (ch == '\n');
    return _dest->sputc(static_cast<char>(ch));
}

}  // namespace rpc
}  // namespace zelno
