/*
 * Checks the text forms, equality and record sharing of Status, and the two states of StatusWith.
 * The sharing cases read refCount after each copy, assignment and scope exit, so a lost or surplus
 * reference shows as a wrong number. One case copies a status on eight threads to exercise the
 * atomic count.
 */
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace telvo {
namespace {

std::string streamed(const Status& status) {
    std::ostringstream os;
    os << status;
    return os.str();
}

TEST(StatusTest, TextForms) {
    struct Case {
        Status status;
        const char* text;
        const char* stream;
    };
    // The stream form writes the blank and the reason unconditionally, so plain OK streams as "OK
    // " with a trailing blank, and a location never appears. toString drops the reason of an OK
    // status but keeps a nonzero location.
    const Case cases[] = {
        {Status::OK(), "OK", "OK "},
        {Status(ErrorCode::OK, ""), "OK", "OK "},
        {Status(ErrorCode::OK, "ignored"), "OK", "OK ignored"},
        {Status(ErrorCode::OK, "", 5), "OK @ 5", "OK "},
        {Status(ErrorCode::BadValue, "r"), "BadValue r", "BadValue r"},
        {Status(ErrorCode::BadValue, "r", 17268), "BadValue r @ 17268", "BadValue r"},
        {Status(ErrorCode::InternalError, static_cast<const char*>(nullptr)), "InternalError ",
         "InternalError "},
        {Status(static_cast<ErrorCode::Error>(13548), "odd"), "Unknown error code odd",
         "Unknown error code odd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.status.toString());
        EXPECT_EQ(c.stream, streamed(c.status));
    }
}

TEST(StatusTest, OkNeedsNoRecord) {
    Status ok = Status::OK();
    EXPECT_TRUE(ok.isOK());
    EXPECT_EQ(ErrorCode::OK, ok.code());
    EXPECT_EQ("", ok.reason());
    EXPECT_EQ(0, ok.location());
    EXPECT_EQ(0, ok.refCount());
    EXPECT_EQ(0, Status(ErrorCode::OK, "").refCount());

    // A reason alone is enough to give an OK status a record, here with its single owner.
    Status okWithReason(ErrorCode::OK, "note");
    EXPECT_TRUE(okWithReason.isOK());
    EXPECT_EQ(1, okWithReason.refCount());
    EXPECT_EQ("note", okWithReason.reason());
}

TEST(StatusTest, EqualityIgnoresReasons) {
    EXPECT_EQ(Status(ErrorCode::BadValue, "a", 3), Status(ErrorCode::BadValue, "b", 3));
    EXPECT_NE(Status(ErrorCode::BadValue, "a", 3), Status(ErrorCode::BadValue, "a", 4));
    EXPECT_NE(Status(ErrorCode::BadValue, "a"), Status(ErrorCode::NoSuchKey, "a"));

    // Equality takes in the location, so this status differs from plain OK although both are OK;
    // comparing with a bare code ignores the location.
    Status okAtLocation(ErrorCode::OK, "", 9);
    EXPECT_TRUE(okAtLocation.isOK());
    EXPECT_NE(Status::OK(), okAtLocation);
    EXPECT_TRUE(okAtLocation == ErrorCode::OK);

    EXPECT_TRUE(Status::OK() == ErrorCode::OK);
    EXPECT_TRUE(ErrorCode::BadValue == Status(ErrorCode::BadValue, "x"));
    EXPECT_TRUE(Status(ErrorCode::BadValue, "x") != ErrorCode::OK);
}

TEST(StatusTest, CopiesShareOneRecord) {
    Status original(ErrorCode::BadValue, "shared");
    EXPECT_EQ(1, original.refCount());
    {
        Status copy(original);
        Status assigned = Status::OK();
        assigned = original;
        // One reference each for original, copy and assigned; the inner scope's end gives two of
        // them back.
        EXPECT_EQ(3, original.refCount());
        EXPECT_EQ("shared", assigned.reason());
    }
    EXPECT_EQ(1, original.refCount());

    Status& self = original;
    // Self-assignment takes the new reference before dropping the old one, so the count goes 1, 2,
    // 1. In the other order it would reach 0 and destroy the record still in use.
    original = self;
    EXPECT_EQ(1, original.refCount());
    EXPECT_EQ("shared", original.reason());

    Status copy(original);
    // Two variables on the same record: the count goes 2, 3, 2.
    original = copy;
    EXPECT_EQ(2, original.refCount());

    copy = Status::OK();
    EXPECT_EQ(1, original.refCount());
    EXPECT_EQ(0, copy.refCount());
}

TEST(StatusTest, CopiesDieOnManyThreads) {
    Status original(ErrorCode::InternalError, "threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Captured by value, so each thread's closure holds a reference of its own besides those
        // of the loop. Once all are joined, only original's may remain.
        threads.emplace_back([original] {
            for (int i = 0; i < 10000; ++i) {
                Status copy(original);
                Status other = copy;
                (void)other;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(1, original.refCount());
}

TEST(StatusWithTest, ValueOrStatus) {
    StatusWith<int> good(42);
    EXPECT_TRUE(good.isOK());
    EXPECT_EQ(42, good.getValue());

    StatusWith<std::string> bad(ErrorCode::FailedToParse, "no", 7);
    EXPECT_FALSE(bad.isOK());
    EXPECT_EQ("FailedToParse no @ 7", bad.getStatus().toString());
    // A failed StatusWith still has a readable value, the value-initialized one: an empty string
    // here, 0 for the int below.
    EXPECT_EQ("", bad.getValue());

    StatusWith<int> fromStatus(Status(ErrorCode::Overflow, "big"));
    EXPECT_EQ(ErrorCode::Overflow, fromStatus.getStatus().code());
    EXPECT_EQ(0, fromStatus.getValue());
}

}  // namespace
}  // namespace telvo
