#include "telvo/foundation/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace telvo {
namespace {

// Sizes of their own, so that no other code on the thread shares the lists.
constexpr std::size_t kSize = 40;
constexpr std::size_t kMost = 3;
using Blocks = KeptBlocks<kSize, kMost>;

struct Derived {
    char bytes[kSize + 8];
};

TEST(KeptBlocksTest, ReusesTheLastBlocksGivenBackUpToTheBound) {
    std::vector<void*> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(Blocks::allocate(kSize));
        std::memset(taken.back(), 0x5a, kSize);
    }
    for (void* block : taken)
        Blocks::deallocate(block, kSize);
    if (!Blocks::kKeeps) {
        EXPECT_EQ(0u, Blocks::keptOnThisThread());
        return;
    }
    EXPECT_EQ(kMost, Blocks::keptOnThisThread());
    // The last kept is handed out first; the two past the bound went back.
    for (int i = 2; i >= 0; --i)
        EXPECT_EQ(taken[i], Blocks::allocate(kSize));
    EXPECT_EQ(0u, Blocks::keptOnThisThread());
    for (int i = 0; i < 3; ++i)
        Blocks::deallocate(taken[i], kSize);
}

TEST(KeptBlocksTest, OtherSizesAndNullGoToTheAllocator) {
    const std::size_t before = Blocks::keptOnThisThread();
    void* other = Blocks::allocate(sizeof(Derived));
    std::memset(other, 0x5a, sizeof(Derived));
    Blocks::deallocate(other, sizeof(Derived));
    Blocks::deallocate(nullptr, kSize);
    EXPECT_EQ(before, Blocks::keptOnThisThread());
}

TEST(KeptBlocksTest, ABlockTakenOnOneThreadIsKeptByTheThreadGivingItBack) {
    // This thread's list emptied first, so that it has room.
    std::vector<void*> drained;
    while (Blocks::keptOnThisThread() > 0)
        drained.push_back(Blocks::allocate(kSize));
    void* block = nullptr;
    std::thread([&block] { block = Blocks::allocate(kSize); }).join();
    Blocks::deallocate(block, kSize);
    EXPECT_EQ(Blocks::kKeeps ? 1u : 0u, Blocks::keptOnThisThread());
    void* again = Blocks::allocate(kSize);
    if (Blocks::kKeeps)
        EXPECT_EQ(block, again);
    Blocks::deallocate(again, kSize);
    for (void* other : drained)
        Blocks::deallocate(other, kSize);
    // A thread ending with kept blocks gives them back to the allocator.
    std::thread([] {
        Blocks::deallocate(Blocks::allocate(kSize), kSize);
        EXPECT_EQ(Blocks::kKeeps ? 1u : 0u, Blocks::keptOnThisThread());
    }).join();
}

}  // namespace
}  // namespace telvo
