/*
 * Checks the log LogBuilder makes, byte for byte, and the codes and texts of its refusals. The
 * fixture tests run fixed call sequences over sections, renamed values, waiting numbers and the
 * replacement slot. The last test feeds random sequences to two builders side by side, one that
 * may let numbers wait and one whose numbers are made as document elements first, and wants the
 * same answers and equal logs from both. Results are read through logObject, because a number
 * still waiting is not in the document yet.
 */
#include "telvo/db/ops/log_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// These reasons are compared as whole strings, so each must match the builder's text character for
// character.
constexpr char kMixedAfterReplacement[] =
    "LogBuilder: Invalid attempt to add a $set/$unset entryto a log with an existing object "
    "replacement";
constexpr char kReplacementAfterSection[] =
    "LogBuilder: Invalid attempt to obtain the object replacement slot for a log containing "
    "$set or $unset entries";
constexpr char kSecondReplacement[] =
    "LogBuilder: Invalid attempt to acquire the replacement object in a log with existing "
    "object replacement data";

class LogBuilderTest : public ::testing::Test {
protected:
    // Compares bytes, so field order and number types count: NumberLong(7) does not pass for 7.
    // The log is taken once and kept, so that a failure prints the very object that was compared.
    void expectLog(const char* json) {
        const BSONObj log = _builder.logObject();
        EXPECT_TRUE(log.binaryEqual(fromjson(json))) << log.toString();
    }

    // Must stay declared before _builder: members are initialised in declaration order and
    // destroyed in reverse, and the builder holds a handle to this document's root.
    MutableDocument _doc;
    LogBuilder _builder{_doc.root()};
};

TEST_F(LogBuilderTest, NothingAddedLeavesTheLogEmpty) {
    EXPECT_FALSE(_builder.hasObjectReplacement());
    expectLog("{}");
}

// The second set goes into the "$set" section that already exists, although "$unset" was made in
// between, so 'c.d' stands beside a and not in a third section.
TEST_F(LogBuilderTest, SectionsInOrderOfFirstUse) {
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("a", 1)).isOK());
    ASSERT_TRUE(_builder.addToUnsets("b").isOK());
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("c.d", 2)).isOK());
    expectLog("{$set: {a: 1, 'c.d': 2}, $unset: {b: true}}");
}

// The mirror case: no fixed order puts "$set" first, the earlier call does.
TEST_F(LogBuilderTest, UnsetFirst) {
    ASSERT_TRUE(_builder.addToUnsets("b").isOK());
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("a", 1)).isOK());
    expectLog("{$unset: {b: true}, $set: {a: 1}}");
}

// The new name replaces the source's own: x is logged as 'a.b' and z, an element of another
// document, as c. The two numbers come after entries that are already in the document, so they
// follow them in "$set" and keep their types, a long and a double.
TEST_F(LogBuilderTest, SetsUnderNewNames) {
    BSONObj source = fromjson("{x: 'text', y: 2.5}");
    MutableDocument other(fromjson("{z: {q: 1}}"));
    ASSERT_TRUE(_builder.addToSetsWithNewFieldName("a.b", source.getField("x")).isOK());
    ASSERT_TRUE(_builder.addToSetsWithNewFieldName("c", other.root().leftChild()).isOK());
    ASSERT_TRUE(_builder.addToSets("n", SafeNum(static_cast<long long>(7))).isOK());
    ASSERT_TRUE(_builder.addToSets("m", SafeNum(1.5)).isOK());
    expectLog("{$set: {'a.b': 'text', c: {q: 1}, n: NumberLong(7), m: 1.5}}");
}

