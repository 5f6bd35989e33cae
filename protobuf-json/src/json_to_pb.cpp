#include "protobuf-json/src/json_to_pb.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>

#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_piece.h"
#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/json_limits.h"
#include "protobuf-json/src/detail/json_to_pb_converter.h"
#include "protobuf-json/src/zero_copy_stream_reader.h"

Json2PbOptions::Json2PbOptions()
    : base64_to_bytes(false),
      base64_array_to_bytes(false),
      enable_zelno_protobuf_types(false),
      convert_string_to_int64(false),
      convert_string_to_int32(false),
      convert_string_to_double(false),
      array_to_single_repeated(false),
      disable_check_required_field(false) {}

namespace protobuf_json {

namespace {

// Strict JSON (no comments, trailing commas or NaN literals). Numbers reach the handler as their
// text and are converted there (see RawNumber).
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;

enum class ParseOutcome { kParsed, kInvalid, kTooDeep, kStringTooLong };

// Passes the parser's events on to the document, refusing nesting beyond kMaxJsonDepth (the
// parser recurses once per level) and strings beyond kMaxJsonStringBytes.
class BoundedDocumentHandler {
public:
    explicit BoundedDocumentHandler(rapidjson::Document& document)
        : _document(document), _depth(0), _outcome(ParseOutcome::kParsed) {}

    ParseOutcome outcome() const { return _outcome; }

    bool Null() { return _document.Null(); }
    bool Bool(bool b) { return _document.Bool(b); }
    bool Int(int i) { return _document.Int(i); }
    bool Uint(unsigned i) { return _document.Uint(i); }
    bool Int64(int64_t i) { return _document.Int64(i); }
    bool Uint64(uint64_t i) { return _document.Uint64(i); }
    bool Double(double d) { return _document.Double(d); }
    // An integer becomes the narrowest of RapidJSON's integer kinds that holds it, as RapidJSON
    // itself would store it; anything else (and an integer beyond 64 bits) a double, correctly
    // rounded, so that every double that a correct writer wrote reads back as itself.
    // RapidJSON's own conversion rounds less well and feeds zero to clz() for texts like 0e300.
    bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
        const base::StringPiece text(str, length);
        if (IsInteger(text)) {
            if (text[0] == '-') {
                int64_t value = 0;
                if (base::StringToInt64(text, &value)) {
                    return value >= std::numeric_limits<int32_t>::min()
                               ? _document.Int(static_cast<int32_t>(value))
                               : _document.Int64(value);
                }
            } else {
                uint64_t value = 0;
                if (base::StringToUint64(text, &value)) {
                    return value <= std::numeric_limits<uint32_t>::max()
                               ? _document.Uint(static_cast<uint32_t>(value))
                               : _document.Uint64(value);
                }
            }
        }
        double value = 0;
        const int saved_errno = errno;
        // False also for a value that rounds to a subnormal or to zero, which is still the right
        // double; only an overflow is refused.
        base::StringToDouble(std::string(str, length), &value);
        errno = saved_errno;
        return isfinite(value) && _document.Double(value);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return IsShortEnough(length) && _document.String(str, length, copy);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        return IsShortEnough(length) && _document.Key(str, length, copy);
    }
    bool StartObject() { return Descend() && _document.StartObject(); }
    bool EndObject(rapidjson::SizeType member_count) {
        --_depth;
        return _document.EndObject(member_count);
    }
    bool StartArray() { return Descend() && _document.StartArray(); }
    bool EndArray(rapidjson::SizeType element_count) {
        --_depth;
        return _document.EndArray(element_count);
    }

private:
    static bool IsInteger(const base::StringPiece& text) {
        for (char c : text) {
            if (c == '.' || c == 'e' || c == 'E') {
                return false;
            }
        }
        return true;
    }

    bool Descend() {
        if (_depth >= kMaxJsonDepth) {
            _outcome = ParseOutcome::kTooDeep;
            return false;
        }
        ++_depth;
        return true;
    }
    bool IsShortEnough(rapidjson::SizeType length) {
        if (length > kMaxJsonStringBytes) {
            _outcome = ParseOutcome::kStringTooLong;
            return false;
        }
        return true;
    }

    rapidjson::Document& _document;
    int _depth;
    ParseOutcome _outcome;
};

// Runs the parser over a stream for Document::Populate(), which keeps the document's value stack
// balanced whatever the outcome.
template <typename InputStream>
class ParseGenerator {
public:
    explicit ParseGenerator(InputStream& stream)
        : _stream(stream), _outcome(ParseOutcome::kInvalid) {}

    bool operator()(rapidjson::Document& document) {
        BoundedDocumentHandler handler(document);
        rapidjson::Reader reader;
        const bool is_parsed = !reader.Parse<kParseFlags>(_stream, handler).IsError();
        _outcome = is_parsed                                    ? ParseOutcome::kParsed
                   : handler.outcome() != ParseOutcome::kParsed ? handler.outcome()
                                                                : ParseOutcome::kInvalid;
        return is_parsed;
    }

    ParseOutcome outcome() const { return _outcome; }

private:
    InputStream& _stream;
    ParseOutcome _outcome;
};

template <typename InputStream>
bool ParseJson(InputStream& stream, rapidjson::Document* document, std::string* error) {
    ParseGenerator<InputStream> generator(stream);
    document->Populate(generator);
    switch (generator.outcome()) {
    case ParseOutcome::kParsed:
        return true;
    case ParseOutcome::kTooDeep:
        AppendErrorText(error, "%s", kJsonTooDeepText);
        return false;
    case ParseOutcome::kStringTooLong:
        AppendErrorText(error, "json string too long");
        return false;
    case ParseOutcome::kInvalid:
        break;
    }
    AppendErrorText(error, "Invalid json format");
    return false;
}

template <typename InputStream>
bool ParseAndConvert(InputStream& stream, google::protobuf::Message* message,
                     const Json2PbOptions& options, std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
    rapidjson::Document document;
    if (!ParseJson(stream, &document, error)) {
        return false;
    }
    return JsonValueToProtoMessage(document, message, options, error, true);
}

}  // namespace

}  // namespace protobuf_json

bool JsonToProtoMessageInline(const std::string& json_string, google::protobuf::Message* message,
                              const Json2PbOptions& options, std::string* error) {
    rapidjson::StringStream stream(json_string.c_str());
    return protobuf_json::ParseAndConvert(stream, message, options, error);
}

bool JsonToProtoMessage(const std::string& json_string, google::protobuf::Message* message,
                        const Json2PbOptions& options, std::string* error) {
    return JsonToProtoMessageInline(json_string, message, options, error);
}

bool JsonToProtoMessage(const std::string& json_string, google::protobuf::Message* message,
                        std::string* error) {
    return JsonToProtoMessageInline(json_string, message, Json2PbOptions(), error);
}

bool JsonToProtoMessage(google::protobuf::io::ZeroCopyInputStream* stream,
                        google::protobuf::Message* message, const Json2PbOptions& options,
                        std::string* error) {
    protobuf_json::ZeroCopyStreamReader reader(stream);
    return protobuf_json::ParseAndConvert(reader, message, options, error);
}

bool JsonToProtoMessage(google::protobuf::io::ZeroCopyInputStream* stream,
                        google::protobuf::Message* message, std::string* error) {
    return JsonToProtoMessage(stream, message, Json2PbOptions(), error);
}
