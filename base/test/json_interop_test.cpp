// Our JSON against other implementations: Python's json module and jq read what our writer
// writes as the same tree, and our reader reads what Python's json writes as the same tree.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "base/values.h"

namespace base {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Runs a command; its standard output, and its exit status into *status.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    *status = pclose(pipe);
    return output;
}

int StressFactor() { return getenv("TOVRA_STRESS") != nullptr ? 20 : 1; }

// Random trees with the characters and numbers JSON makes hard.
class TreeMaker {
public:
    explicit TreeMaker(unsigned seed) : rng_(seed) {}

    Value* Make(int depth) {
        switch (Pick(depth < 6 ? 6 : 3)) {
            case 0: return Value::CreateNullValue();
            case 1: return Value::CreateBooleanValue(Pick(1) == 1);
            case 2: return Value::CreateIntegerValue(static_cast<int>(rng_()));
            case 3: return Value::CreateDoubleValue(Double());
            case 4: return Value::CreateStringValue(String());
            case 5: {
                ListValue* list = new ListValue;
                for (int i = Pick(4); i > 0; --i) list->Append(Make(depth + 1));
                return list;
            }
            default: {
                DictionaryValue* dict = new DictionaryValue;
                for (int i = Pick(4); i > 0; --i) dict->SetWithoutPathExpansion(String(), Make(depth + 1));
                return dict;
            }
        }
    }

private:
    int Pick(int max) { return std::uniform_int_distribution<int>(0, max)(rng_); }
    double Double() {
        switch (Pick(3)) {
            case 0: return Pick(2000) - 1000.0;
            case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
            case 2: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng_), Pick(2000) - 1000);
            default: return 1.0 / (Pick(1000) + 1);
        }
    }
    std::string String() {
        static const uint32_t kSpecial[] = {0,    1,      0x1f,   '"',    '\\',   '/',
                                            '<',  0x7f,   0xe9,   0x85,   0x4e2d, 0x2028,
                                            0xfffd, 0x1f600, 0x10348};
        std::string s;
        for (int i = Pick(10); i > 0; --i) {
            if (Pick(3) == 0) {
                WriteUnicodeCharacter(kSpecial[Pick(sizeof(kSpecial) / sizeof(kSpecial[0]) - 1)], &s);
            } else {
                s.push_back(static_cast<char>(' ' + Pick(94)));
            }
        }
        return s;
    }

    std::mt19937 rng_;
};

// Same shape and data, numbers compared by value (jq keeps no difference between 1 and 1.0).
bool SameData(const Value& a, const Value& b) {
    double x, y;
    if (a.GetAsDouble(&x) && b.GetAsDouble(&y)) return x == y;
    if (a.GetType() != b.GetType()) return false;
    if (a.IsType(Value::TYPE_LIST)) {
        const ListValue& la = static_cast<const ListValue&>(a);
        const ListValue& lb = static_cast<const ListValue&>(b);
        if (la.GetSize() != lb.GetSize()) return false;
        for (size_t i = 0; i < la.GetSize(); ++i) {
            const Value *ea, *eb;
            la.Get(i, &ea);
            lb.Get(i, &eb);
            if (!SameData(*ea, *eb)) return false;
        }
        return true;
    }
    if (a.IsType(Value::TYPE_DICTIONARY)) {
        DictionaryValue::Iterator ia(static_cast<const DictionaryValue&>(a));
        DictionaryValue::Iterator ib(static_cast<const DictionaryValue&>(b));
        for (; !ia.IsAtEnd() && !ib.IsAtEnd(); ia.Advance(), ib.Advance()) {
            if (ia.key() != ib.key() || !SameData(ia.value(), ib.value())) return false;
        }
        return ia.IsAtEnd() && ib.IsAtEnd();
    }
    return a.Equals(&b);
}

class JSONInteropTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/json_interop.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        script_ = std::string(TOVRA_SOURCE_DIR) + "/base/test/json_interop.py";
    }
    void TearDown() override {
        int status;
        RunCommand("rm -rf '" + dir_ + "'", &status);
    }
    std::string Python(const std::string& args) {
        int status;
        std::string out = RunCommand(std::string(TOVRA_PYTHON3) + " " + script_ + " " + args, &status);
        EXPECT_EQ(0, status) << out;
        return out;
    }
    std::unique_ptr<Value> ReadBack(const std::string& path) {
        std::string message;
        std::unique_ptr<Value> root(
            JSONReader::ReadAndReturnError(ReadFile(path), JSON_PARSE_RFC, nullptr, &message));
        EXPECT_NE(nullptr, root) << message << " in " << ReadFile(path);
        return root;
    }

    std::string dir_;
    std::string script_;
};

TEST_F(JSONInteropTest, PythonAndJqReadOurTreesAlike) {
    const bool has_jq = access(TOVRA_JQ, X_OK) == 0;
    TreeMaker maker(20240611);
    for (int i = 0; i < 40 * StressFactor(); ++i) {
        std::unique_ptr<Value> tree(maker.Make(0));
        std::string json;
        ASSERT_TRUE(JSONWriter::WriteWithOptions(
            tree.get(), i % 2 ? JSONWriter::OPTIONS_PRETTY_PRINT : 0, &json));
        const std::string ours = dir_ + "/ours.json";
        WriteFile(ours, json);
        ASSERT_EQ("ok\n", Python("canon " + ours + " " + dir_ + "/python.json"));
        std::unique_ptr<Value> from_python = ReadBack(dir_ + "/python.json");
        ASSERT_NE(nullptr, from_python);
        EXPECT_TRUE(tree->Equals(from_python.get())) << json;
        if (!has_jq) continue;
        int status;
        RunCommand(std::string(TOVRA_JQ) + " -c . " + ours + " > " + dir_ + "/jq.json", &status);
        ASSERT_EQ(0, status) << json;
        std::unique_ptr<Value> from_jq = ReadBack(dir_ + "/jq.json");
        ASSERT_NE(nullptr, from_jq);
        EXPECT_TRUE(SameData(*tree, *from_jq)) << json << "\njq: " << ReadFile(dir_ + "/jq.json");
    }
    if (!has_jq) GTEST_SKIP() << "jq is not installed; only Python was compared";
}

TEST_F(JSONInteropTest, WeReadPythonTreesAlike) {
    const int count = 60 * StressFactor();
    ASSERT_EQ("ok\n", Python("gen " + dir_ + " " + std::to_string(count) + " 7"));
    for (int i = 0; i < count; ++i) {
        const std::string doc = dir_ + "/doc_" + std::to_string(i) + ".json";
        std::unique_ptr<Value> tree = ReadBack(doc);
        ASSERT_NE(nullptr, tree) << ReadFile(doc);
        std::string json;
        ASSERT_TRUE(JSONWriter::Write(tree.get(), &json));
        WriteFile(dir_ + "/out_" + std::to_string(i) + ".json", json);
    }
    EXPECT_EQ("ok\n", Python("check " + dir_ + " " + std::to_string(count)));
}

}  // namespace
}  // namespace base
