// Conversion between protobuf messages and velpack through the registered handlers: round trips
// of every field kind in both flavours, the shapes each flavour writes, failures, the registry,
// and documents read back by an independent reader in Python.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/test/log_capture.h"
#include "velpack2pb/test/velpack_test.pb.h"
#include "velpack2pb/test/velpack_test_util.h"
#include "velpack2pb/velpack/reflection_handler.h"
#include "velpack2pb/velpack/serializer.h"
#include "velpack2pb/velpack/velpack2pb.h"

namespace velpack {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using testing::Bytes;
using testing::ChunkedInput;
using testing::Hex;
using testing::Write;
using velpack_test::AllTypes;
using velpack_test::Inner;

const FileHandlersRegisterer s_registerer(AllTypes::descriptor()->file());

MessageHandler HandlerOf(const Message& message) {
    return find_message_handler(message.GetDescriptor()->full_name());
}

std::string Serialized(const Message& message, SerializationFormat format) {
    base::IOBuf buf;
    EXPECT_TRUE(HandlerOf(message).serialize_to_iobuf(message, &buf, format));
    return buf.to_string();
}

bool Parse(const std::string& bytes, Message* message, int chunk_size = 0) {
    base::IOBuf buf;
    buf.append(bytes);
    if (chunk_size == 0) {
        return HandlerOf(*message).parse_from_iobuf(message, buf);
    }
    google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()),
                                                 chunk_size);
    return HandlerOf(*message).parse(message, &input) == bytes.size();
}

// A message with every kind of field set, lists of several elements, and elements that lack
// some fields (nulls in the columns of an object-isoarray).
AllTypes FullMessage() {
    AllTypes m;
    m.set_f_int32(-7);
    m.set_f_int64(-1234567890123LL);
    m.set_f_uint32(4000000000u);
    m.set_f_uint64(18000000000000000000ULL);
    m.set_f_sint32(-3);
    m.set_f_sint64(-4);
    m.set_f_fixed32(5);
    m.set_f_fixed64(6);
    m.set_f_sfixed32(-8);
    m.set_f_sfixed64(-9);
    m.set_f_bool(true);
    m.set_f_float(1.25f);
    m.set_f_double(-2.5e100);
    m.set_f_string(std::string(300, 's'));
    m.set_f_bytes(std::string("\0\1\2\xff", 4));
    m.set_f_enum(velpack_test::BLUE);
    m.mutable_f_inner()->set_id(11);
    m.mutable_f_inner()->add_codes(1);
    m.mutable_f_inner()->mutable_leaf()->set_value(12);
    // A list whose last element has no field at all: only nulls in every column.
    m.mutable_f_inner()->add_leaves()->set_value(5);
    m.mutable_f_inner()->add_leaves();
    m.set_f_compress_type(200);
    m.set_f_small(-300);
    m.set_f_string_as_binary("as binary");
    for (int i = 0; i < 3; ++i) {
        m.add_r_int32(-i);
        m.add_r_int64(int64_t(1) << (40 + i));
        m.add_r_uint32(4000000000u + i);
        m.add_r_uint64(uint64_t(1) << (63 - i));
        m.add_r_bool(i % 2 == 0);
        m.add_r_float(0.5f * i);
        m.add_r_double(1e-300 * i);
        m.add_r_string(std::string(i, 'x'));
        m.add_r_bytes(std::string(i, '\0'));
        m.add_r_enum(static_cast<velpack_test::Color>(i));
        m.add_r_narrow(60000 + i);
    }
    Inner* full = m.add_r_inner();
    full->set_id(1);
    full->set_label("first");
    full->add_codes(10);
    full->add_codes(20);
    full->add_tags("t");
    full->mutable_leaf()->set_blob("blob");
    full->add_leaves()->set_value(-1);
    full->add_leaves();
    full->set_ratio(0.25);
    Inner* sparse = m.add_r_inner();
    sparse->set_label("");
    m.add_r_inner()->set_id(3);
    return m;
}

TEST(Velpack2pbTest, EveryFieldKindRoundTripsInBothFlavours) {
    const AllTypes full = FullMessage();
    const AllTypes empty;
    AllTypes empty_lists;
    empty_lists.set_f_int32(0);
    const std::vector<const AllTypes*> originals = {&full, &empty, &empty_lists};
    for (const AllTypes* original : originals) {
        for (SerializationFormat format : {FORMAT_DUNPACK, FORMAT_VELPACK_V2}) {
            const std::string bytes = Serialized(*original, format);
            for (int chunk : {0, 1, 3}) {
                AllTypes parsed;
                ASSERT_TRUE(Parse(bytes, &parsed, chunk)) << format << " " << chunk;
                EXPECT_TRUE(MessageDifferencer::Equals(*original, parsed))
                    << format << "\n" << original->ShortDebugString() << "\n"
                    << parsed.ShortDebugString();
            }
        }
    }
}

