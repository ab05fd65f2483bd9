/*
 * Checks the cell behind State: copies and bindings reach one shared value, and only a write that
 * changes it notifies observers. An update works on a value of its own and stores it when the
 * access object is destroyed, even if an exception ends the access.
 */
#include "toolkit/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace velmora::toolkit {
namespace {

// Constructing one is enough to be notified, as the tests make no registering call. It has to
// exist before the writes it counts.
struct CountingObserver : StateObserver {
    int count = 0;
    void stateChanged() override { ++count; }
};

using OptInt = std::optional<std::int64_t>;

TEST(State, CopiesShareOneCell) {
    State<OptInt> a(OptInt(0));
    const State<OptInt> b = a;  // a read-only copy still writes the shared cell
    b.set(2);
    EXPECT_EQ(a.get(), OptInt(2));
    a.set(std::nullopt);
    EXPECT_EQ(b.get(), std::nullopt);
    EXPECT_TRUE(a.sharesStorageWith(b));
    EXPECT_FALSE(a.sharesStorageWith(State<OptInt>(OptInt(0))));
}

TEST(State, OnlyChangingWritesNotify) {
    CountingObserver observer;
    State<bool> flag(false);
    flag.set(false);
    EXPECT_EQ(observer.count, 0);
    flag.set(true);
    EXPECT_EQ(observer.count, 1);
}

TEST(State, UpdateReadsOnceAndWritesBackOnce) {
    CountingObserver observer;
    State<OptInt> cell(OptInt(2));
    {
        // *u is the optional and **u the number in it. The surrounding braces end the access,
        // which triggers the write.
        auto u = cell.update();
        **u += 1;
        EXPECT_EQ(cell.get(), OptInt(2)) << "nothing is stored before the access ends";
    }
    EXPECT_EQ(cell.get(), OptInt(3));
    EXPECT_EQ(observer.count, 1);

    cell.modify([](OptInt&) {});  // unchanged: written back, nothing to redraw
    EXPECT_EQ(cell.get(), OptInt(3));
    EXPECT_EQ(observer.count, 1);
}

TEST(State, AbandonedUpdateStillWritesBack) {
    State<OptInt> cell(OptInt(0));
    // The increment comes before the throw, so the unwinding stores 1.
    EXPECT_THROW(cell.modify([](OptInt& v) {
        *v += 1;
        throw std::runtime_error("caller gave up");
    }),
                 std::runtime_error);
    EXPECT_EQ(cell.get(), OptInt(1));

    State<bool> flag(false);
    // Catching the exception here guarantees that the stack unwinds and u is destroyed before the
    // check below.
    try {
        auto u = flag.update();
        *u = !*u;
        throw std::runtime_error("caller gave up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(flag.get());
}

TEST(State, BindingReadsAndWritesTheCell) {
    State<OptInt> cell(OptInt(120));
    auto binding = cell.binding();
    EXPECT_EQ(binding.get(), OptInt(120));
    binding.set(90);
    EXPECT_EQ(cell.get(), OptInt(90));
}

}  // namespace
}  // namespace velmora::toolkit
