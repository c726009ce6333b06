// The hook slot answers its default until an implementation is set, hands
// back what a set replaces, and is read whole while another thread swaps it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/hook_slot_test_support.h"

namespace telvo {
namespace {

// A hook whose answer names the object that gave it.
struct Answering {
    virtual ~Answering() = default;
    virtual int answer() const {
        return 0;
    }
};

struct AnsweringWith : Answering {
    explicit AnsweringWith(int value) : value(value) {}
    int answer() const override {
        return value;
    }
    const int value;
};

TEST(HookSlotTest, AnswersTheDefaultUntilSetAndAgainWhenReset) {
    HookSlot<Answering> slot;
    EXPECT_EQ(0, slot.get().answer());

    EXPECT_EQ(nullptr, slot.set(std::make_unique<AnsweringWith>(1)));
    EXPECT_EQ(1, slot.get().answer());

    std::unique_ptr<Answering> replaced = slot.set(std::make_unique<AnsweringWith>(2));
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(1, replaced->answer());
    EXPECT_EQ(2, slot.get().answer());

    replaced = slot.set(nullptr);
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(2, replaced->answer());
    EXPECT_EQ(0, slot.get().answer());
}

TEST(HookSlotTest, ScopedHookPutsThePreviousImplementationBack) {
    EXPECT_EQ(nullptr, hookSlot<Answering>().set(std::make_unique<AnsweringWith>(1)));
    {
        const unittest::ScopedHook<Answering, AnsweringWith> stand(7);
        EXPECT_EQ(7, hookSlot<Answering>().get().answer());
        EXPECT_EQ(7, stand->value);
    }
    EXPECT_EQ(1, hookSlot<Answering>().get().answer());
    EXPECT_NE(nullptr, hookSlot<Answering>().set(nullptr));
    EXPECT_EQ(0, hookSlot<Answering>().get().answer());
}

TEST(HookSlotTest, ReadersSeeTheDefaultOrAnImplementationWhileTheSlotIsSwapped) {
    HookSlot<Answering> slot;
    // Every implementation stays alive until the readers are joined, as the
    // slot's contract asks of whoever holds a replaced one.
    std::vector<std::unique_ptr<Answering>> replaced;
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const int seen = slot.get().answer();
                if (seen != 0 && seen != 1 && seen != 2)
                    unexpected.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 2000; ++round)
        replaced.push_back(slot.set(round % 3 == 2 ? nullptr : std::make_unique<AnsweringWith>(round % 3 + 1)));
    done.store(true);
    for (std::thread& reader : readers)
        reader.join();
    // A slot does not delete the implementation it holds: take it back.
    replaced.push_back(slot.set(nullptr));
    EXPECT_EQ(0, unexpected.load());
}

}  // namespace
}  // namespace telvo