// The type of each top-level item of a document, by name.
std::map<std::string, FieldType> TopLevelTypes(const std::string& bytes) {
    std::map<std::string, FieldType> types;
    ChunkedInput input(bytes);
    for (ObjectIterator it(input.stream(), unbox(input.stream())); it; ++it) {
        types[it->name.as_string()] = it->value.type();
    }
    return types;
}

TEST(Velpack2pbTest, FlavoursDifferInTheShapeOfLists) {
    const AllTypes m = FullMessage();
    std::map<std::string, FieldType> dunpack = TopLevelTypes(Serialized(m, FORMAT_DUNPACK));
    std::map<std::string, FieldType> v2 = TopLevelTypes(Serialized(m, FORMAT_VELPACK_V2));
    EXPECT_EQ(FIELD_ISOARRAY, dunpack["r_int32"]);
    EXPECT_EQ(FIELD_ISOARRAY, dunpack["r_double"]);
    EXPECT_EQ(FIELD_ARRAY, dunpack["r_string"]);
    EXPECT_EQ(FIELD_OBJECTISOARRAY, dunpack["r_inner"]);
    EXPECT_EQ(FIELD_ARRAY, v2["r_int32"]);
    EXPECT_EQ(FIELD_ARRAY, v2["r_inner"]);
    for (auto* types : {&dunpack, &v2}) {
        EXPECT_EQ(FIELD_UINT8, (*types)["f_compress_type"]);
        EXPECT_EQ(FIELD_INT16, (*types)["f_small"]);
        EXPECT_EQ(FIELD_BINARY, (*types)["f_string_as_binary"]);
        EXPECT_EQ(FIELD_INT32, (*types)["f_enum"]);
        EXPECT_EQ(FIELD_OBJECT, (*types)["f_inner"]);
        EXPECT_EQ(FIELD_STRING, (*types)["f_string"]);
        EXPECT_EQ(FIELD_BINARY, (*types)["f_bytes"]);
    }
    // Unset fields are not written; empty lists are, as empty arrays.
    AllTypes sparse;
    sparse.set_f_bool(false);
    const std::map<std::string, FieldType> sparse_types =
        TopLevelTypes(Serialized(sparse, FORMAT_VELPACK_V2));
    EXPECT_EQ(1u + 12u, sparse_types.size());
    EXPECT_EQ(0u, sparse_types.count("f_int32"));
    EXPECT_EQ(FIELD_BOOL, sparse_types.at("f_bool"));
    EXPECT_EQ(FIELD_ARRAY, sparse_types.at("r_int32"));
}

TEST(Velpack2pbTest, ValuesThatDoNotFitTheirVelpackTypeAreRefused) {
    base::LogCapture log;
    AllTypes m;
    m.set_f_compress_type(300);
    base::IOBuf buf;
    EXPECT_FALSE(HandlerOf(m).serialize_to_iobuf(m, &buf, FORMAT_DUNPACK));
    EXPECT_TRUE(log.contains("Can't write velpack_test.AllTypes.f_compress_type=300 as uint8"));
    m.Clear();
    m.add_r_narrow(70000);
    EXPECT_FALSE(HandlerOf(m).serialize_to_iobuf(m, &buf, FORMAT_VELPACK_V2));
    EXPECT_TRUE(log.contains("Can't write velpack_test.AllTypes.r_narrow=70000 as uint16"));
}

TEST(Velpack2pbTest, RequiredFields) {
    base::LogCapture log;
    velpack_test::WithRequired missing;
    missing.set_other("o");
    base::IOBuf buf;
    EXPECT_FALSE(HandlerOf(missing).serialize_to_iobuf(missing, &buf, FORMAT_VELPACK_V2));
    EXPECT_TRUE(log.contains("Missing required velpack_test.WithRequired.must"));

    const testing::Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.add_string("other", "o");
        s.end_object();
    });
    velpack_test::WithRequired parsed;
    EXPECT_FALSE(Parse(doc.bytes, &parsed));
    EXPECT_TRUE(log.contains("Missing required fields: must"));
}

