#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_string_value_serializer.h"
#include "base/json/json_writer.h"
#include "base/json/string_escape.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values.h"

namespace base {
namespace {

struct ReadResult {
    std::unique_ptr<Value> root;
    int code = -1;
    std::string message;
};

ReadResult Read(const std::string& text, int options = JSON_PARSE_RFC) {
    ReadResult r;
    r.root.reset(JSONReader::ReadAndReturnError(text, options, &r.code, &r.message));
    if (r.root) r.code = JSONReader::JSON_NO_ERROR;
    return r;
}

std::string Message(int line, int column, JSONReader::JsonParseError code) {
    return "Line: " + std::to_string(line) + ", column: " + std::to_string(column) + ", " +
           JSONReader::ErrorCodeToString(code);
}

TEST(JSONReaderTest, ErrorTable) {
    const struct {
        const char* text;
        int options;
        JSONReader::JsonParseError code;
        int line;
        int column;
    } cases[] = {
        {"", 0, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 1},
        {"   ", 0, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 4},
        {"[1,]", 0, JSONReader::JSON_TRAILING_COMMA, 1, 4},
        {"//c\n[1,]", 0, JSONReader::JSON_TRAILING_COMMA, 2, 5},
        {"[1,\n\n2,]", 0, JSONReader::JSON_TRAILING_COMMA, 3, 4},
        {"[1\r\n,]", 0, JSONReader::JSON_TRAILING_COMMA, 2, 3},
        {"[1,,2]", 0, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 4},
        {"[1,,2]", JSON_ALLOW_TRAILING_COMMAS, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 4},
        {"{a:1}", 0, JSONReader::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
        {"{\"a\" 1}", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 6},
        {"01", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 3},
        {"1.", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 3},
        {"1e", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 3},
        {"-", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 2},
        {"+1", 0, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 1},
        {"1 2", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 3},
        {"[1] 2", 0, JSONReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 5},
        {"truex", 0, JSONReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 5},
        {"tru", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 1},
        {"\"\\q\"", 0, JSONReader::JSON_INVALID_ESCAPE, 1, 3},
        {"\"\\udd1e\"", 0, JSONReader::JSON_INVALID_ESCAPE, 1, 2},
        {"\"\\ud834\"", 0, JSONReader::JSON_INVALID_ESCAPE, 1, 2},
        {"\"\\u12\"", 0, JSONReader::JSON_INVALID_ESCAPE, 1, 3},
        {"\"\xff\"", 0, JSONReader::JSON_UNSUPPORTED_ENCODING, 1, 3},
        {"\"\xef\xbf\xbe\"", 0, JSONReader::JSON_UNSUPPORTED_ENCODING, 1, 5},
        {"\"abc", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 4},
        {"1e999", 0, JSONReader::JSON_SYNTAX_ERROR, 1, 5},
        {"/1", 0, JSONReader::JSON_UNEXPECTED_TOKEN, 1, 1},
    };
    for (const auto& c : cases) {
        ReadResult r = Read(c.text, c.options);
        EXPECT_EQ(nullptr, r.root) << c.text;
        EXPECT_EQ(c.code, r.code) << c.text;
        EXPECT_EQ(Message(c.line, c.column, c.code), r.message) << c.text;
    }
}

TEST(JSONReaderTest, NumbersAndLiterals) {
    int i = 0;
    double d = 0;
    EXPECT_TRUE(Read("2147483647").root->GetAsInteger(&i));
    EXPECT_EQ(2147483647, i);
    EXPECT_TRUE(Read("2147483648").root->GetAsDouble(&d));
    EXPECT_FALSE(Read("2147483648").root->GetAsInteger(&i));
    EXPECT_TRUE(Read("1.0").root->IsType(Value::TYPE_DOUBLE));
    EXPECT_TRUE(Read("1e2").root->GetAsDouble(&d));
    EXPECT_EQ(100.0, d);
    EXPECT_TRUE(Read("-0").root->GetAsInteger(&i));
    EXPECT_EQ(0, i);
    bool b = false;
    EXPECT_TRUE(Read(" true ").root->GetAsBoolean(&b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(Read("null").root->IsType(Value::TYPE_NULL));
    EXPECT_EQ(1u, static_cast<ListValue*>(Read("[1,]", JSON_ALLOW_TRAILING_COMMAS).root.get())
                      ->GetSize());
    EXPECT_NE(nullptr, Read("{\"a\":1,}", JSON_ALLOW_TRAILING_COMMAS).root);
}

TEST(JSONReaderTest, CommentsNestingAndOrderMark) {
    ReadResult r = Read("// line\n[1 /* block\n */]");
    ASSERT_NE(nullptr, r.root) << r.message;
    EXPECT_EQ(1u, static_cast<ListValue*>(r.root.get())->GetSize());
    EXPECT_NE(nullptr, Read("\xEF\xBB\xBF[1]").root);
    EXPECT_NE(nullptr, Read(std::string(99, '[') + std::string(99, ']')).root);
    EXPECT_EQ(JSONReader::JSON_TOO_MUCH_NESTING,
              Read(std::string(100, '[') + std::string(100, ']')).code);
    EXPECT_EQ(JSONReader::JSON_SYNTAX_ERROR, Read("[1 /* unterminated").code);
}

TEST(JSONReaderTest, StringsAndEscapes) {
    const struct {
        const char* text;
        std::string value;
    } cases[] = {
        {"\"\\ud834\\udd1e\"", "\xF0\x9D\x84\x9E"},
        {"\"\\xe9\"", "\xC3\xA9"},
        {"\"\\x41\\v\\/\"", "A\v/"},
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"tab\there\nnl\"", "tab\there\nnl"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        ReadResult r = Read(c.text);
        ASSERT_NE(nullptr, r.root) << c.text << " " << r.message;
        std::string value;
        EXPECT_TRUE(r.root->GetAsString(&value));
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST(JSONReaderTest, ZeroCopyStringsBehaveAsStrings) {
    ReadResult r = Read("{\"k\":\"plain\",\"e\":\"esc\\n\"}");
    ASSERT_NE(nullptr, r.root);
    DictionaryValue* dict = static_cast<DictionaryValue*>(r.root.get());
    const Value* view = nullptr;
    ASSERT_TRUE(dict->Get("k", &view));
    StringValue same("plain");
    EXPECT_TRUE(view->Equals(&same));
    EXPECT_TRUE(same.Equals(view));
    const StringValue* as_string_value = nullptr;
    EXPECT_FALSE(view->GetAsString(&as_string_value));
    const Value* copied = nullptr;
    ASSERT_TRUE(dict->Get("e", &copied));
    EXPECT_TRUE(copied->GetAsString(&as_string_value));  // escapes give an owned copy
    // What the root hands out outlives it.
    std::unique_ptr<Value> taken;
    EXPECT_TRUE(dict->Remove("k", &taken));
    r.root.reset();
    std::string text;
    EXPECT_TRUE(taken->GetAsString(&text));
    EXPECT_EQ("plain", text);
    ReadResult list = Read("[\"x\"]");
    ListValue target;
    static_cast<ListValue*>(list.root.get())->Swap(&target);
    list.root.reset();
    EXPECT_TRUE(target.GetString(0, &text));
    EXPECT_EQ("x", text);
}

TEST(JSONReaderTest, InstanceKeepsLastError) {
    JSONReader reader;
    std::unique_ptr<Value> ok(reader.ReadToValue("[1]"));
    EXPECT_NE(nullptr, ok);
    EXPECT_EQ(JSONReader::JSON_NO_ERROR, reader.error_code());
    EXPECT_EQ("", reader.GetErrorMessage());
    EXPECT_EQ(nullptr, reader.ReadToValue("[1"));
    EXPECT_EQ(JSONReader::JSON_SYNTAX_ERROR, reader.error_code());
    EXPECT_EQ("", JSONReader::ErrorCodeToString(JSONReader::JSON_PARSE_ERROR_COUNT));
}

std::string Write(const Value& value, int options = 0, bool* ok = nullptr) {
    std::string json;
    const bool result = JSONWriter::WriteWithOptions(&value, options, &json);
    if (ok != nullptr) *ok = result;
    return json;
}

TEST(JSONWriterTest, Doubles) {
    EXPECT_EQ("3.0", Write(FundamentalValue(3.0)));
    EXPECT_EQ("3", Write(FundamentalValue(3.0), JSONWriter::OPTIONS_OMIT_DOUBLE_TYPE_PRESERVATION));
    EXPECT_EQ("0.25", Write(FundamentalValue(0.25)));
    EXPECT_EQ("-0.25", Write(FundamentalValue(-0.25)));
    const std::string two_to_63 =
        Write(FundamentalValue(9223372036854775808.0),
              JSONWriter::OPTIONS_OMIT_DOUBLE_TYPE_PRESERVATION);
    EXPECT_NE(std::string::npos, two_to_63.find_first_of(".eE")) << two_to_63;
}

TEST(JSONWriterTest, DictionariesListsAndPrettyPrint) {
    DictionaryValue dict;
    dict.SetInteger("b", 2);
    dict.SetInteger("a", 1);
    EXPECT_EQ("{\"a\":1,\"b\":2}", Write(dict));
    DictionaryValue pretty;
    pretty.SetInteger("a", 1);
    ListValue* list = new ListValue;
    list->AppendInteger(1);
    list->AppendInteger(2);
    pretty.Set("b", list);
    EXPECT_EQ("{\n   \"a\": 1,\n   \"b\": [ 1, 2 ]\n}\n",
              Write(pretty, JSONWriter::OPTIONS_PRETTY_PRINT));
    EXPECT_EQ("[  ]\n", Write(ListValue(), JSONWriter::OPTIONS_PRETTY_PRINT));
    EXPECT_EQ("{\n\n}\n", Write(DictionaryValue(), JSONWriter::OPTIONS_PRETTY_PRINT));
    ListValue with_binary;
    with_binary.Append(BinaryValue::CreateWithCopiedBuffer("x", 1));
    with_binary.AppendInteger(1);
    bool ok = true;
    EXPECT_EQ("[1]", Write(with_binary, JSONWriter::OPTIONS_OMIT_BINARY_VALUES, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ("[,1]", Write(with_binary, 0, &ok));
    EXPECT_FALSE(ok);
}

TEST(StringEscapeTest, Escapes) {
    std::string out;
    EXPECT_TRUE(EscapeJSONString("a<b/c\t", false, &out));
    EXPECT_EQ("a\\u003Cb/c\\t", out);
    EXPECT_EQ("\"\\u001F\"", GetQuotedJSONString(std::string("\x1f")));
    EXPECT_EQ("\"\xc3\xa9\"", GetQuotedJSONString(std::string("\xc3\xa9")));
    EXPECT_EQ("\"\\\"\\\\\"", GetQuotedJSONString(std::string("\"\\")));
    out.clear();
    EXPECT_FALSE(EscapeJSONString("\xff", false, &out));
    EXPECT_EQ("\xEF\xBF\xBD", out);
    EXPECT_EQ("\"\\u00E9x\\n\"", EscapeBytesAsInvalidJSONString("\xe9x\n", true));
    string16 smile;
    smile.push_back(0xD83D);
    smile.push_back(0xDE00);
    EXPECT_EQ("\"\xF0\x9F\x98\x80\"", GetQuotedJSONString(StringPiece16(smile)));
}

TEST(JSONStringValueSerializerTest, ReadOnlyStringOnlyDeserializes) {
    const std::string text = "[1,]";
    JSONStringValueSerializer read_only(text);
    FundamentalValue one(1);
    EXPECT_FALSE(read_only.Serialize(one));
    int code = 0;
    std::string message;
    EXPECT_EQ(nullptr, read_only.Deserialize(&code, &message));
    EXPECT_EQ(JSONReader::JSON_TRAILING_COMMA, code);
    read_only.set_allow_trailing_comma(true);
    std::unique_ptr<Value> root(read_only.Deserialize(nullptr, nullptr));
    EXPECT_NE(nullptr, root);
    std::string out;
    JSONStringValueSerializer writable(&out);
    writable.set_pretty_print(true);
    EXPECT_TRUE(writable.Serialize(*root));
    EXPECT_EQ("[ 1 ]\n", out);
}

}  // namespace
}  // namespace base