TEST_F(LogBuilderTest, NumbersAloneAndAfterOtherEntries) {
    ASSERT_TRUE(_builder.addToSets("n", SafeNum(3)).isOK());
    ASSERT_TRUE(_builder.addToSets("m.p", SafeNum(static_cast<long long>(4))).isOK());
    // Two numbers and nothing else fit in the waiting room, so this log is built without the
    // document.
    expectLog("{$set: {n: 3, 'm.p': NumberLong(4)}}");

    // Here n waits until the unset arrives, and is written first. "$set" therefore precedes
    // "$unset" although the unset was the first entry to reach the document itself, and m then
    // joins n in the existing section.
    MutableDocument doc;
    LogBuilder builder(doc.root());
    ASSERT_TRUE(builder.addToSets("n", SafeNum(3)).isOK());
    ASSERT_TRUE(builder.addToUnsets("u").isOK());
    ASSERT_TRUE(builder.addToSets("m", SafeNum(0.5)).isOK());
    const BSONObj log = builder.logObject();
    EXPECT_TRUE(log.binaryEqual(fromjson("{$set: {n: 3, m: 0.5}, $unset: {u: true}}"))) << log.toString();
}

TEST_F(LogBuilderTest, ReplacementSlot) {
    Element slot;
    ASSERT_TRUE(_builder.getReplacementObject(&slot).isOK());
    // Asking again is allowed while the slot is still empty.
    ASSERT_TRUE(_builder.getReplacementObject(&slot).isOK());
    // Handing out the slot does not make the log a replacement, data in it does. The append below
    // goes straight to the log root without a call to the builder, and the answer changes all the
    // same.
    EXPECT_FALSE(_builder.hasObjectReplacement());
    ASSERT_TRUE(slot.appendInt("a", 1).isOK());
    EXPECT_TRUE(_builder.hasObjectReplacement());

    Status second = _builder.getReplacementObject(&slot);
    EXPECT_EQ(ErrorCode::IllegalOperation, second.code());
    EXPECT_EQ(kSecondReplacement, second.reason());

    // A set and an unset are both refused once the slot holds data, and the final log shows that
    // neither left a section or a field behind.
    Status set = _builder.addToSets(_doc.makeElementInt("b", 2));
    EXPECT_EQ(ErrorCode::IllegalOperation, set.code());
    EXPECT_EQ(kMixedAfterReplacement, set.reason());
    Status unset = _builder.addToUnsets("c");
    EXPECT_EQ(ErrorCode::IllegalOperation, unset.code());
    EXPECT_EQ(kMixedAfterReplacement, unset.reason());
    expectLog("{a: 1}");
}

TEST_F(LogBuilderTest, NoReplacementAfterASection) {
    ASSERT_TRUE(_builder.addToUnsets("a").isOK());
    Element slot;
    Status status = _builder.getReplacementObject(&slot);
    EXPECT_EQ(ErrorCode::IllegalOperation, status.code());
    EXPECT_EQ(kReplacementAfterSection, status.reason());
    EXPECT_FALSE(_builder.hasObjectReplacement());
    expectLog("{$unset: {a: true}}");
}

// The log must stay {} and not {$set: {}}: a refused number may not leave an empty section.
TEST_F(LogBuilderTest, EmptySafeNumIsRefused) {
    Status status = _builder.addToSets("n", SafeNum());
    EXPECT_EQ(ErrorCode::InternalError, status.code());
    EXPECT_EQ("Could not create new 'n' SafeNum from " + SafeNum().debugString(),
              status.reason());
    expectLog("{}");
}