TEST(Velpack2pbTest, NamesTheTypeLacksAreSkippedUnlessTheFlagSaysOtherwise) {
    const testing::Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.add_int32("must", 1);
        s.add_int32("unknown", 2);
        s.end_object();
    });
    velpack_test::WithRequired parsed;
    EXPECT_TRUE(Parse(doc.bytes, &parsed));
    EXPECT_EQ(1, parsed.must());

    gflags::FlagSaver saver;
    FLAGS_velpack2pb_absent_field_is_error = true;
    base::LogCapture log;
    EXPECT_FALSE(Parse(doc.bytes, &parsed));
    EXPECT_TRUE(log.contains("No field=unknown (int32) in velpack_test.WithRequired"));
}

TEST(Velpack2pbTest, ValuesOfTheWrongKindFailTheParse) {
    struct Case {
        const char* name;
        std::function<void(Serializer&)> body;
        const char* logged;
    } cases[] = {
        {"string for an int32",
         [](Serializer& s) { s.add_string("f_int32", "1"); },
         "Can't set type=string to velpack_test.AllTypes.f_int32"},
        {"int32 for a string",
         [](Serializer& s) { s.add_int32("f_string", 1); },
         "Can't set int32 to velpack_test.AllTypes.f_string (string)"},
        {"int32 items for strings",
         [](Serializer& s) {
             s.begin_velpack_array("r_string", FIELD_INT32);
             s.add_int32(1);
             s.end_array();
         },
         "Can't add int32 to velpack_test.AllTypes.r_string (repeated string)"},
        {"an int for a message",
         [](Serializer& s) { s.add_int32("f_inner", 1); },
         "Can't set int32 to velpack_test.AllTypes.f_inner"},
        {"strings for messages",
         [](Serializer& s) {
             s.begin_velpack_array("r_inner", FIELD_STRING);
             s.add_string("x");
             s.end_array();
         },
         "Can't add string to repeated velpack_test.Inner"},
        {"an isoarray column",
         [](Serializer& s) {
             s.begin_object("r_inner");
             s.begin_dunpack_array("id", FIELD_INT32);
             s.add_int32(1);
             s.end_array();
             s.end_object_iso();
         },
         "Shouldn't be a iso array, name=id"},
        {"a negative value for an unsigned field",
         [](Serializer& s) { s.add_int32("f_uint32", -1); },
         "Can't set int32=-1 to velpack_test.AllTypes.f_uint32"},
    };
    for (const Case& c : cases) {
        const testing::Written doc = Write([&](Serializer& s) {
            s.begin_object();
            c.body(s);
            s.end_object();
        });
        ASSERT_TRUE(doc.good) << c.name;
        base::LogCapture log;
        AllTypes parsed;
        EXPECT_FALSE(Parse(doc.bytes, &parsed)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
        EXPECT_FALSE(log.contains("Check failed")) << c.name;
    }
}

TEST(Velpack2pbTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    auto nested = [](int levels) {
        return Write([levels](Serializer& s) {
            s.begin_object();
            for (int i = 0; i < levels; ++i) {
                s.begin_object("child");
            }
            s.add_int32("level", levels);
            for (int i = 0; i < levels; ++i) {
                s.end_object();
            }
            s.end_object();
        });
    };
    velpack_test::Recursive parsed;
    EXPECT_TRUE(Parse(nested(kMaxNesting).bytes, &parsed));
    base::LogCapture log;
    const testing::Written deep = nested(kMaxNesting + 20);
    ASSERT_TRUE(deep.good);
    EXPECT_FALSE(Parse(deep.bytes, &parsed));
    EXPECT_TRUE(log.contains("Objects nested deeper than 100"));
}

TEST(Velpack2pbTest, ParseFromIobufTakesExactlyOneDocument) {
    const std::string bytes = Serialized(FullMessage(), FORMAT_VELPACK_V2);
    AllTypes parsed;
    EXPECT_FALSE(Parse(bytes + "x", &parsed));
    EXPECT_FALSE(Parse(bytes.substr(0, bytes.size() - 1), &parsed));
    const MessageHandler handler = HandlerOf(parsed);
    base::IOBuf with_tail;
    with_tail.append(bytes + "tail");
    EXPECT_EQ(bytes.size(), handler.parse_from_iobuf_prefix(&parsed, with_tail));
    EXPECT_TRUE(handler.parse_from_array(&parsed, bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(bytes.size(),
              handler.parse_from_array_prefix(&parsed, with_tail.to_string().data(),
                                              static_cast<int>(with_tail.size())));
}

TEST(Velpack2pbTest, Registry) {
    const MessageHandler unknown = find_message_handler("velpack_test.NoSuchMessage");
    EXPECT_EQ(nullptr, unknown.parse);
    EXPECT_EQ(nullptr, unknown.serialize);
    base::LogCapture log;
    AllTypes m;
    base::IOBuf buf;
    EXPECT_FALSE(unknown.parse_from_iobuf(&m, buf));
    EXPECT_TRUE(log.contains("`parse' is NULL"));
    EXPECT_FALSE(unknown.serialize_to_iobuf(m, &buf, FORMAT_DUNPACK));
    EXPECT_TRUE(log.contains("`serialize' is NULL"));
    // Nested and reached types have their tables; every type of the file is registered.
    EXPECT_NE(nullptr, find_message_handler("velpack_test.Leaf").parse_body);
    EXPECT_NE(nullptr, find_message_handler("velpack_test.Recursive").serialize_body);
}

TEST(Velpack2pbTest, RegisteringANameTwiceEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(register_message_handler_or_die("velpack_test.Leaf", INVALID_MESSAGE_HANDLER),
                ::testing::ExitedWithCode(1), "velpack_test.Leaf was registered before!");
}

// ---- the Python reader ----

using rapidjson::Value;

std::string TypeOf(const Value& v) { return v.MemberBegin()->name.GetString(); }
const Value& PayloadOf(const Value& v) { return v.MemberBegin()->value; }

void ExpectMessage(const Message& m, const Value& items, SerializationFormat format,
                   const std::string& path);

// One scalar or string of field f (element `index`, or the singular value when -1) against the
// reader's payload.
void ExpectScalar(const Message& m, const FieldDescriptor* f, int index, const Value& payload,
                  const std::string& path) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        EXPECT_EQ(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), payload.GetInt64())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_ENUM:
        EXPECT_EQ(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f),
                  payload.GetInt64())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        EXPECT_EQ(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), payload.GetInt64())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        EXPECT_EQ(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f),
                  payload.GetUint64())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        EXPECT_EQ(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f),
                  payload.GetUint64())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        EXPECT_EQ(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f), payload.GetBool())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_FLOAT:
        EXPECT_EQ(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), payload.GetDouble())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        EXPECT_EQ(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f),
                  payload.GetDouble())
            << path;
        break;
    case FieldDescriptor::CPPTYPE_STRING:
        EXPECT_EQ(Hex(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f)),
                  Hex(Bytes(payload.GetString())))
            << path;
        break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
        ADD_FAILURE() << path << " is a message";
        break;
    }
}

