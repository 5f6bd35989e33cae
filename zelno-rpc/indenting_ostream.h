// IndentingOStream: an output stream that writes through to another stream and indents every line
// after the first, so that one object's multi-line description nests inside another's.
//
//   IndentingOStream nested(os, 2);
//   inner.Describe(nested, options);   // lines after the first start with two blanks
//
// Nothing is buffered: each character reaches the destination as it is written. The destination
// stream's buffer must outlive this object. Not copyable; one thread at a time.

#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace zelno {
namespace rpc {

class IndentingOStream : virtual private std::streambuf, public std::ostream {
public:
    // Writes into `dest`'s stream buffer as it is now; `indent` blanks go before every line but
    // the first (the stream starts as if in mid-line). Empty lines receive no blanks.
    IndentingOStream(std::ostream& dest, int indent);

protected:
    int overflow(int ch) override;

private:
    std::streambuf* _dest;
    bool _is_at_start_of_line;
    std::string _indent;

    IndentingOStream(const IndentingOStream&) = delete;
    IndentingOStream& operator=(const IndentingOStream&) = delete;
};

}  // namespace rpc
}  // namespace zelno
