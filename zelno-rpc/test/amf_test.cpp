// AMF0 values, their wire form and the mapping to protobuf messages: every marker round-trips,
// the refusals of broken peer input (missing object end, lying lengths, deep nesting) and the
// field-by-name mapping of the RTMP command objects.

#include "zelno-rpc/amf.h"
#include "zelno-rpc/amf_io.h"

#include <string.h>

#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/test/log_capture.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/test/rtmp_test_bytes.h"

namespace zelno {
namespace rpc {
namespace {

template <typename T>
std::string Printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Bytes written by `write` into a fresh output stream; *good gets the stream's final state.
template <typename Fn>
std::string Encode(Fn write, bool* good = nullptr) {
    base::IOBuf buf;
    {
        base::IOBufAsZeroCopyOutputStream zc(&buf);
        AMFOutputStream stream(&zc);
        write(&stream);
        if (good != nullptr) {
            *good = stream.good();
        }
    }
    return buf.to_string();
}

// Runs `read` over the bytes; returns the bytes the reader left.
template <typename Fn>
size_t Decode(const std::string& bytes, Fn read) {
    base::IOBuf buf;
    buf.append(bytes);
    base::IOBufAsZeroCopyInputStream zc(buf);
    AMFInputStream stream(&zc);
    read(&stream);
    return bytes.size() - stream.popped_bytes();
}

std::string U16(size_t n) { return Bytes({(int)(n >> 8) & 0xFF, (int)n & 0xFF}); }
std::string U32(uint32_t n) {
    return Bytes({(int)(n >> 24), (int)(n >> 16) & 0xFF, (int)(n >> 8) & 0xFF, (int)n & 0xFF});
}
std::string Name(const std::string& name) { return U16(name.size()) + name; }
std::string ShortString(const std::string& s) { return "\x02" + Name(s); }
std::string Number(double v) {
    return Encode([v](AMFOutputStream* s) { WriteAMFNumber(v, s); });
}
const std::string kObjectEnd = Bytes({0, 0, 9});

bool ReadObject(const std::string& bytes, AMFObject* obj, size_t* left = nullptr) {
    bool ok = false;
    size_t rest = Decode(bytes, [&](AMFInputStream* s) { ok = ReadAMFObject(obj, s); });
    if (left != nullptr) {
        *left = rest;
    }
    return ok;
}

TEST(AMFFieldTest, StringsKeepLengthAndTypeFollowsSize) {
    AMFField field;
    EXPECT_EQ("undefined", Printed(field));
    const struct {
        size_t size;
        AMFMarker type;
    } cases[] = {{0, AMF_MARKER_STRING},     {7, AMF_MARKER_STRING},
                 {8, AMF_MARKER_STRING},     {65535, AMF_MARKER_STRING},
                 {65536, AMF_MARKER_LONG_STRING}};
    for (const auto& c : cases) {
        std::string text(c.size, 'x');
        if (c.size > 3) {
            text[2] = '\0';
        }
        field.SetString(text);
        EXPECT_EQ(c.type, field.type()) << c.size;
        EXPECT_EQ(text, field.AsString().as_string()) << c.size;
        AMFField copy(field);
        EXPECT_EQ(text, copy.AsString().as_string()) << c.size;
    }
    field.SetString("");
    EXPECT_EQ("\"\"", Printed(field));
    EXPECT_STREQ("Unknown marker", marker2str((uint8_t)18));
    EXPECT_STREQ("Unknown marker", marker2str((uint8_t)255));
    EXPECT_STREQ("ecma-array", marker2str(AMF_MARKER_ECMA_ARRAY));
}

TEST(AMFFieldTest, SettersReplaceAndMutableObjectKeeps) {
    AMFField field;
    field.MutableObject()->SetNumber("n", 1);
    AMFObject* held = field.MutableObject();
    ASSERT_NE(nullptr, held->Find("n"));
    field.SetNumber(0.5);
    EXPECT_TRUE(field.IsNumber());
    EXPECT_EQ("0.5", Printed(field));
    field = field;  // self-assignment keeps the value
    EXPECT_EQ(0.5, field.AsNumber());
    field.SetBool(true);
    EXPECT_EQ("true", Printed(field));
    field.SetNull();
    EXPECT_EQ("null", Printed(field));
}

TEST(AMFObjectTest, FieldsAreOrderedByNameAndCopiesAreDeep) {
    AMFObject obj;
    obj.SetNumber("b", 1);
    obj.SetString("a", "x");
    obj.SetBool("ab", false);
    obj.SetNumber("b", 1000000);
    EXPECT_EQ("AMFObject{a=\"x\" ab=false b=1e+06}", Printed(obj));
    EXPECT_EQ("AMFObject{}", Printed(AMFObject()));

    obj.MutableObject("inner")->MutableArray("list")->AddNumber(1);
    AMFObject copy(obj);
    copy.MutableObject("inner")->MutableArray("list")->AddNumber(2);
    obj.SetString("a", "changed");
    EXPECT_EQ(1u, obj.Find("inner")->AsObject().Find("list")->AsArray().size());
    EXPECT_EQ(2u, copy.Find("inner")->AsObject().Find("list")->AsArray().size());
    EXPECT_EQ("x", copy.Find("a")->AsString().as_string());
    EXPECT_EQ(nullptr, obj.Find("missing"));
}

TEST(AMFArrayTest, InlineItemsQueueAndAssignment) {
    AMFArray arr;
    for (int i = 0; i < 5; ++i) {
        arr.AddNumber(i);
    }
    EXPECT_EQ("AMFArray[0 1 2 3 4]", Printed(arr));
    arr.RemoveLastField();
    arr.RemoveLastField();
    EXPECT_EQ("AMFArray[0 1 2]", Printed(arr));
    AMFArray empty;
    empty.RemoveLastField();
    EXPECT_EQ(0u, empty.size());

    AMFArray six, two;
    for (int i = 0; i < 6; ++i) {
        six.AddString("s");
    }
    two.AddNumber(1);
    two.AddNumber(2);
    AMFArray target(six);
    target = two;
    EXPECT_EQ("AMFArray[1 2]", Printed(target));
    target = six;
    EXPECT_EQ(6u, target.size());
    target = target;
    EXPECT_EQ(6u, target.size());

    AMFArray big;
    for (int i = 0; i < 600; ++i) {
        big.AddNumber(7);
    }
    const std::string printed = Printed(big);
    EXPECT_EQ(0u, printed.find("AMFArray[7 7"));
    EXPECT_NE(std::string::npos, printed.find(" 7...<skip 88 items>]"));
}

// Every kind of value written and read back prints the same (ECMA arrays and typed objects come
// back as plain objects).
TEST(AMFCodecTest, EveryMarkerRoundTrips) {
    AMFObject obj;
    obj.SetNumber("number", -2.5);
    obj.SetBool("bool", true);
    obj.SetString("short", "abc");
    obj.SetString("long", std::string(70000, 'L'));
    obj.SetNull("null");
    obj.SetUndefined("undefined");
    obj.SetUnsupported("unsupported");
    AMFArray* arr = obj.MutableArray("array");
    arr->AddNumber(1);
    arr->AddString("two");
    arr->AddObject()->SetBool("deep", false);
    arr->AddArray()->AddNull();
    arr->AddUndefined();
    obj.MutableObject("object")->SetString("k", "v");

    bool good = false;
    const std::string bytes = Encode([&](AMFOutputStream* s) { WriteAMFObject(obj, s); }, &good);
    ASSERT_TRUE(good);
    EXPECT_EQ(AMF_MARKER_OBJECT, bytes[0]);
    EXPECT_EQ(kObjectEnd, bytes.substr(bytes.size() - 3));
    AMFObject back;
    size_t left = 1;
    ASSERT_TRUE(ReadObject(bytes, &back, &left));
    EXPECT_EQ(0u, left);
    EXPECT_EQ(Printed(obj), Printed(back));
    EXPECT_EQ(AMF_MARKER_LONG_STRING, back.Find("long")->type());

    // ECMA array and typed object are read as objects and written back with 0x03.
    const std::string ecma = Bytes({8}) + U32(1) + Name("a") + Number(1) + kObjectEnd;
    AMFObject from_ecma;
    ASSERT_TRUE(ReadObject(ecma, &from_ecma, &left));
    EXPECT_EQ(3u, left);  // the end sequence after the counted pairs stays
    const std::string typed = Bytes({3}) + Name("t") + Bytes({0x10}) + Name("Klass") + Name("x") +
                              Number(2) + kObjectEnd + kObjectEnd;
    AMFObject from_typed;
    ASSERT_TRUE(ReadObject(typed, &from_typed));
    EXPECT_EQ("AMFObject{t=AMFObject{x=2}}", Printed(from_typed));
    const std::string rewritten =
        Encode([&](AMFOutputStream* s) { WriteAMFObject(from_ecma, s); });
    EXPECT_EQ(Bytes({3}) + Name("a") + Number(1) + kObjectEnd, rewritten);
}

TEST(AMFCodecTest, SingleValueReadersAndWriters) {
    EXPECT_EQ(Bytes({2}) + U16(65535), Encode([](AMFOutputStream* s) {
                  WriteAMFString(std::string(65535, 'a'), s);
              }).substr(0, 3));
    EXPECT_EQ(Bytes({0x0C}) + U32(65536), Encode([](AMFOutputStream* s) {
                  WriteAMFString(std::string(65536, 'a'), s);
              }).substr(0, 5));
    // A long string of 10 bytes becomes an ordinary string and is written back with 0x02.
    AMFObject obj;
    ASSERT_TRUE(ReadObject(Bytes({3}) + Name("s") + Bytes({0x0C}) + U32(10) + "0123456789" +
                               kObjectEnd,
                           &obj));
    EXPECT_EQ(Bytes({3}) + Name("s") + ShortString("0123456789") + kObjectEnd,
              Encode([&](AMFOutputStream* s) { WriteAMFObject(obj, s); }));

    const struct {
        double number;
        uint32_t expected;
    } uints[] = {{-1, 4294967295u}, {3.9, 3}, {4294967295.0, 4294967295u}};
    for (const auto& c : uints) {
        uint32_t value = 0;
        Decode(Number(c.number), [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFUint32(&value, s)); });
        EXPECT_EQ(c.expected, value) << c.number;
    }
    EXPECT_EQ(Number(4294967295.0),
              Encode([](AMFOutputStream* s) { WriteAMFUint32(4294967295u, s); }));

