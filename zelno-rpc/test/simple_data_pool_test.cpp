#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/simple_data_pool.h"

namespace zelno {
namespace rpc {
namespace {

// Makes ints numbered from 1 and remembers what it destroyed; fails when told to.
class CountingFactory : public DataFactory {
public:
    void* CreateData() const override { return fail ? nullptr : new int(++created); }
    void DestroyData(void* data) const override {
        destroyed.push_back(*static_cast<int*>(data));
        delete static_cast<int*>(data);
    }
    bool fail = false;
    mutable int created = 0;
    mutable std::vector<int> destroyed;
};

int Value(void* data) { return *static_cast<int*>(data); }

TEST(SimpleDataPoolTest, FailingFactoryLendsNullAndHoldsNothing) {
    CountingFactory factory;
    factory.fail = true;
    SimpleDataPool pool(&factory);
    EXPECT_EQ(nullptr, pool.Borrow());
    pool.Reserve(3);
    EXPECT_EQ(0u, pool.stat().nfree);
    EXPECT_EQ(0u, pool.stat().ncreated);
}

TEST(SimpleDataPoolTest, LendsTheLastReturnedFirst) {
    CountingFactory factory;
    SimpleDataPool pool(&factory);
    void* a = pool.Borrow();
    void* b = pool.Borrow();
    void* c = pool.Borrow();
    pool.Return(a);
    pool.Return(b);
    pool.Return(c);
    EXPECT_EQ(c, pool.Borrow());
    EXPECT_EQ(b, pool.Borrow());
    EXPECT_EQ(3u, pool.stat().ncreated);
    pool.Return(b);
    pool.Return(c);
}

TEST(SimpleDataPoolTest, ReserveCreatesOnlyWhatIsMissing) {
    CountingFactory factory;
    SimpleDataPool pool(&factory);
    pool.Reserve(5);
    EXPECT_EQ(5u, pool.stat().nfree);
    EXPECT_EQ(5u, pool.stat().ncreated);
    pool.Reserve(5);
    EXPECT_EQ(5, factory.created);
}

TEST(SimpleDataPoolTest, CapacityOneStillGrowsOnReturn) {
    CountingFactory factory;
    SimpleDataPool pool(&factory);
    pool.Reserve(1);
    void* extra = factory.CreateData();
    pool.Return(extra);  // a capacity of 1 must gain a slot, not overrun the array
    EXPECT_EQ(2u, pool.stat().nfree);
    EXPECT_EQ(extra, pool.Borrow());
    pool.Return(extra);
}

TEST(SimpleDataPoolTest, ResetDestroysIdleObjectsWithTheOldFactory) {
    CountingFactory old_factory;
    CountingFactory new_factory;
    SimpleDataPool pool(&old_factory);
    void* lent = pool.Borrow();
    pool.Reserve(2);
    pool.Reset(&new_factory);
    EXPECT_EQ(2u, old_factory.destroyed.size());
    EXPECT_EQ(0u, pool.stat().nfree);
    EXPECT_EQ(0u, pool.stat().ncreated);
    pool.Return(lent);
    EXPECT_EQ(1u, pool.stat().nfree);
    EXPECT_EQ(Value(lent), Value(pool.Borrow()));
    pool.Return(lent);
}

TEST(SimpleDataPoolTest, DetachedPoolLendsNull) {
    CountingFactory factory;
    SimpleDataPool pool(&factory);
    pool.Reset(nullptr);
    EXPECT_EQ(nullptr, pool.Borrow());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
