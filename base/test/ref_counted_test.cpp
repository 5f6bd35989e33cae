#include "base/memory/ref_counted.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"

namespace {

// Counts its own destructions so tests can tell when the last reference went.
class Counted : public base::RefCountedThreadSafe<Counted> {
public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}

protected:
    friend class base::RefCountedThreadSafe<Counted>;
    virtual ~Counted() { ++*destroyed_; }

private:
    int* destroyed_;
};

class Derived : public Counted {
public:
    using Counted::Counted;
};

// Exposes the raw Release() result that the template hides.
class RawCount : public base::subtle::RefCountedThreadSafeBase {
public:
    using RefCountedThreadSafeBase::AddRef;
    using RefCountedThreadSafeBase::Release;
};

TEST(RefCountedTest, ReleaseTellsWhenTheLastReferenceGoes) {
    RawCount count;
    count.AddRef();
    count.AddRef();
    EXPECT_FALSE(count.HasOneRef());
    EXPECT_FALSE(count.Release());
    EXPECT_TRUE(count.HasOneRef());
    EXPECT_TRUE(count.Release());
}

TEST(RefCountedTest, LastScopedRefptrDeletes) {
    int destroyed = 0;
    {
        scoped_refptr<Counted> first(new Counted(&destroyed));
        EXPECT_TRUE(first->HasOneRef());
        scoped_refptr<Counted> copy = first;
        EXPECT_FALSE(first->HasOneRef());
        scoped_refptr<Counted> moved = std::move(first);
        EXPECT_TRUE(first == nullptr);
        EXPECT_EQ(copy, moved);
        copy.reset();
        EXPECT_TRUE(moved->HasOneRef());
        EXPECT_EQ(0, destroyed);
    }
    EXPECT_EQ(1, destroyed);
}

TEST(RefCountedTest, AssignmentDropsTheOldReference) {
    int destroyed = 0;
    scoped_refptr<Counted> holder(new Counted(&destroyed));
    holder = holder;  // self-assignment keeps the object alive
    EXPECT_EQ(0, destroyed);
    holder = new Counted(&destroyed);
    EXPECT_EQ(1, destroyed);
    scoped_refptr<Derived> derived(new Derived(&destroyed));
    holder = derived;
    EXPECT_EQ(2, destroyed);
    holder = nullptr;
    derived = nullptr;
    EXPECT_EQ(3, destroyed);
}

TEST(RefCountedTest, ConcurrentCopiesDeleteExactlyOnce) {
    int destroyed = 0;
    {
        scoped_refptr<Counted> shared(new Counted(&destroyed));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([shared] {
                for (int i = 0; i < 20000; ++i) {
                    scoped_refptr<Counted> copy = shared;
                    scoped_refptr<Counted> other = std::move(copy);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_TRUE(shared->HasOneRef());
    }
    EXPECT_EQ(1, destroyed);
}

}  // namespace