    base::LogCapture logs;
    std::string str;
    size_t left = Decode(Number(1) + ShortString("x"), [&](AMFInputStream* s) {
        EXPECT_FALSE(ReadAMFString(&str, s));
    });
    EXPECT_TRUE(logs.contains("Expected string, actually number"));
    EXPECT_EQ(12u, left);  // only the marker was taken
    Decode(Bytes({5, 6, 0x0D}) + ShortString("x"), [&](AMFInputStream* s) {
        EXPECT_TRUE(ReadAMFNull(s));
        EXPECT_TRUE(ReadAMFUndefined(s));
        EXPECT_TRUE(ReadAMFUnsupported(s));
        EXPECT_FALSE(s->check_emptiness());
        EXPECT_TRUE(ReadAMFString(&str, s));
        EXPECT_TRUE(s->check_emptiness());
    });
    EXPECT_EQ("x", str);
}

// Broken input from a peer fails the read instead of being taken for something else.
TEST(AMFCodecTest, BrokenInputIsRefused) {
    base::LogCapture logs;
    const struct {
        const char* what;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"no end marker after a value", Bytes({3}) + Name("a") + Number(1), "not long enough"},
        {"input ends inside a value", Bytes({3}) + Name("a") + Bytes({0, 1, 2}), "not long enough"},
        {"long string claims 4 GiB", Bytes({3}) + Name("a") + Bytes({0x0C}) + U32(0xFFFFFFFF) +
                                          "short",
         "not long enough"},
        {"short string claims more", Bytes({3}) + Name("a") + Bytes({2}) + U16(100) + "x",
         "not long enough"},
        {"empty name not followed by end", Bytes({3}) + U16(0) + Bytes({5}),
         "after empty name is not object end"},
        {"date", Bytes({3}) + Name("a") + Bytes({0x0B}) + std::string(10, 0) + kObjectEnd,
         "date is not supported yet"},
        {"neither object nor null", ShortString("x"), "Expected object/null, actually string"},
    };
    for (const auto& c : cases) {
        AMFObject obj;
        EXPECT_FALSE(ReadObject(c.bytes, &obj)) << c.what;
        EXPECT_TRUE(logs.contains(c.log)) << c.what;
    }
    EXPECT_TRUE(logs.contains("marker=\x05 after empty name is not object end"));
}

TEST(AMFCodecTest, NestingDepthIsCapped) {
    auto nested = [](int depth) {
        std::string bytes;
        for (int i = 0; i < depth; ++i) {
            bytes += i == 0 ? Bytes({3}) : Name("o") + Bytes({3});
        }
        for (int i = 0; i < depth; ++i) {
            bytes += kObjectEnd;
        }
        return bytes;
    };
    AMFObject ok;
    EXPECT_TRUE(ReadObject(nested(AMF_MAX_NESTING_DEPTH), &ok));
    base::LogCapture logs;
    AMFObject deep;
    EXPECT_FALSE(ReadObject(nested(AMF_MAX_NESTING_DEPTH + 1), &deep));
    EXPECT_TRUE(logs.contains("nest deeper than"));
    // Skipped objects of a protobuf read are capped as well.
    RtmpInfo info;
    Decode(Bytes({3}) + Name("x") + nested(100000) + kObjectEnd,
           [&](AMFInputStream* s) { EXPECT_FALSE(ReadAMFObject(&info, s)); });
}

TEST(AMFCodecTest, ArraysAndUnknownMarkers) {
    // Items: number, a marker above 0x11 (no payload, nothing stored), number.
    const std::string bytes = Bytes({0x0A}) + U32(3) + Number(1) + Bytes({0x20}) + Number(3);
    AMFArray arr;
    size_t left = Decode(bytes, [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFArray(&arr, s)); });
    EXPECT_EQ(0u, left);
    EXPECT_EQ("AMFArray[1 3]", Printed(arr));
    AMFObject empty_ecma;
    EXPECT_TRUE(ReadObject(Bytes({8}) + U32(0), &empty_ecma));
    EXPECT_TRUE(empty_ecma.empty());
}