// A number set by name waits in the builder, where the document road makes
// its element in the log document at once. Random sequences of entries
// (numbers of each type and the odd value that is none, long names, more
// numbers than wait, other values, unsets, elements made in the document,
// the replacement slot) go to one builder by each road: every step answers
// alike and the two logs are the same bytes. A disagreement prints the
// steps that show it.
TEST(LogBuilderRoadsTest, NumbersSetByNameLogAsTheirElementsDo) {
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may draw other values under another one.
    std::mt19937 random(20261218);
    const auto integer = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const BSONObj values = fromjson("{s: 'text', o: {q: 1}, d: 2.5}");
    const int rounds = unittest::differentialCases(2000);
    int numbersAlone = 0;
    for (int round = 0; round < rounds; ++round) {
        MutableDocument waitingDoc;
        MutableDocument plainDoc;
        LogBuilder waiting(waitingDoc.root());
        LogBuilder plain(plainDoc.root());
        bool onlyNumbers = true;
        std::string steps;
        const int count = integer(0, 7);
        for (int i = 0; i < count; ++i) {
            // The index makes each name in a round distinct, so no path is set twice.
            std::string name = "f" + std::to_string(i) + (integer(0, 3) == 0 ? ".x" : "");
            // One name in ten grows by 40 to 140 characters. The builder has 128 bytes for waiting
            // names, so some names fill most of that room and some cannot fit at all.
            if (integer(0, 9) == 0)
                name += std::string(integer(40, 140), 'n');
            Status waited = Status::OK();
            Status made = Status::OK();
            const int kind = integer(0, 11);
            // Kinds 0 to 6 of the twelve are numbers, and kind 0 is an empty SafeNum. With up to
            // seven steps a round can also bring more than the four numbers that may wait.
            if (kind <= 6) {
                const SafeNum number = kind == 0 ? SafeNum()
                    : kind <= 2                  ? SafeNum(integer(-5, 5))
                    : kind <= 4                  ? SafeNum(static_cast<long long>(integer(-5, 5)))
                                                 : SafeNum(integer(-5, 5) + 0.25);
                // Each step is recorded before it runs, so the step that fails is the last one
                // printed.
                steps += "number " + name + " " + number.debugString() + "\n";
                waited = waiting.addToSets(name, number);
                // getDocument marks the plain builder's document as handed out, so its numbers
                // never wait.
                const Element element = plain.getDocument().makeElementSafeNum(name, number);
                made = element.ok() ? plain.addToSets(element) : Status(ErrorCode::InternalError, "no element");
                // Only the codes are compared, because the "no element" text is this test's own.
                // The other kinds get their answers from the builder on both sides and are
                // compared in full below.
                ASSERT_EQ(made.code(), waited.code()) << steps;
                continue;
            }
            onlyNumbers = false;
            if (kind == 7) {
                const BSONElement value = values.getField(i % 2 ? "o" : "s");
                steps += "set " + name + " " + value.toString() + "\n";
                waited = waiting.addToSetsWithNewFieldName(name, value);
                made = plain.addToSetsWithNewFieldName(name, value);
            } else if (kind == 8) {
                steps += "unset " + name + "\n";
                waited = waiting.addToUnsets(name);
                made = plain.addToUnsets(name);
            } else if (kind == 9) {
                steps += "element " + name + "\n";
                // getDocument runs before addToSets, as part of its argument, so the waiting
                // numbers are already in the document when the new element is made.
                waited = waiting.addToSets(waiting.getDocument().makeElementInt(name, i));
                made = plain.addToSets(plain.getDocument().makeElementInt(name, i));
            } else {
                steps += "replacement " + name + "\n";
                Element waitingSlot;
                Element plainSlot;
                waited = waiting.getReplacementObject(&waitingSlot);
                made = plain.getReplacementObject(&plainSlot);
                // Both slots get the same field at once. From then on the log is a replacement,
                // and the later steps of the round test refusals.
                if (waited.isOK() && made.isOK()) {
                    ASSERT_TRUE(waitingSlot.appendElement(values.getField("d")).isOK());
                    ASSERT_TRUE(plainSlot.appendElement(values.getField("d")).isOK());
                }
            }
            ASSERT_EQ(made.toString(), waited.toString()) << steps;
            ASSERT_EQ(plain.hasObjectReplacement(), waiting.hasObjectReplacement()) << steps;
        }
        const BSONObj waitingLog = waiting.logObject();
        const BSONObj plainLog = plain.logObject();
        ASSERT_TRUE(waitingLog.binaryEqual(plainLog))
            << steps << "waiting: " << waitingLog.toString() << "\nplain: " << plainLog.toString();
        // Rounds without steps, or with empty numbers only, give an empty log and are not counted.
        // About 16 in 100 rounds should count, which leaves room above the tenth required below.
        if (onlyNumbers && !plainLog.isEmpty())
            ++numbersAlone;
    }
    // Logs of numbers alone, the road that skips the document, were made.
    EXPECT_GT(numbersAlone, rounds / 10);
}

}  // namespace
}  // namespace telvo
