#include "base/values.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ValuesTest, FundamentalAccess) {
    std::unique_ptr<Value> nan(Value::CreateDoubleValue(std::nan("")));
    std::unique_ptr<Value> inf(Value::CreateDoubleValue(std::numeric_limits<double>::infinity()));
    double d = 1;
    EXPECT_TRUE(nan->GetAsDouble(&d));
    EXPECT_EQ(0.0, d);
    EXPECT_TRUE(inf->GetAsDouble(&d));
    EXPECT_EQ(0.0, d);
    std::unique_ptr<Value> three(Value::CreateIntegerValue(3));
    EXPECT_TRUE(three->GetAsDouble(&d));
    EXPECT_EQ(3.0, d);
    int i = 7;
    std::unique_ptr<Value> half(Value::CreateDoubleValue(0.5));
    EXPECT_FALSE(half->GetAsInteger(&i));
    EXPECT_EQ(7, i);
    std::string s = "untouched";
    EXPECT_FALSE(three->GetAsString(&s));
    EXPECT_EQ("untouched", s);
}

TEST(ValuesTest, PathsAndLiteralKeys) {
    DictionaryValue dict;
    dict.SetInteger("a", 5);
    dict.Set("a.b.c", Value::CreateIntegerValue(1));
    const DictionaryValue* a = nullptr;
    ASSERT_TRUE(dict.GetDictionary("a", &a));
    int c = 0;
    EXPECT_TRUE(dict.GetInteger("a.b.c", &c));
    EXPECT_EQ(1, c);
    dict.SetWithoutPathExpansion("x.y", Value::CreateIntegerValue(2));
    EXPECT_FALSE(dict.Get("x.y", static_cast<const Value**>(nullptr)));
    EXPECT_TRUE(dict.GetWithoutPathExpansion("x.y", static_cast<const Value**>(nullptr)));
    dict.SetString("s", "caf\xc3\xa9");
    std::string ascii = "kept";
    EXPECT_FALSE(dict.GetStringASCII("s", &ascii));
    EXPECT_EQ("kept", ascii);
    double d = 0;
    EXPECT_TRUE(dict.GetDouble("a.b.c", &d));
    const ListValue* list = nullptr;
    EXPECT_FALSE(dict.GetList("a", &list));
}

TEST(ValuesTest, RemoveLeavesParentsRemovePathPrunes) {
    DictionaryValue removed;
    removed.Set("a.b", Value::CreateIntegerValue(1));
    std::unique_ptr<Value> out;
    EXPECT_TRUE(removed.Remove("a.b", &out));
    int value = 0;
    EXPECT_TRUE(out->GetAsInteger(&value));
    const DictionaryValue* a = nullptr;
    ASSERT_TRUE(removed.GetDictionary("a", &a));
    EXPECT_TRUE(a->empty());
    DictionaryValue pruned;
    pruned.Set("a.b", Value::CreateIntegerValue(1));
    EXPECT_TRUE(pruned.RemovePath("a.b", nullptr));
    EXPECT_TRUE(pruned.empty());
    EXPECT_FALSE(pruned.RemovePath("a.b", nullptr));
}

TEST(ValuesTest, StoringTheSameObjectAgainKeepsIt) {
    DictionaryValue dict;
    Value* child = Value::CreateIntegerValue(4);
    dict.SetWithoutPathExpansion("k", child);
    dict.SetWithoutPathExpansion("k", child);
    dict.Set("k", child);
    int value = 0;
    EXPECT_TRUE(dict.GetInteger("k", &value));
    EXPECT_EQ(4, value);
    ListValue list;
    Value* item = Value::CreateStringValue("x");
    list.Append(item);
    EXPECT_TRUE(list.Set(0, item));
    std::string text;
    EXPECT_TRUE(list.GetString(0, &text));
    EXPECT_EQ("x", text);
}