// An output stream over blocks that runs out of them.
class LimitedOutput : public google::protobuf::io::ZeroCopyOutputStream {
public:
    explicit LimitedOutput(int blocks) : _blocks(blocks), _count(0) {}
    bool Next(void** data, int* size) override {
        if (_blocks == 0) {
            return false;
        }
        --_blocks;
        *data = _storage[_blocks];
        *size = sizeof(_storage[0]);
        _count += *size;
        return true;
    }
    void BackUp(int count) override { _count -= count; }
    int64_t ByteCount() const override { return _count; }

private:
    int _blocks;
    int64_t _count;
    char _storage[2][16];
};

TEST(AMFCodecTest, OutputStreamTurnsBadWhenBlocksRunOut) {
    LimitedOutput out(2);
    AMFOutputStream stream(&out);
    WriteAMFString(std::string(20, 's'), &stream);
    EXPECT_TRUE(stream.good());
    WriteAMFString(std::string(20, 's'), &stream);
    EXPECT_FALSE(stream.good());
    EXPECT_EQ(32u, stream.pushed_bytes());
}

// ---- protobuf mapping ----

TEST(AMFMessageTest, ConnectRequestByFieldName) {
    RtmpConnectRequest only_app;
    only_app.set_app("live");
    EXPECT_EQ(Bytes({3}) + Name("app") + ShortString("live") + kObjectEnd,
              Encode([&](AMFOutputStream* s) { WriteAMFObject(only_app, s); }));

    base::LogCapture logs;
    const std::string bytes = Bytes({3}) + Name("app") + ShortString("live") + Name("fpad") +
                              Bytes({1, 1}) + Name("capabilities") + Number(239) +
                              Name("FlashVer") + ShortString("case differs") + Name("tcUrl") +
                              Number(5) + Name("pageUrl") + Bytes({3}) + Name("x") +
                              Bytes({0x0A}) + U32(0) + kObjectEnd + Name("swfUrl") +
                              ShortString("after") + kObjectEnd;
    RtmpConnectRequest req;
    size_t left = Decode(bytes, [&](AMFInputStream* s) { EXPECT_FALSE(ReadAMFObject(&req, s)); });
    // The strict array inside the skipped object is refused: the protobuf side reads no arrays.
    EXPECT_TRUE(logs.contains("strict-array is not supported yet"));
    (void)left;

    const std::string clean = Bytes({3}) + Name("app") + ShortString("live") + Name("fpad") +
                              Bytes({1, 1}) + Name("capabilities") + Number(239) +
                              Name("FlashVer") + ShortString("case differs") + Name("tcUrl") +
                              Number(5) + Name("pageUrl") + Bytes({3}) + Name("x") + Number(1) +
                              kObjectEnd + Name("swfUrl") + ShortString("after") + kObjectEnd;
    RtmpConnectRequest clean_req;
    left = Decode(clean,
                  [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&clean_req, s)); });
    EXPECT_EQ(0u, left);
    EXPECT_EQ("live", clean_req.app());
    EXPECT_TRUE(clean_req.fpad());
    EXPECT_EQ(239, clean_req.capabilities());
    EXPECT_FALSE(clean_req.has_flashver());
    EXPECT_FALSE(clean_req.has_tcurl());
    EXPECT_FALSE(clean_req.has_pageurl());
    EXPECT_EQ("after", clean_req.swfurl());
    EXPECT_TRUE(logs.contains("Can't set double=4617315517961601024 to zelno.rpc.RtmpConnectRequest.tcUrl"));
    EXPECT_TRUE(logs.contains("Can't set object to zelno.rpc.RtmpConnectRequest.pageUrl"));

    RtmpConnectRequest wrong_bool;
    Decode(Bytes({3}) + Name("fpad") + Number(1) + kObjectEnd,
           [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&wrong_bool, s)); });
    EXPECT_FALSE(wrong_bool.has_fpad());

    RtmpInfo from_null;
    Decode(Bytes({5}), [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&from_null, s)); });
    EXPECT_EQ(0u, from_null.ByteSizeLong());

    RtmpInfo from_ecma;
    Decode(Bytes({8}) + U32(1) + Name("code") + ShortString("NetStream.Play.Start"),
           [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&from_ecma, s)); });
    EXPECT_EQ("NetStream.Play.Start", from_ecma.code());

    RtmpEmptyObject empty;
    Decode(clean, [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&empty, s)); });
    EXPECT_EQ(Bytes({3}) + kObjectEnd,
              Encode([&](AMFOutputStream* s) { WriteAMFObject(empty, s); }));
}

