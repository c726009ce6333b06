/*
 * Feeds hand-made events to the three encoders and checks the lines they produce: severity names,
 * empty thread names, messages that bring their own newline, and messages over the size cap. The
 * details encoder reads the process-wide date formatter, so the fixture swaps in a fixed one and
 * puts the previous one back. The last test runs without the fixture and therefore meets the
 * initial formatter.
 */
#include "telvo/logger/message_event_encoders.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace telvo::logger {
namespace {

std::string fixedDate(Date_t date) {
    return "DATE" + std::to_string(date.millis);
}

// Every case here encodes with a fixed date text, restored afterwards.
class MessageEventEncoders : public ::testing::Test {
protected:
    void SetUp() override {
        _saved = getDateFormatter();
        setDateFormatter(&fixedDate);
    }
    void TearDown() override {
        setDateFormatter(_saved);
    }

    template <typename EncoderType>
    static std::string encode(LogSeverity severity, StringData contextName, StringData message) {
        std::ostringstream stream;
        // Encoder and event are temporaries that last until the semicolon, and the event only
        // borrows its texts, so the result must be in the stream by then.
        EncoderType().encode(MessageEventEphemeral(Date_t(42), severity, contextName, message), stream);
        return stream.str();
    }

    static std::string details(LogSeverity severity, StringData contextName, StringData message) {
        return encode<MessageEventDetailsEncoder>(severity, contextName, message);
    }

private:
    DateFormatter _saved = nullptr;
};

TEST_F(MessageEventEncoders, DetailsLine) {
    struct Case {
        LogSeverity severity;
        const char* contextName;
        const char* message;
        const char* line;
    };
    // A severity name appears only for numbers below Log: Info (-1) gives "info: ", while Log (0)
    // and Debug(3) give none. The last byte alone decides the newline: an empty message gets one,
    // "ends\n" gets none, and "two\n\n" keeps both of its own.
    const Case cases[] = {
        {LogSeverity::Warning(), "conn1", "disk is slow", "DATE42 [conn1] warning: disk is slow\n"},
        {LogSeverity::Log(), "conn1", "disk is slow", "DATE42 [conn1] disk is slow\n"},
        {LogSeverity::Info(), "", "hello", "DATE42 info: hello\n"},
        {LogSeverity::Error(), "main", "x", "DATE42 [main] ERROR: x\n"},
        {LogSeverity::Severe(), "main", "x", "DATE42 [main] SEVERE: x\n"},
        {LogSeverity::cast(-5), "main", "x", "DATE42 [main] UNKNOWN: x\n"},
        {LogSeverity::Debug(3), "main", "x", "DATE42 [main] x\n"},
        {LogSeverity::Log(), "main", "", "DATE42 [main] \n"},
        {LogSeverity::Log(), "main", "ends\n", "DATE42 [main] ends\n"},
        {LogSeverity::Log(), "main", "two\n\n", "DATE42 [main] two\n\n"},
        {LogSeverity::Log(), "main", "a\tb\nc\xC3\xA9", "DATE42 [main] a\tb\nc\xC3\xA9\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(details(c.severity, c.contextName, c.message), c.line);
    }
}

TEST_F(MessageEventEncoders, DetailsLineCutsLongMessagesKeepingBothEnds) {
    const std::string prefix = "DATE42 [t] ";
    struct Case {
        std::size_t size;
        bool endsWithNewline;
        const char* warning;  // null: written whole
    };
    // 10240 bytes is the longest message written whole and 10241 the shortest that is cut. The
    // notice gives sizes in units of 1024 bytes, rounded down: 10241 gives 10 and 20000 gives 19.
    const Case cases[] = {
        {10240, false, nullptr},
        {10241, false, "warning: log line attempted (10k) over max size (10k), printing beginning and end ... "},
        {10241, true, "warning: log line attempted (10k) over max size (10k), printing beginning and end ... "},
        {20000, false, "warning: log line attempted (19k) over max size (10k), printing beginning and end ... "},
    };
    for (const Case& c : cases) {
        // Distinct bytes at neighbouring positions, so that the kept parts are
        // checked byte for byte.
        std::string message;
        for (std::size_t i = 0; i < c.size; ++i) {
            // 7 and 26 share no factor, so the letters repeat only after 26 positions (a, h, o, v,
            // ...) and a cut that is off by one byte shows up.
            message.push_back(static_cast<char>('a' + (i * 7) % 26));
        }
        if (c.endsWithNewline) {
            // Overwrites the last byte instead of adding one, so the message keeps the size the
            // case names.
            message.back() = '\n';
        }
        // A message's own final newline survives in the kept tail, so the encoder adds none.
        const std::string lineEnd = c.endsWithNewline ? "" : "\n";
        std::string line = details(LogSeverity::Log(), "t", message);
        if (!c.warning) {
            EXPECT_EQ(line, prefix + message + lineEnd);
            continue;
        }
        // 3413 is 10240 / 3 rounded down, the part kept at each end. Of 20000 bytes, the 13174 in
        // the middle are dropped.
        EXPECT_EQ(line, prefix + c.warning + message.substr(0, 3413) + " .......... " +
                            message.substr(message.size() - 3413) + lineEnd)
            << c.size;
    }
}

TEST_F(MessageEventEncoders, CutSizesStayDecimalWhateverTheStreamFlags) {
    std::ostringstream stream;
    // Sizes inserted as plain numbers would follow this flag, and 19 and 10 would print as 13 and
    // a. The encoder turns them into text first.
    stream << std::hex;
    MessageEventDetailsEncoder().encode(
        MessageEventEphemeral(Date_t(1), LogSeverity::Log(), "", std::string(20000, 'q')), stream);
    EXPECT_NE(stream.str().find("attempted (19k) over max size (10k)"), std::string::npos);
}

TEST_F(MessageEventEncoders, UnadornedAndContextEncoders) {
    struct Case {
        const char* contextName;
        const char* message;
        const char* unadorned;
        const char* context;
    };
    const Case cases[] = {
        {"conn3", "hi", "hi\n", "[conn3] hi\n"},
        {"", "hi", "hi\n", "hi\n"},
        {"conn3", "hi\n", "hi\n", "[conn3] hi\n"},
        {"conn3", "", "\n", "[conn3] \n"},
    };
    for (const Case& c : cases) {
        // The severity is Warning in each row, yet neither expected text holds a severity name or
        // a date: these two encoders write neither.
        EXPECT_EQ(encode<MessageEventUnadornedEncoder>(LogSeverity::Warning(), c.contextName, c.message),
                  c.unadorned);
        EXPECT_EQ(encode<MessageEventContextEncoder>(LogSeverity::Warning(), c.contextName, c.message),
                  c.context);
    }
    // Neither caps its message.
    const std::string longMessage(20000, 'm');
    EXPECT_EQ(encode<MessageEventUnadornedEncoder>(LogSeverity::Log(), "", longMessage), longMessage + "\n");
}

TEST(MessageEventDateFormatter, StartsLocalIsoAndCanBeReplaced) {
    const DateFormatter initial = getDateFormatter();
    // Relies on earlier tests having put the formatter back, as the fixture's TearDown does.
    EXPECT_EQ(initial, &dateToLocalISOString);

    const Date_t date(1388925296789ULL);
    std::ostringstream isoLine;
    // With no thread name and severity Log, the line is just the date, a blank and the message.
    MessageEventDetailsEncoder().encode(MessageEventEphemeral(date, LogSeverity::Log(), "", "m"), isoLine);
    EXPECT_EQ(isoLine.str(), dateToLocalISOString(date) + " m\n");

    setDateFormatter(&dateToCtimeString);
    std::ostringstream ctimeLine;
    MessageEventDetailsEncoder().encode(MessageEventEphemeral(date, LogSeverity::Log(), "", "m"), ctimeLine);
    // Put back as soon as the line is encoded, since the whole process shares the formatter.
    setDateFormatter(initial);
    EXPECT_EQ(ctimeLine.str(), dateToCtimeString(date) + " m\n");
}

}  // namespace
}  // namespace telvo::logger
