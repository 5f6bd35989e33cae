#include "zelno-rpc/redis_command.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "base/logging.h"

namespace zelno {
namespace rpc {

namespace {

// A conversion of the format, from the "%" through its conversion character, is formatted from
// a copy of at most this many characters...
const size_t kMaxConversionLength = 21;
// ...into a buffer of this size, zero byte included.
const size_t kConversionOutputSize = 40;

void AppendDecimal(std::string* out, uint64_t value) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out->push_back(digits[--n]);
    }
}

void AppendBulkString(std::string* out, const char* data, size_t size) {
    out->push_back('$');
    AppendDecimal(out, size);
    out->append("\r\n", 2);
    out->append(data, size);
    out->append("\r\n", 2);
}

// Splits a command text into components as its characters arrive. The bulk strings are built in
// one string and handed to the buffer only when the command is complete, so a command that fails
// leaves the buffer untouched.
class CommandSplitter {
public:
    explicit CommandSplitter(size_t text_length) {
        _output.reserve(text_length + text_length / 2 + 16);
        _pending.reserve(text_length + 16);
    }

    // One character of the text at position `offset`.
    void OnCharacter(char c, size_t offset) {
        if (c == ' ') {
            if (_quote != '\0') {
                _pending.push_back(c);
            } else if (!_pending.empty()) {
                Flush();
            }
        } else if (c == '"' || c == '\'') {
            if (_quote == '\0') {
                if (!_pending.empty()) {
                    Flush();
                }
                _quote = c;
                _quote_offset = offset;
            } else if (_quote == c) {
                if (!_pending.empty() && _pending.back() == '\\') {
                    _pending.back() = c;
                } else {
                    _quote = '\0';
                    Flush();  // even when empty: "" is an empty component
                }
            } else {
                _pending.push_back(c);
            }
        } else {
            _pending.push_back(c);
        }
    }

    // Text produced by a conversion: never splits or quotes anything.
    void AppendToComponent(const char* data, size_t size) { _pending.append(data, size); }

    // Appends the command to outbuf unless a quote is still open in `text`.
    base::Status Finish(const char* text, size_t text_length, base::IOBuf* outbuf) {
        if (_quote != '\0') {
            const size_t start = _quote_offset > 5 ? _quote_offset - 5 : 0;
            const size_t excerpt = std::min<size_t>(11, text_length - start);
            return base::Status(EINVAL, "Unmatched quote: ...%.*s... (offset=%lu)",
                                static_cast<int>(excerpt), text + start,
                                static_cast<unsigned long>(_quote_offset));
        }
        if (!_pending.empty()) {
            Flush();
        }
        std::string head;
        head.reserve(16);
        head.push_back('*');
        AppendDecimal(&head, _ncomponent);
        head.append("\r\n", 2);
        if (outbuf->append(head) != 0 || outbuf->append(_output) != 0) {
            return base::Status(ENOMEM, "Fail to append the command");
        }
        return base::Status();
    }

private:
    void Flush() {
        AppendBulkString(&_output, _pending.data(), _pending.size());
        _pending.clear();
        ++_ncomponent;
    }

    std::string _output;   // the bulk strings so far
    std::string _pending;  // the component being built
    uint32_t _ncomponent = 0;
    char _quote = '\0';    // the open quote, or none
    size_t _quote_offset = 0;
};

bool IsIntegerConversion(char c) { return c != '\0' && strchr("diouxX", c) != nullptr; }
bool IsFloatingConversion(char c) { return c != '\0' && strchr("eEfFgGaA", c) != nullptr; }

enum ArgumentKind { ARGUMENT_INT, ARGUMENT_INT64, ARGUMENT_DOUBLE, ARGUMENT_INVALID };

// Reads the printf conversion that starts at fmt[0] == '%'; sets *length to its size through the
// conversion character.
ArgumentKind ReadPrintfConversion(const char* fmt, size_t* length) {
    const char* p = fmt + 1;
    while (*p != '\0' && strchr("#0-+ ", *p) != nullptr) {
        ++p;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    }
    ArgumentKind kind;
    if (*p == 'h') {
        p += (p[1] == 'h') ? 2 : 1;
        kind = IsIntegerConversion(*p) ? ARGUMENT_INT : ARGUMENT_INVALID;
    } else if (*p == 'l') {
        p += (p[1] == 'l') ? 2 : 1;
        kind = IsIntegerConversion(*p) ? ARGUMENT_INT64 : ARGUMENT_INVALID;
    } else if (IsIntegerConversion(*p)) {
        kind = ARGUMENT_INT;
    } else if (IsFloatingConversion(*p)) {
        kind = ARGUMENT_DOUBLE;
    } else {
        kind = ARGUMENT_INVALID;
    }
    *length = static_cast<size_t>(p - fmt) + 1;
    return kind;
}

}  // namespace

