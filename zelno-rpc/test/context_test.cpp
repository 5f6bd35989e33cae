// Request contexts: tag lookup, clones, the thread's parent slot and recycling through the pool.

#include "zelno-rpc/context.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace zelno {
namespace rpc {
namespace {

void AddTag(Context* context, const std::string& key, const std::string& value) {
    PropagatedTags::Tag* tag = context->mutable_propagated_tags()->add_tags();
    tag->set_tag_key(key);
    tag->set_tag_value(value);
}

TEST(ContextTest, FreshContextHasNoTagsAndNoDeadline) {
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(1, context->ref_count());
    EXPECT_EQ(0, context->propagated_tags().tags_size());
    EXPECT_EQ(-1, context->req_deadline_ms());
}

TEST(ContextTest, FindValueGivesTheFirstTagOfAKey) {
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    AddTag(context.get(), "", "empty");
    AddTag(context.get(), "a", "1");
    AddTag(context.get(), "a", "2");
    std::string value;
    EXPECT_FALSE(context->FindValue("", &value));
    EXPECT_TRUE(context->FindValue("a", &value));
    EXPECT_EQ("1", value);
    EXPECT_FALSE(context->FindValue("b", &value));
}

TEST(ContextTest, CloneIsIndependent) {
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    AddTag(context.get(), "a", "1");
    context->set_req_deadline_ms(500);
    boost::intrusive_ptr<Context> clone = context->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_NE(context.get(), clone.get());
    EXPECT_EQ(500, clone->req_deadline_ms());
    EXPECT_EQ(context->propagated_tags().SerializeAsString(),
              clone->propagated_tags().SerializeAsString());
    AddTag(clone.get(), "b", "2");
    clone->set_req_deadline_ms(7);
    EXPECT_EQ(1, context->propagated_tags().tags_size());
    EXPECT_EQ(500, context->req_deadline_ms());
}

TEST(ContextTest, EndAsParentLeavesAnotherParentAlone) {
    boost::intrusive_ptr<Context> first = Context::CreateContext();
    boost::intrusive_ptr<Context> second = Context::CreateContext();
    first->AsParent();
    second->EndAsParent();
    EXPECT_EQ(first.get(), Context::CurrentParent());
    first->EndAsParent();
    EXPECT_EQ(nullptr, Context::CurrentParent());
}

TEST(ContextTest, LastReferenceClearsTheContextForItsNextUser) {
    Context* recycled = nullptr;
    {
        boost::intrusive_ptr<Context> context = Context::CreateContext();
        AddTag(context.get(), "a", "1");
        context->set_req_deadline_ms(9);
        boost::intrusive_ptr<const Context> shared = context;
        EXPECT_EQ(2, context->ref_count());
        recycled = context.get();
    }
    // The pool hands the same object out again on this thread, cleared.
    boost::intrusive_ptr<Context> next = Context::CreateContext();
    EXPECT_EQ(recycled, next.get());
    EXPECT_EQ(0, next->propagated_tags().tags_size());
    EXPECT_EQ(-1, next->req_deadline_ms());
}

TEST(ContextTest, DescriptionsShowTheTags) {
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    AddTag(context.get(), "idc", "x");
    std::ostringstream binary;
    context->Describe(binary, DescribeOptions());
    EXPECT_EQ(context->propagated_tags().SerializeAsString(), binary.str());
    EXPECT_EQ("{\"tags\":[{\"tag_key\":\"idc\",\"tag_value\":\"x\"}]}", context->DescribeStr());

    context->mutable_propagated_tags()->add_tags()->set_tag_key("no value");
    std::ostringstream broken;
    {
        base::LogCapture log;
        context->Describe(broken, DescribeOptions());
    }
    EXPECT_EQ("propagated_tags serialize fail", broken.str());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