// A list field against an array or isoarray of the reader.
void ExpectList(const Message& m, const FieldDescriptor* f, const Value& value,
                SerializationFormat format, const std::string& path) {
    const int n = m.GetReflection()->FieldSize(m, f);
    if (TypeOf(value) == "isoarray") {
        EXPECT_EQ(FORMAT_DUNPACK, format) << path;
        const Value& values = PayloadOf(value)["values"];
        ASSERT_EQ(static_cast<rapidjson::SizeType>(n), values.Size()) << path;
        for (int i = 0; i < n; ++i) {
            ExpectScalar(m, f, i, values[i], path + "[" + std::to_string(i) + "]");
        }
        return;
    }
    ASSERT_EQ("array", TypeOf(value)) << path;
    const Value& items = PayloadOf(value);
    ASSERT_EQ(static_cast<rapidjson::SizeType>(n), items.Size()) << path;
    for (int i = 0; i < n; ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            ASSERT_EQ("object", TypeOf(items[i])) << at;
            ExpectMessage(m.GetReflection()->GetRepeatedMessage(m, f, i), PayloadOf(items[i]),
                          format, at);
        } else {
            ExpectScalar(m, f, i, PayloadOf(items[i]), at);
        }
    }
}

// A list of messages written column by column.
void ExpectColumns(const Message& m, const FieldDescriptor* f, const Value& columns,
                   const std::string& path) {
    const Reflection* r = m.GetReflection();
    const int n = r->FieldSize(m, f);
    if (n == 0) {
        EXPECT_EQ(0u, columns.Size()) << path;
        return;
    }
    const google::protobuf::Descriptor* element_type = f->message_type();
    ASSERT_EQ(static_cast<rapidjson::SizeType>(element_type->field_count()), columns.Size())
        << path;
    for (const Value& column : columns.GetArray()) {
        const FieldDescriptor* g = element_type->FindFieldByName(column[0].GetString());
        ASSERT_NE(nullptr, g) << path << "." << column[0].GetString();
        ASSERT_EQ("array", TypeOf(column[1]));
        const Value& items = PayloadOf(column[1]);
        ASSERT_EQ(static_cast<rapidjson::SizeType>(n), items.Size());
        for (int i = 0; i < n; ++i) {
            const Message& element = r->GetRepeatedMessage(m, f, i);
            const std::string at = path + "[" + std::to_string(i) + "]." + g->name();
            if (g->is_repeated()) {
                ExpectList(element, g, items[i], FORMAT_DUNPACK, at);
            } else if (!element.GetReflection()->HasField(element, g)) {
                EXPECT_EQ("null", TypeOf(items[i])) << at;
            } else if (g->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                ASSERT_EQ("object", TypeOf(items[i])) << at;
                ExpectMessage(element.GetReflection()->GetMessage(element, g), PayloadOf(items[i]),
                              FORMAT_DUNPACK, at);
            } else {
                ExpectScalar(element, g, -1, PayloadOf(items[i]), at);
            }
        }
    }
}

