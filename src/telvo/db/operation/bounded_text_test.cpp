#include "telvo/db/operation/bounded_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/foundation/shutdown.h"

namespace telvo {
namespace {

TEST(BoundedTextTest, KeepsAtMostCapacityMinusTwoBytes) {
    BoundedText text(256);
    EXPECT_EQ("", text.toString());
    text = std::string(300, 'm').c_str();
    EXPECT_EQ(std::string(254, 'm'), text.toString());
    text = "short";
    EXPECT_EQ("short", text.toString());
    text = nullptr;
    EXPECT_EQ("", text.toString());

    BoundedText tiny(2);
    tiny = "abc";
    EXPECT_EQ("", tiny.toString());

    // Capacities on both sides of the storage inside the object: each starts
    // empty, keeps its own bound and reads its whole text back.
    for (const std::size_t capacity : {std::size_t{3}, BoundedText::kInlineCapacity - 1,
                                       BoundedText::kInlineCapacity, BoundedText::kInlineCapacity + 1,
                                       std::size_t{4 * 1024}}) {
        BoundedText sized(capacity);
        EXPECT_TRUE(sized.empty()) << capacity;
        EXPECT_EQ("", sized.toString()) << capacity;
        sized = std::string(capacity + 10, 'k');
        EXPECT_EQ(std::string(capacity - 2, 'k'), sized.toString()) << capacity;
        sized = "z";
        EXPECT_EQ("z", sized.toString()) << capacity;
    }
}

// Texts across the lengths at which the reading goes on to a further chunk.
TEST(BoundedTextTest, ReadsWholeTextsOfEveryLength) {
    BoundedText text(256);
    for (const std::size_t length : {0u, 1u, 63u, 64u, 65u, 128u, 129u, 254u}) {
        const std::string expected(length, 'q');
        text = expected.c_str();
        EXPECT_EQ(expected, text.toString()) << length;
    }
}

// Storing a text by its length holds to assigning the string of those
// bytes, over generated texts with NULs inside and lengths on both sides of
// every capacity.
TEST(BoundedTextTest, StoresByLengthWhatAssigningTheStringStores) {
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 3000;
    std::mt19937 random(20261219);
    const std::size_t capacities[] = {1, 2, 3, 17, 129, BoundedText::kInlineCapacity, 300};
    for (int round = 0; round < rounds; ++round) {
        const std::size_t capacity = capacities[random() % std::size(capacities)];
        std::string bytes(random() % 320, 'x');
        for (char& c : bytes)
            c = random() % 16 == 0 ? '\0' : static_cast<char>('a' + random() % 26);
        const std::size_t size = random() % (bytes.size() + 1);
        BoundedText byLength(capacity);
        BoundedText byString(capacity);
        byLength = "earlier text";
        byString = "earlier text";
        byLength.assign(bytes.data(), size);
        byString = std::string(bytes.data(), size);
        ASSERT_EQ(byString.toString(), byLength.toString())
            << "capacity " << capacity << ", the " << size << " bytes \"" << std::string(bytes.data(), size) << "\"";
        // Both hold the bytes before the first NUL, at most capacity - 2.
        const std::string given(bytes.data(), size);
        const std::string expected = given.substr(0, std::min(given.find('\0'), capacity >= 2 ? capacity - 2 : 0));
        ASSERT_EQ(expected, byLength.toString()) << "capacity " << capacity << ", " << size << " bytes";
        // The bytes before that NUL, stored as known to hold none, are kept
        // alike.
        BoundedText withoutNul(capacity);
        withoutNul = "earlier text";
        withoutNul.assignWithoutNul(bytes.data(), std::min(given.find('\0'), size));
        ASSERT_EQ(expected, withoutNul.toString()) << "capacity " << capacity << ", " << size << " bytes";
    }
}

// A text its owner has not handed out yet takes its bytes in one copy: the
// same text as the ordered store of the same bytes, at every capacity and at
// lengths on both sides of it.
TEST(BoundedTextTest, StoresBeforeItIsSharedWhatTheOrderedStoreStores) {
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 3000;
    std::mt19937 random(20261231);
    const std::size_t capacities[] = {0, 1, 2, 3, 17, 129, BoundedText::kInlineCapacity,
                                      BoundedText::kInlineCapacity + 1, 300};
    for (int round = 0; round < rounds; ++round) {
        const std::size_t capacity = capacities[random() % std::size(capacities)];
        // Lengths near the capacity's bound as often as anywhere else.
        const std::size_t length = random() % 2 == 0 ? random() % 320
                                                     : capacity + random() % 5 - std::min<std::size_t>(capacity, 3);
        std::string bytes(length, 'x');
        for (char& c : bytes)
            c = static_cast<char>('a' + random() % 26);
        BoundedText ordered(capacity);
        BoundedText unshared(capacity);
        // New, or holding a longer text before it is handed out.
        if (random() % 2 == 0) {
            const std::string earlier(320, 'y');
            ordered.assignWithoutNul(earlier.data(), earlier.size());
            unshared.assignWithoutNul(earlier.data(), earlier.size());
        }
        ordered.assignWithoutNul(bytes.data(), bytes.size());
        unshared.assignUnsharedWithoutNul(bytes.data(), bytes.size());
        ASSERT_EQ(ordered.toString(), unshared.toString()) << "capacity " << capacity << ", " << length << " bytes";
        ASSERT_EQ(ordered.empty(), unshared.empty()) << "capacity " << capacity << ", " << length << " bytes";
        // Stores after it, once shared, find it ended where the ordered one is.
        const std::size_t shorter = random() % (length + 1);
        ordered.assignWithoutNul(bytes.data(), shorter);
        unshared.assignWithoutNul(bytes.data(), shorter);
        ASSERT_EQ(ordered.toString(), unshared.toString()) << "capacity " << capacity << ", then " << shorter;
        char out[400];
        const std::size_t copied = unshared.copyTo(out, sizeof(out));
        ASSERT_EQ(ordered.toString(), std::string(out, copied));
    }
}

TEST(BoundedTextTest, CopiesAtMostTheRoomGiven) {
    struct Case {
        const char* text;
        std::size_t room;
        const char* copied;
    };
    const Case cases[] = {
        {"oplogbench.inserted", 64, "oplogbench.inserted"},
        {"oplogbench.inserted", 19, "oplogbench.inserted"},
        {"oplogbench.inserted", 5, "oplog"},
        {"oplogbench.inserted", 0, ""},
        {"", 64, ""},
    };
    BoundedText text(32);
    for (const Case& c : cases) {
        text = c.text;
        char out[64];
        std::memset(out, '#', sizeof(out));
        const std::size_t copied = text.copyTo(out, c.room);
        EXPECT_EQ(c.copied, std::string(out, copied)) << c.text << " in " << c.room;
        EXPECT_EQ('#', out[copied]) << "wrote past the text: " << c.text << " in " << c.room;
    }
}

TEST(BoundedTextTest, StreamsItsText) {
    BoundedText text(16);
    text = "building index";
    std::ostringstream out;
    out << text;
    EXPECT_EQ("building index", out.str());
}

// The current-operation listing reads a message while its owner rewrites
// it: every reading is whole and within the buffer.
TEST(BoundedTextTest, ReaderRacingAWriterStaysWithinTheBuffer) {
    BoundedText text(256);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            text = std::string(i % 300, static_cast<char>('a' + i % 26)).c_str();
    });
    for (int i = 0; i < 20000; ++i)
        EXPECT_LE(text.toString().size(), 254u);
    stop = true;
    writer.join();
}

