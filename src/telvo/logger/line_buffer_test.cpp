#include "telvo/logger/line_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>
#include <string>

namespace telvo::logger {
namespace {

// What a newly made string stream writes for the same statement.
std::string freshStreamText(const std::function<void(std::ostream&)>& write) {
    std::ostringstream fresh;
    write(fresh);
    return fresh.str();
}

TEST(LineBufferTest, EachLineStartsEmptyAndFormattedAsANewStream) {
    // Each case runs after a line that left hex, a width, a fill, a
    // precision, boolalpha and a failed state on the thread's stream.
    const std::function<void(std::ostream&)> cases[] = {
        [](std::ostream& out) { out << 255 << ' ' << -17 << ' ' << 3.14159265 << '\n'; },
        [](std::ostream& out) { out << true << "x" << 12345678901LL; },
        [](std::ostream& out) { out << std::string(300, 'a') << 1.5e20; },
        [](std::ostream& out) { out.write("bytes\0mid", 9); },
    };
    for (const auto& write : cases) {
        {
            LineBuffer previous;
            previous.stream() << std::hex << std::setw(12) << std::setfill('*') << std::setprecision(2)
                              << std::boolalpha << std::showbase << 42;
            previous.stream().setstate(std::ios_base::failbit);
        }
        LineBuffer line;
        EXPECT_TRUE(line.stream().good());
        write(line.stream());
        EXPECT_EQ(line.text().toString(), freshStreamText(write));
    }
}

TEST(LineBufferTest, ALineEncodedWhileAnotherIsGetsItsOwnStream) {
    LineBuffer outer;
    outer.stream() << "outer ";
    {
        LineBuffer inner;
        inner.stream() << "inner";
        EXPECT_NE(&inner.stream(), &outer.stream());
        EXPECT_EQ(inner.text().toString(), "inner");
    }
    outer.stream() << "line";
    EXPECT_EQ(outer.text().toString(), "outer line");
    LineBuffer next;
    EXPECT_EQ(next.text().toString(), "");
}

}  // namespace
}  // namespace telvo::logger