void ExpectMessage(const Message& m, const Value& items, SerializationFormat format,
                   const std::string& path) {
    std::map<std::string, const Value*> by_name;
    for (const Value& item : items.GetArray()) {
        by_name[item[0].GetString()] = &item[1];
    }
    const Reflection* r = m.GetReflection();
    size_t written = 0;
    for (int i = 0; i < m.GetDescriptor()->field_count(); ++i) {
        const FieldDescriptor* f = m.GetDescriptor()->field(i);
        const std::string at = path + "." + f->name();
        if (!f->is_repeated() && !r->HasField(m, f)) {
            EXPECT_EQ(0u, by_name.count(f->name())) << at;
            continue;
        }
        ++written;
        ASSERT_EQ(1u, by_name.count(f->name())) << at;
        const Value& value = *by_name[f->name()];
        if (f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
            format == FORMAT_DUNPACK) {
            ASSERT_EQ("object_isoarray", TypeOf(value)) << at;
            ExpectColumns(m, f, PayloadOf(value), at);
        } else if (f->is_repeated()) {
            ExpectList(m, f, value, format, at);
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            ASSERT_EQ("object", TypeOf(value)) << at;
            ExpectMessage(r->GetMessage(m, f), PayloadOf(value), format, at);
        } else {
            ExpectScalar(m, f, -1, PayloadOf(value), at);
        }
    }
    EXPECT_EQ(written, by_name.size()) << path;
}

// Runs the Python reader on the documents; one JSON line per document.
std::vector<std::string> ReadWithPython(const std::vector<std::string>& documents) {
    char folder[] = "/tmp/velpack_reader_test.XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(folder));
    std::string command = std::string(TOVRA_DEBIAN_PYTHON3) + " " + VELPACK_PYTHON_READER;
    std::vector<std::string> paths;
    for (size_t i = 0; i < documents.size(); ++i) {
        paths.push_back(std::string(folder) + "/doc" + std::to_string(i));
        std::ofstream(paths.back(), std::ios::binary) << documents[i];
        command += " " + paths.back();
    }
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    if (pipe != nullptr) {
        std::string output;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            output.append(chunk, n);
        }
        EXPECT_EQ(0, pclose(pipe)) << "the reader refused a document";
        size_t begin = 0;
        for (size_t end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
            lines.push_back(output.substr(begin, end - begin));
        }
    }
    for (const std::string& path : paths) {
        unlink(path.c_str());
    }
    rmdir(folder);
    return lines;
}

TEST(Velpack2pbTest, AnIndependentReaderDecodesOurDocuments) {
    const AllTypes full = FullMessage();
    AllTypes empty_lists;
    empty_lists.set_f_string("");
    std::vector<const AllTypes*> messages = {&full, &empty_lists};
    std::vector<std::string> documents;
    std::vector<SerializationFormat> formats;
    for (const AllTypes* m : messages) {
        for (SerializationFormat format : {FORMAT_DUNPACK, FORMAT_VELPACK_V2}) {
            documents.push_back(Serialized(*m, format));
            formats.push_back(format);
        }
    }
    const std::vector<std::string> lines = ReadWithPython(documents);
    ASSERT_EQ(documents.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        rapidjson::Document tree;
        tree.Parse(lines[i].c_str());
        ASSERT_FALSE(tree.HasParseError()) << lines[i];
        ASSERT_EQ("object", TypeOf(tree));
        ExpectMessage(*messages[i / 2], PayloadOf(tree), formats[i], "doc" + std::to_string(i));
    }
}

}  // namespace
}  // namespace velpack