// A new text leaves the bytes past its first unwritten: a reader racing
// the writer of new texts that grow byte by byte meets none of them, only
// the bytes some store wrote, however the two interleave.
TEST(BoundedTextTest, ReaderOfANewTextMeetsOnlyWrittenBytes) {
    constexpr int kTexts = 64;
    constexpr unsigned char kUnwritten = '#';
    struct Slot {
        alignas(BoundedText) unsigned char bytes[sizeof(BoundedText)];
    };
    std::vector<Slot> slots(kTexts);
    for (Slot& slot : slots)
        std::memset(slot.bytes, kUnwritten, sizeof(slot.bytes));
    std::atomic<BoundedText*> current{nullptr};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (Slot& slot : slots) {
            auto* text = new (slot.bytes) BoundedText(BoundedText::kInlineCapacity);
            current.store(text, std::memory_order_release);
            std::string grown;
            for (int length = 1; length <= 254; ++length) {
                grown.push_back(static_cast<char>('a' + length % 26));
                *text = grown;
            }
        }
        done.store(true);
    });
    int readings = 0;
    while (!done.load() || readings == 0) {
        const BoundedText* const text = current.load(std::memory_order_acquire);
        if (!text)
            continue;
        const std::string seen = text->toString();
        ++readings;
        ASSERT_LE(seen.size(), 254u);
        ASSERT_EQ(std::string::npos, seen.find(static_cast<char>(kUnwritten))) << seen;
    }
    writer.join();
    EXPECT_EQ(254u, current.load()->toString().size());
    for (Slot& slot : slots)
        std::launder(reinterpret_cast<BoundedText*>(slot.bytes))->~BoundedText();
}

TEST(ShutdownTest, NotInShutdownAtStart) {
    EXPECT_FALSE(inShutdown());
}

}  // namespace
}  // namespace telvo
