// protobuf_json::JsonWriter: RapidJSON's compact or pretty writer with the rules that all of
// the message-to-JSON direction follows.
//
// - No nesting deeper than kMaxJsonDepth and no string longer than kMaxJsonStringBytes: the
//   writing call fails with a text instead.
// - NaN and the infinities, which JSON numbers cannot spell, are written as the strings "NaN",
//   "Infinity" and "-Infinity", which the reader takes back.
// - A level that a failure leaves is closed by its owner with CloseAfterFailure(), so the text
//   stays well-formed even when the conversion fails.
//
// Made on the stack for one conversion over a ZeroCopyStreamWriter; used by one thread.

#pragma once

#include <stddef.h>

#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/json_limits.h"
#include "protobuf-json/src/detail/json_number.h"
#include "protobuf-json/src/zero_copy_stream_writer.h"

namespace protobuf_json {

template <typename Base>
class JsonWriter : public Base {
public:
    explicit JsonWriter(ZeroCopyStreamWriter& os) : Base(os) {}

    // Open objects and arrays.
    size_t depth() const { return this->level_stack_.GetSize() / sizeof(Level); }

    // Opens an object (an array) unless it would nest too deep: then false, with "json too deep"
    // appended to *error.
    bool OpenObject(std::string* error) { return CanDescend(error) && this->StartObject(); }
    bool OpenArray(std::string* error) { return CanDescend(error) && this->StartArray(); }

    // Closes the innermost open object or array after a failure inside it. A member name left
    // without its value gets null, so that the text stays well-formed.
    void CloseAfterFailure() {
        if (this->level_stack_.Empty()) {
            return;
        }
        const Level* level = this->level_stack_.template Top<Level>();
        if (level->inArray) {
            this->EndArray();
            return;
        }
        if (level->valueCount % 2 == 1) {
            this->Null();
        }
        this->EndObject();
    }

    // A string value or a member name; false, with a text in *error, when it is too long.
    bool WriteString(const char* data, size_t size, std::string* error) {
        if (!IsShortEnough(size, error)) {
            return false;
        }
        this->String(data, static_cast<rapidjson::SizeType>(size));
        return true;
    }
    bool WriteString(const std::string& text, std::string* error) {
        return WriteString(text.data(), text.size(), error);
    }
    bool WriteKey(const char* data, size_t size, std::string* error) {
        if (!IsShortEnough(size, error)) {
            return false;
        }
        this->Key(data, static_cast<rapidjson::SizeType>(size));
        return true;
    }
    bool WriteKey(const std::string& name, std::string* error) {
        return WriteKey(name.data(), name.size(), error);
    }

    void WriteDouble(double value) {
        const char* special = SpecialDoubleText(value);
        if (special != nullptr) {
            this->String(special);
        } else {
            this->Double(value);
        }
    }

private:
    typedef typename Base::Level Level;

    bool CanDescend(std::string* error) {
        if (depth() >= static_cast<size_t>(kMaxJsonDepth)) {
            AppendErrorText(error, "%s", kJsonTooDeepText);
            return false;
        }
        return true;
    }

    static bool IsShortEnough(size_t size, std::string* error) {
        if (size > kMaxJsonStringBytes) {
            AppendErrorText(error, "json string too long: %zu bytes", size);
            return false;
        }
        return true;
    }
};

// Write flags 0: no UTF-8 validation, bytes are copied as they are.
typedef JsonWriter<rapidjson::Writer<ZeroCopyStreamWriter>> CompactJsonWriter;
// Four blanks per level, every member and element on its own line.
typedef JsonWriter<rapidjson::PrettyWriter<ZeroCopyStreamWriter>> PrettyJsonWriter;

}  // namespace protobuf_json