TEST(AMFMessageTest, WritesEveryKindInDeclarationOrder) {
    RtmpConnectRequest req;
    req.set_stream_multiplexing(true);
    req.set_app("a");
    req.set_capabilities(239);
    req.set_objectencoding(0);
    RtmpConnectRequest back;
    const std::string bytes = Encode([&](AMFOutputStream* s) { WriteAMFObject(req, s); });
    EXPECT_EQ(Bytes({3}) + Name("app") + ShortString("a") + Name("capabilities") + Number(239) +
                  Name("objectEncoding") + Number(0) + Name("stream_multiplexing") +
                  Bytes({1, 1}) + kObjectEnd,
              bytes);
    Decode(bytes, [&](AMFInputStream* s) { EXPECT_TRUE(ReadAMFObject(&back, s)); });
    EXPECT_EQ(req.SerializeAsString(), back.SerializeAsString());
}

// Message types outside the RTMP schema, built at run time: one with a repeated field, one with
// an int32 and a required field.
class AMFDynamicMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        google::protobuf::FileDescriptorProto file;
        file.set_name("amf_dynamic_test.proto");
        file.set_package("amftest");
        file.set_syntax("proto2");
        auto* with_repeated = file.add_message_type();
        with_repeated->set_name("WithRepeated");
        auto* list = with_repeated->add_field();
        list->set_name("list");
        list->set_number(1);
        list->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
        list->set_type(google::protobuf::FieldDescriptorProto::TYPE_DOUBLE);
        auto* with_int = file.add_message_type();
        with_int->set_name("WithInt");
        auto* count = with_int->add_field();
        count->set_name("count");
        count->set_number(1);
        count->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        count->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
        auto* name = with_int->add_field();
        name->set_name("name");
        name->set_number(2);
        name->set_label(google::protobuf::FieldDescriptorProto::LABEL_REQUIRED);
        name->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        ASSERT_NE(nullptr, _pool.BuildFile(file));
    }

    google::protobuf::Message* New(const char* type) {
        _messages.emplace_back(
            _factory.GetPrototype(_pool.FindMessageTypeByName(type))->New());
        return _messages.back().get();
    }

    google::protobuf::DescriptorPool _pool;
    google::protobuf::DynamicMessageFactory _factory;
    std::vector<std::unique_ptr<google::protobuf::Message>> _messages;
};

