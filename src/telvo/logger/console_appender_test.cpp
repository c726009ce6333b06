#include "telvo/logger/console_appender.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/logger/console.h"
#include "telvo/logger/console_stream_buffer.h"
#include "telvo/logger/message_event_encoders.h"

namespace telvo::logger {
namespace {

// A stream buffer whose flushes fail while failuresLeft is above 0; the
// text of a failed flush is dropped, as a failed console write drops it.
class FlakyBuffer : public std::stringbuf {
public:
    int failuresLeft = 0;
    std::string delivered;

protected:
    // Reached through the flush that ends each append. Returning -1 makes the ostream set badbit,
    // which append reports as LogWriteFailed. The pending text is taken out before the outcome is
    // decided, so a failed line cannot reappear in front of the next one.
    int sync() override {
        std::string pending = str();
        str(std::string());
        if (failuresLeft > 0) {
            --failuresLeft;
            return -1;
        }
        delivered += pending;
        return 0;
    }
};

// A console over FlakyBuffer with its own lock, shaped like Console.
struct FlakyConsole {
    static FlakyBuffer& buffer() {
        static FlakyBuffer instance;
        return instance;
    }
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    // One stream for all console objects: badbit set by a failed append is still there at the
    // next, which succeeds only because append clears it first.
    static std::ostream& stream() {
        static std::ostream instance(&buffer());
        return instance;
    }

    FlakyConsole() : lock(mutex()) {}
    std::ostream& out() {
        return stream();
    }

    std::lock_guard<std::mutex> lock;
};

// Throws while append already holds the console lock, since the console is constructed before the
// encoder runs.
class ThrowingEncoder : public Encoder<MessageEventEphemeral> {
public:
    std::ostream& encode(const MessageEventEphemeral&, std::ostream&) override {
        throw std::runtime_error("encoder broke");
    }
};

MessageEventEphemeral eventWithMessage(StringData message) {
    return MessageEventEphemeral(Date_t(0), LogSeverity::Log(), "", message);
}

TEST(ConsoleAppender, FailedWriteIsReportedAndTheNextLineIsTriedAgain) {
    ConsoleAppender<MessageEventEphemeral, FlakyConsole> appender(
        std::make_unique<MessageEventUnadornedEncoder>());
    // The buffer is shared between tests, so text left by an earlier one is dropped first.
    FlakyConsole::buffer().delivered.clear();
    FlakyConsole::buffer().failuresLeft = 1;

    Status failed = appender.append(eventWithMessage("lost"));
    EXPECT_EQ(failed.code(), ErrorCode::LogWriteFailed);
    EXPECT_EQ(failed.reason(), "Error writing log message to console.");

    // The single failure was used up by "lost", so these two flushes succeed and delivered holds
    // their lines alone.
    EXPECT_TRUE(appender.append(eventWithMessage("one")).isOK());
    EXPECT_TRUE(appender.append(eventWithMessage("two")).isOK());
    EXPECT_EQ(FlakyConsole::buffer().delivered, "one\ntwo\n");
}

TEST(ConsoleAppender, LockIsReleasedWhenTheEncoderThrows) {
    ConsoleAppender<MessageEventEphemeral, FlakyConsole> appender(std::make_unique<ThrowingEncoder>());
    EXPECT_THROW(appender.append(eventWithMessage("x")), std::runtime_error);
    // Unwinding out of append destroys its console and with it the lock_guard. The mutex is
    // static, so it must be unlocked again or a later append on a FlakyConsole would block.
    ASSERT_TRUE(FlakyConsole::mutex().try_lock());
    FlakyConsole::mutex().unlock();
}

// An unbuffered stream buffer that records each write it is handed, as an
// unbuffered standard error makes each one a system call.
class WriteRecordingBuffer : public std::streambuf {
public:
    std::vector<std::string> writes;

protected:
    // No put area is ever set, so nothing is gathered between calls: a block lands here as one
    // entry and a single character goes to overflow as its own. An encoder writing straight to
    // this stream in pieces would leave several entries per line.
    std::streamsize xsputn(const char* s, std::streamsize count) override {
        writes.emplace_back(s, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            writes.emplace_back(1, traits_type::to_char_type(c));
        // not_eof gives a value other than eof even when c is eof, so the call counts as a
        // success.
        return traits_type::not_eof(c);
    }
};

// Takes no lock: the appender needs only a default constructor and out(), and this test appends
// from one thread.
struct WriteRecordingConsole {
    static WriteRecordingBuffer& buffer() {
        static WriteRecordingBuffer instance;
        return instance;
    }
    std::ostream& out() {
        static std::ostream instance(&buffer());
        return instance;
    }
};

TEST(ConsoleAppender, EachLineReachesTheConsoleInOneWrite) {
    ConsoleAppender<MessageEventEphemeral, WriteRecordingConsole> appender(
        std::make_unique<MessageEventDetailsEncoder>());
    WriteRecordingConsole::buffer().writes.clear();
    const std::string expected = "T [conn7] warning: disk is slow\n";
    // The formatter outlasts this test, so it is put back before the checks. The fixed "T" keeps
    // the expected lines independent of how dates are printed.
    const DateFormatter previous = getDateFormatter();
    setDateFormatter([](Date_t) { return std::string("T"); });
    const Status first = appender.append(MessageEventEphemeral(Date_t(0), LogSeverity::Warning(), "conn7", "disk is slow"));
    // The message already ends in a newline and none is added: the recorded line is "T two\n".
    const Status second = appender.append(MessageEventEphemeral(Date_t(0), LogSeverity::Log(), "", "two\n"));
    setDateFormatter(previous);
    EXPECT_TRUE(first.isOK());
    EXPECT_TRUE(second.isOK());
    EXPECT_EQ(WriteRecordingConsole::buffer().writes, (std::vector<std::string>{expected, "T two\n"}));
}

TEST(ConsoleAppender, ConsoleWritesBytesUnchangedToStandardOutput) {
    // More than one buffer's worth, with multi-byte characters across the
    // buffer's edges.
    std::string message;
    while (message.size() < 3 * ConsoleStreamBuffer::kBufferBytes) {
        // Each round adds 15 bytes, among them characters of two, three and four bytes.
        message += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
    }
    ConsoleAppender<MessageEventEphemeral, Console> appender(std::make_unique<MessageEventUnadornedEncoder>());
    ::testing::internal::CaptureStdout();
    Status status = appender.append(eventWithMessage(message));
    Status second = appender.append(eventWithMessage("second"));
    // Each append flushes before returning, so both lines have left the stream's buffer by the
    // time the capture is read.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.isOK());
    EXPECT_TRUE(second.isOK());
    EXPECT_EQ(out, message + "\nsecond\n");
}

TEST(ConsoleStreamBuffer, WriteToAClosedDescriptorFailsEveryTime) {
    ConsoleStreamBuffer buffer(-1);
    std::ostream stream(&buffer);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Without this the second round would find badbit left from the first and pass without
        // trying a write.
        stream.clear();
        stream << "line" << std::flush;
        EXPECT_TRUE(stream.bad());
    }
    // A full buffer fails at the overflow, before any flush.
    stream.clear();
    // Nothing flushes here, so only the insertion itself can turn the stream bad.
    stream << std::string(ConsoleStreamBuffer::kBufferBytes, 'x');
    EXPECT_TRUE(stream.bad());
}

}  // namespace
}  // namespace telvo::logger
