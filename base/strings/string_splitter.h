// base::StringSplitter: walks the fields of a text separated by one character, without copying.
//
//   for (base::StringSplitter sp(query, '&'); sp; ++sp) {
//       base::StringPiece field = sp.piece();
//   }
//
// Each field points into the text itself, which must outlive the splitter. With SKIP_EMPTY_FIELD
// (the default) runs of separators and separators at either end yield no field; with
// ALLOW_EMPTY_FIELD every separator ends a field, so "a,,b," gives "a", "", "b" and "". A
// splitter is a plain value: copies walk independently; one thread at a time.

#pragma once

#include <stddef.h>
#include <string.h>

#include "base/strings/string_piece.h"

namespace base {

enum EmptyFieldAction { SKIP_EMPTY_FIELD, ALLOW_EMPTY_FIELD };

class StringSplitter {
public:
    // The text [begin, end).
    StringSplitter(const char* begin, const char* end, char separator,
                   EmptyFieldAction action = SKIP_EMPTY_FIELD)
        : _head(begin), _tail(begin), _end(end), _separator(separator), _action(action) {
        init();
    }
    // A zero-terminated text; null is the empty text.
    StringSplitter(const char* text, char separator, EmptyFieldAction action = SKIP_EMPTY_FIELD)
        : StringSplitter(text, text == nullptr ? text : text + strlen(text), separator, action) {}
    StringSplitter(const StringPiece& text, char separator,
                   EmptyFieldAction action = SKIP_EMPTY_FIELD)
        : StringSplitter(text.data(), text.data() + text.size(), separator, action) {}

    // True while the splitter stands at a field.
    explicit operator bool() const { return _is_at_field; }

    // Moves to the next field.
    StringSplitter& operator++();

    // The current field; meaningful only while the splitter stands at one.
    const char* field() const { return _head; }
    size_t length() const { return static_cast<size_t>(_tail - _head); }
    StringPiece piece() const { return StringPiece(_head, length()); }

private:
    void init();
    // Sets _tail to the end of the field that starts at _head.
    void find_tail() {
        const void* found = memchr(_head, _separator, static_cast<size_t>(_end - _head));
        _tail = found == nullptr ? _end : static_cast<const char*>(found);
    }

    const char* _head;  // start of the current field
    const char* _tail;  // one past its end: a separator or _end
    const char* _end;
    char _separator;
    EmptyFieldAction _action;
    bool _is_at_field;
};

inline void StringSplitter::init() {
    if (_head == nullptr || _head == _end) {
        // An empty text has one empty field only when empty fields count.
        _is_at_field = _action == ALLOW_EMPTY_FIELD;
        _head = _tail = _end;
        return;
    }
    if (_action == SKIP_EMPTY_FIELD) {
        while (_head != _end && *_head == _separator) {
            ++_head;
        }
    }
    _is_at_field = _head != _end || _action == ALLOW_EMPTY_FIELD;
    find_tail();
}

inline StringSplitter& StringSplitter::operator++() {
    if (!_is_at_field) {
        return *this;
    }
    if (_tail == _end) {
        _is_at_field = false;
        _head = _end;
        return *this;
    }
    _head = _tail + 1;  // past the separator
    if (_action == SKIP_EMPTY_FIELD) {
        while (_head != _end && *_head == _separator) {
            ++_head;
        }
        if (_head == _end) {
            _is_at_field = false;
            _tail = _end;
            return *this;
        }
    }
    find_tail();
    return *this;
}

}  // namespace base