TEST_F(AMFDynamicMessageTest, UnmappableFieldsTurnTheStreamBad) {
    base::LogCapture logs;
    bool good = true;
    Encode([&](AMFOutputStream* s) { WriteAMFObject(*New("amftest.WithRepeated"), s); }, &good);
    EXPECT_FALSE(good);
    EXPECT_TRUE(logs.contains("Repeated fields are not supported yet"));

    google::protobuf::Message* msg = New("amftest.WithInt");
    const google::protobuf::Reflection* reflection = msg->GetReflection();
    const google::protobuf::Descriptor* descriptor = msg->GetDescriptor();
    Encode([&](AMFOutputStream* s) { WriteAMFObject(*msg, s); }, &good);
    EXPECT_FALSE(good);
    EXPECT_TRUE(logs.contains("Missing required field=amftest.WithInt.name"));

    reflection->SetString(msg, descriptor->FindFieldByName("name"), "n");
    Encode([&](AMFOutputStream* s) { WriteAMFObject(*msg, s); }, &good);
    EXPECT_TRUE(good);
    reflection->SetInt32(msg, descriptor->FindFieldByName("count"), 1);
    Encode([&](AMFOutputStream* s) { WriteAMFObject(*msg, s); }, &good);
    EXPECT_FALSE(good);
    EXPECT_TRUE(logs.contains("AMF does not have integers"));

    // Reading: a number for the int32 is dropped; the missing required field fails the read.
    google::protobuf::Message* read = New("amftest.WithInt");
    Decode(Bytes({3}) + Name("count") + Number(1) + kObjectEnd,
           [&](AMFInputStream* s) { EXPECT_FALSE(ReadAMFObject(read, s)); });
    EXPECT_TRUE(logs.contains("Missing required fields: name"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