TEST(ValuesTest, ListSetInsertAndFind) {
    ListValue list;
    EXPECT_FALSE(list.Set(0, nullptr));
    EXPECT_TRUE(list.Set(3, Value::CreateIntegerValue(9)));
    ASSERT_EQ(4u, list.GetSize());
    for (size_t i = 0; i < 3; ++i) {
        const Value* v = nullptr;
        ASSERT_TRUE(list.Get(i, &v));
        EXPECT_TRUE(v->IsType(Value::TYPE_NULL));
    }
    std::unique_ptr<Value> outside(Value::CreateIntegerValue(1));
    EXPECT_FALSE(list.Insert(5, outside.get()));  // the caller still owns it
    EXPECT_TRUE(list.Insert(4, outside.release()));
    EXPECT_EQ(5u, list.GetSize());
    FundamentalValue nine(9);
    EXPECT_NE(list.end(), list.Find(nine));
    size_t index = 0;
    EXPECT_TRUE(list.Remove(nine, &index));
    EXPECT_EQ(3u, index);
    EXPECT_FALSE(list.AppendIfNotPresent(Value::CreateIntegerValue(1)));
    EXPECT_TRUE(list.AppendIfNotPresent(Value::CreateIntegerValue(2)));
    std::unique_ptr<Value> taken;
    EXPECT_TRUE(list.Remove(0, &taken));
    EXPECT_TRUE(taken->IsType(Value::TYPE_NULL));
    EXPECT_FALSE(list.Remove(99, &taken));
}

TEST(ValuesTest, EqualityAndCopies) {
    DictionaryValue one, two;
    one.SetInteger("a", 1);
    one.SetString("b", "x");
    two.SetString("b", "x");
    two.SetInteger("a", 1);
    EXPECT_TRUE(one.Equals(&two));
    EXPECT_TRUE(Value::Equals(nullptr, nullptr));
    EXPECT_FALSE(Value::Equals(&one, nullptr));
    std::unique_ptr<DictionaryValue> copy(one.DeepCopy());
    EXPECT_TRUE(copy->Equals(&one));
    copy->SetInteger("a", 2);
    EXPECT_FALSE(copy->Equals(&one));
    std::unique_ptr<BinaryValue> bytes(BinaryValue::CreateWithCopiedBuffer("ab", 2));
    std::unique_ptr<Value> bytes_copy(bytes->DeepCopy());
    EXPECT_TRUE(bytes->Equals(bytes_copy.get()));
    FundamentalValue i(1);
    FundamentalValue d(1.0);
    EXPECT_FALSE(i.Equals(&d));
}

TEST(ValuesTest, CopyWithoutEmptyChildrenAndMerge) {
    DictionaryValue dict;
    dict.Set("a", new DictionaryValue);
    ListValue* b = new ListValue;
    b->Append(new DictionaryValue);
    b->Append(new ListValue);
    dict.Set("b", b);
    dict.SetInteger("c", 1);
    std::unique_ptr<DictionaryValue> pruned(dict.DeepCopyWithoutEmptyChildren());
    EXPECT_EQ(1u, pruned->size());
    EXPECT_TRUE(pruned->HasKey("c"));
    DictionaryValue only_empty;
    only_empty.Set("a", new DictionaryValue);
    std::unique_ptr<DictionaryValue> empty(only_empty.DeepCopyWithoutEmptyChildren());
    ASSERT_NE(nullptr, empty);
    EXPECT_TRUE(empty->empty());
    DictionaryValue base, extra;
    base.SetInteger("n.x", 1);
    base.SetInteger("n.y", 2);
    extra.SetInteger("n.y", 3);
    extra.SetInteger("m", 4);
    base.MergeDictionary(&extra);
    int v = 0;
    EXPECT_TRUE(base.GetInteger("n.x", &v));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(base.GetInteger("n.y", &v));
    EXPECT_EQ(3, v);
    EXPECT_TRUE(base.GetInteger("m", &v));
}

}  // namespace
}  // namespace base
