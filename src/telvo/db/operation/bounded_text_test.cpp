#include "telvo/db/operation/bounded_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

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

TEST(ShutdownTest, NotInShutdownAtStart) {
    EXPECT_FALSE(inShutdown());
}

}  // namespace
}  // namespace telvo