base::Status RedisCommandFormatV(base::IOBuf* outbuf, const char* fmt, va_list ap) {
    if (outbuf == nullptr || fmt == nullptr) {
        return base::Status(EINVAL, "Param[outbuf] or [fmt] is NULL");
    }
    const size_t fmt_length = strlen(fmt);
    CommandSplitter splitter(fmt_length);
    int nargs = 0;
    for (size_t i = 0; i < fmt_length; ++i) {
        const char c = fmt[i];
        if (c != '%' || i + 1 == fmt_length) {
            splitter.OnCharacter(c, i);
            continue;
        }
        const char conversion = fmt[i + 1];
        if (conversion == 's') {
            const char* text = va_arg(ap, const char*);
            splitter.AppendToComponent(text, strlen(text));
            ++nargs;
            ++i;
            continue;
        }
        if (conversion == 'b') {
            const char* data = va_arg(ap, const char*);
            const size_t size = va_arg(ap, size_t);
            if (size != 0) {
                splitter.AppendToComponent(data, size);
            }
            ++nargs;
            ++i;
            continue;
        }
        if (conversion == '%') {
            splitter.AppendToComponent("%", 1);
            ++i;
            continue;
        }
        size_t length = 0;
        const ArgumentKind kind = ReadPrintfConversion(fmt + i, &length);
        if (kind == ARGUMENT_INVALID || length > kMaxConversionLength) {
            return base::Status(EINVAL, "Invalid format");
        }
        char conversion_text[kMaxConversionLength + 1];
        memcpy(conversion_text, fmt + i, length);
        conversion_text[length] = '\0';
        char text[kConversionOutputSize];
        va_list copy;
        va_copy(copy, ap);
        const int written = vsnprintf(text, sizeof(text), conversion_text, copy);
        va_end(copy);
        switch (kind) {
        case ARGUMENT_INT:
            (void)va_arg(ap, int);
            break;
        case ARGUMENT_INT64:
            (void)va_arg(ap, long long);
            break;
        default:
            (void)va_arg(ap, double);
            break;
        }
        // Cutting the text short would send another value than the caller gave.
        if (written >= static_cast<int>(sizeof(text))) {
            return base::Status(EINVAL, "Invalid format");
        }
        if (written > 0) {
            splitter.AppendToComponent(text, static_cast<size_t>(written));
        }
        ++nargs;
        i += length - 1;
    }
    base::Status status = splitter.Finish(fmt, fmt_length, outbuf);
    if (status.ok() && nargs == 0) {
        LOG(ERROR) << "You must call RedisCommandNoFormat() to replace RedisCommandFormatV without "
                      "any args (to avoid potential formatting of conversion specifiers)";
    }
    return status;
}

base::Status RedisCommandFormat(base::IOBuf* outbuf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    base::Status status = RedisCommandFormatV(outbuf, fmt, ap);
    va_end(ap);
    return status;
}

base::Status RedisCommandNoFormat(base::IOBuf* outbuf, const base::StringPiece& cmd) {
    if (outbuf == nullptr || cmd.empty()) {
        return base::Status(EINVAL, "Param[outbuf] or [cmd] is NULL");
    }
    CommandSplitter splitter(cmd.size());
    for (size_t i = 0; i < cmd.size(); ++i) {
        splitter.OnCharacter(cmd[i], i);
    }
    return splitter.Finish(cmd.data(), cmd.size(), outbuf);
}

base::Status RedisCommandByComponents(base::IOBuf* output, const base::StringPiece* components,
                                      size_t ncomponents) {
    if (output == nullptr) {
        return base::Status(EINVAL, "Param[output] is NULL");
    }
    size_t total = 16;
    for (size_t i = 0; i < ncomponents; ++i) {
        total += components[i].size() + 16;
    }
    std::string command;
    command.reserve(total);
    command.push_back('*');
    AppendDecimal(&command, ncomponents);
    command.append("\r\n", 2);
    for (size_t i = 0; i < ncomponents; ++i) {
        AppendBulkString(&command, components[i].data(), components[i].size());
    }
    if (output->append(command) != 0) {
        return base::Status(ENOMEM, "Fail to append the command");
    }
    return base::Status();
}

}  // namespace rpc
}  // namespace zelno
