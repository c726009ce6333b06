/*
 * Checks the editable document from outside: each test builds or loads a document, changes it
 * through element handles and compares what it writes out with a reference made by the plain BSON
 * builder, in many tests byte for byte, so types, names and order count as well as values. Rep
 * indexes serve as a probe of how much of the base was expanded. Several tests hand a document
 * values that lie in its own leaf buffer, where growth or a reset could pull the bytes away during
 * the read. The in-place tests apply the recorded byte copies to the stored bytes and expect the
 * result to equal the normal output.
 */
#include "telvo/bson/mutable/document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/mutable/mutable_test_support.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/bson/safe_num.h"

namespace telvo {
namespace {

using mutable_test::bytesOf;
using mutable_test::doc;

// The index the next rep will get: a way to see how many reps exist.
Element::RepIdx nextRepIdx(MutableDocument& d) {
    // The probe takes a rep itself, so each call raises the next answer by one. It is never
    // inserted, so the written-out document does not show it.
    return d.makeElementNull("probe").getIdx();
}

// Counting the root's children has to walk a and b but not enter b. The root has index 0, a gets 1
// and b gets 2, so the probe gets 3; expanding c as well would make it 4.
TEST(MutableDocumentTest, UnchangedDocumentWritesOutItsBaseBytesAndExpandsOnlyWhatIsWalked) {
    const BSONObj base = doc([](BSONObjBuilder& b) {
        b.append("a", 1);
        b.append("b", doc([](BSONObjBuilder& s) { s.append("c", 2); }));
    });
    MutableDocument d(base);
    EXPECT_EQ(d.root().countChildren(), 2U);
    EXPECT_EQ(nextRepIdx(d), 3U);  // root, a and b; c has none
    EXPECT_EQ(bytesOf(d.getObject()), bytesOf(base));
}

// Only the root's rep exists, at index 0, so the probe gets 1. Asking for children must not create
// a rep when the base has none.
TEST(MutableDocumentTest, EmptyBaseHasNoChildrenFromTheStart) {
    MutableDocument d{BSONObj()};
    EXPECT_FALSE(d.root().hasChildren());
    EXPECT_EQ(nextRepIdx(d), 1U);
    EXPECT_EQ(bytesOf(d.getObject()), bytesOf(BSONObj()));
}

// The inline table holds indexes 0 to 127 and the root takes 0, so f0 has index 1, f126 has 127 as
// the last inline rep, and f127 with 128 is the first in the overflow vector. Handles taken early
// must still work after that vector has grown, for reading and for changing.
TEST(MutableDocumentTest, RepsBeyondTheInlineTableKeepEarlierHandlesWorking) {
    BSONObjBuilder b;
    for (int i = 0; i < 300; ++i)
        b.append("f" + std::to_string(i), i);
    const BSONObj base = b.obj();
    MutableDocument d(base);
    Element first = d.root().leftChild();
    std::vector<Element> all;
    for (Element e = first; e.ok(); e = e.rightSibling())
        all.push_back(e);
    ASSERT_EQ(all.size(), 300U);
    EXPECT_EQ(all[128].getIdx(), 129U);  // the 129th rep made after the root's
    EXPECT_EQ(first.getFieldName(), "f0");
    EXPECT_EQ(all[5].getValueInt(), 5);
    EXPECT_EQ(all[299].getValueInt(), 299);
    ASSERT_TRUE(all[7].setValueInt(-7).isOK());
    EXPECT_EQ(d.getObject().getField("f7").numberInt(), -7);
    EXPECT_EQ(d.getObject().nFields(), 300);
}

// One typed maker and the builder call that must give the same bytes. Both sides have to use the
// same field name and value, since the comparison covers the whole document.
struct MakerCase {
    const char* name;
    std::function<Element(MutableDocument&)> make;
    std::function<void(BSONObjBuilder&)> expected;
};

TEST(MutableDocumentTest, TypedMakersAppendTheElementOfTheirType) {
    OID id;
    id.init("0102030405060708090a0b0c");
    const BSONObj inner = doc([](BSONObjBuilder& b) { b.append("x", 1); });
    // The zero in the middle shows that binary data is copied by its length: a copy that stopped
    // at a NUL would lose the last byte.
    const char bin[3] = {'\x01', '\x00', '\x02'};
    // The lambdas hold id, inner and bin by reference, so the table may be used only while these
    // locals live.
    const std::vector<MakerCase> cases = {
        {"double", [](MutableDocument& d) { return d.makeElementDouble("v", 2.5); },
         [](BSONObjBuilder& b) { b.append("v", 2.5); }},
        {"string", [](MutableDocument& d) { return d.makeElementString("v", "text"); },
         [](BSONObjBuilder& b) { b.append("v", "text"); }},
        {"object", [&](MutableDocument& d) { return d.makeElementObject("v", inner); },
         [&](BSONObjBuilder& b) { b.append("v", inner); }},
        {"array", [&](MutableDocument& d) { return d.makeElementArray("v", inner); },
         [&](BSONObjBuilder& b) { b.appendArray("v", inner); }},
        {"binary", [&](MutableDocument& d) { return d.makeElementBinary("v", 3, BinDataGeneral, bin); },
         [&](BSONObjBuilder& b) { b.appendBinData("v", 3, BinDataGeneral, bin); }},
        {"undefined", [](MutableDocument& d) { return d.makeElementUndefined("v"); },
         [](BSONObjBuilder& b) { b.appendUndefined("v"); }},
        {"oid", [&](MutableDocument& d) { return d.makeElementOID("v", id); },
         [&](BSONObjBuilder& b) { b.append("v", id); }},
        {"bool", [](MutableDocument& d) { return d.makeElementBool("v", true); },
         [](BSONObjBuilder& b) { b.append("v", true); }},
        {"date", [](MutableDocument& d) { return d.makeElementDate("v", Date_t(12345)); },
         [](BSONObjBuilder& b) { b.appendDate("v", Date_t(12345)); }},
        {"null", [](MutableDocument& d) { return d.makeElementNull("v"); },
         [](BSONObjBuilder& b) { b.appendNull("v"); }},
        {"regex", [](MutableDocument& d) { return d.makeElementRegex("v", "^a", "i"); },
         [](BSONObjBuilder& b) { b.appendRegex("v", "^a", "i"); }},
        {"dbref", [&](MutableDocument& d) { return d.makeElementDBRef("v", "db.c", id); },
         [&](BSONObjBuilder& b) { b.appendDBRef("v", "db.c", id); }},
        {"code", [](MutableDocument& d) { return d.makeElementCode("v", "f()"); },
         [](BSONObjBuilder& b) { b.appendCode("v", "f()"); }},
        {"symbol", [](MutableDocument& d) { return d.makeElementSymbol("v", "sym"); },
         [](BSONObjBuilder& b) { b.appendSymbolString("v", "sym"); }},
        {"code with scope", [&](MutableDocument& d) { return d.makeElementCodeWithScope("v", "g()", inner); },
         [&](BSONObjBuilder& b) { b.appendCodeWScope("v", "g()", inner); }},
        {"int", [](MutableDocument& d) { return d.makeElementInt("v", -3); },
         [](BSONObjBuilder& b) { b.append("v", -3); }},
        {"timestamp", [](MutableDocument& d) { return d.makeElementTimestamp("v", OpTime(5, 9)); },
         [](BSONObjBuilder& b) { b.appendTimestamp("v", OpTime(5, 9).asULL()); }},
        {"long", [](MutableDocument& d) { return d.makeElementLong("v", 1LL << 40); },
         [](BSONObjBuilder& b) { b.append("v", 1LL << 40); }},
        {"min key", [](MutableDocument& d) { return d.makeElementMinKey("v"); },
         [](BSONObjBuilder& b) { b.appendMinKey("v"); }},
        {"max key", [](MutableDocument& d) { return d.makeElementMaxKey("v"); },
         [](BSONObjBuilder& b) { b.appendMaxKey("v"); }},
        {"safe num int", [](MutableDocument& d) { return d.makeElementSafeNum("v", SafeNum(4)); },
         [](BSONObjBuilder& b) { b.append("v", 4); }},
        {"safe num long", [](MutableDocument& d) { return d.makeElementSafeNum("v", SafeNum(4LL)); },
         [](BSONObjBuilder& b) { b.append("v", 4LL); }},
        {"safe num double", [](MutableDocument& d) { return d.makeElementSafeNum("v", SafeNum(0.5)); },
         [](BSONObjBuilder& b) { b.append("v", 0.5); }},
    };
    for (const MakerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document for each case, so that the output holds the one element and nothing
        // from the case before.
        MutableDocument d;
        Element e = c.make(d);
        ASSERT_TRUE(e.ok());
        EXPECT_FALSE(e.parent().ok());
        ASSERT_TRUE(d.root().pushBack(e).isOK());
        // Comparing bytes also tells number types apart: 4 as an int and 4 as a long are equal as
        // numbers but differ in type byte and in value size, 4 bytes against 8.
        EXPECT_EQ(bytesOf(d.getObject()), bytesOf(doc(c.expected)));
    }
}

// A maker reports a missing element or number by its handle and does not throw. The exception
// comes only when such a handle is inserted, and it is thrown rather than returned as a Status.
TEST(MutableDocumentTest, MakersThatCannotMakeAnElementGiveAnInvalidHandle) {
    MutableDocument d;
    EXPECT_FALSE(d.makeElement(BSONElement()).ok());
    EXPECT_FALSE(d.makeElementWithNewFieldName("x", BSONElement()).ok());
    EXPECT_FALSE(d.makeElementSafeNum("x", SafeNum()).ok());
    // An invalid handle cannot be inserted.
    EXPECT_THROW(
        {
            const Status ignored = d.root().pushBack(d.makeElementSafeNum("x", SafeNum()));
            (void)ignored;
        },
        AssertionException);
}

// An element made from bytes can be walked while still detached. The second maker copies the same
// value again under the name z; p is never inserted, so only z reaches the output.
TEST(MutableDocumentTest, ObjectsMadeFromBytesAreNavigableAndRenamedCopiesKeepTheirValue) {
    const BSONObj value = doc([](BSONObjBuilder& b) {
        b.append("p", doc([](BSONObjBuilder& s) { s.append("q", 1); s.append("r", 2); }));
    });
    MutableDocument d;
    Element p = d.makeElement(value.firstElement());
    EXPECT_EQ(p.getType(), Object);
    EXPECT_EQ(p.countChildren(), 2U);
    EXPECT_EQ(p.findFirstChildNamed("r").getValueInt(), 2);
    Element renamed = d.makeElementWithNewFieldName("z", value.firstElement());
    ASSERT_TRUE(d.root().pushBack(renamed).isOK());
    EXPECT_EQ(d.getObject().getObjectField("z").getField("q").numberInt(), 1);
}

// Copying an element of the same document reads from the buffer that is being appended to. The
// string element takes 1 type byte, 2 for the name, 4 for the length and 401 for the text, 408 in
// all. After the 4 bytes of the object's size it ends at 412, so the first copy already passes the
// initial 512 and the buffer must grow.
TEST(MutableDocumentTest, CopyingAnElementOfTheSameDocumentSurvivesLeafGrowth) {
    MutableDocument d;
    const std::string big(400, 'x');
    ASSERT_TRUE(d.root().appendString("s", big).isOK());
    Element s = d.root().leftChild();
    // Every copy appends about as much as the leaf buffer's first capacity.
    for (int i = 0; i < 20; ++i) {
        // Even rounds keep the name and odd ones replace it, so both ways of copying run while the
        // buffer grows.
        Element copy = i % 2 == 0 ? d.makeElement(s) : d.makeElementWithNewFieldName("t", s);
        ASSERT_TRUE(d.root().pushBack(copy).isOK());
    }
    const BSONObj out = d.getObject();
    EXPECT_EQ(out.nFields(), 21);
    for (BSONObjIterator it(out); it.hasMore();)
        EXPECT_EQ(it.next().str(), big);
}

// Here name and text are passed as views into the leaf buffer itself. An append that moved the
// buffer before taking its own copy would read from freed memory.
TEST(MutableDocumentTest, ValuesReadFromTheLeafBufferAreCopiedBeforeItGrows) {
    MutableDocument d;
    const std::string big(300, 'y');
    ASSERT_TRUE(d.root().appendString("s", big).isOK());
    Element s = d.root().leftChild();
    for (int i = 0; i < 10; ++i) {
        const BSONElement v = s.getValue();
        // valuestrsize counts the closing NUL, so one is taken off to get the text's length.
        ASSERT_TRUE(d.root().appendString(v.fieldNameSlice(), StringData(v.valuestr(), v.valuestrsize() - 1)).isOK());
        // The value is fetched again because the append above may have moved the buffer, which
        // leaves v pointing at the old bytes.
        ASSERT_TRUE(d.root().pushBack(d.makeElement(s.getValue())).isOK());
    }
    const BSONObj out = d.getObject();
    // The first string plus two new elements in each of ten rounds.
    EXPECT_EQ(out.nFields(), 21);
    for (BSONObjIterator it(out); it.hasMore();) {
        const BSONElement e = it.next();
        EXPECT_EQ(e.fieldNameSlice(), "s");
        EXPECT_EQ(e.str(), big);
    }
}

// After the append, o no longer matches its bytes in the base, so copying those bytes alone would
// lose the added field. The copy has to gather k from the base and added from the source's leaf
// buffer.
TEST(MutableDocumentTest, DeepCopyFromAnotherDocumentCarriesItsChanges) {
    const BSONObj base = doc([](BSONObjBuilder& b) {
        b.append("o", doc([](BSONObjBuilder& s) { s.append("k", 1); }));
    });
    MutableDocument source(base);
    Element o = source.root().leftChild();
    ASSERT_TRUE(o.appendInt("added", 2).isOK());

    MutableDocument target;
    Element copy = target.makeElementWithNewFieldName("copy", o);
    ASSERT_TRUE(target.root().pushBack(copy).isOK());
    EXPECT_EQ(copy.countChildren(), 2U);
    const BSONObj expected = doc([](BSONObjBuilder& b) {
        b.append("copy", doc([](BSONObjBuilder& s) { s.append("k", 1); s.append("added", 2); }));
    });
    EXPECT_EQ(bytesOf(target.getObject()), bytesOf(expected));
}

// Names held by array elements do not matter once the array has changed: it is written with 0, 1,
// 2 by position. From 10, 20 the removal leaves 20, the push to the end gives 20, 10 and the push
// to the front gives 5, 20, 10.
TEST(MutableDocumentTest, ArraysAreWrittenOutNumberedInTheirCurrentOrder) {
    const BSONObj base = doc([](BSONObjBuilder& b) {
        BSONArrayBuilder arr(b.subarrayStart("a"));
        arr.append(10);
        arr.append(20);
        arr.done();
    });
    MutableDocument d(base);
    Element a = d.root().leftChild();
    Element first = a.leftChild();
    // The removed element keeps its value and its handle, so the same handle can be inserted
    // again.
    ASSERT_TRUE(first.remove().isOK());
    ASSERT_TRUE(a.pushBack(first).isOK());                          // moved to the end
    ASSERT_TRUE(a.pushFront(d.makeElementInt("named", 5)).isOK());  // carries a name
    const BSONObj expected = doc([](BSONObjBuilder& b) {
        BSONArrayBuilder arr(b.subarrayStart("a"));
        arr.append(5);
        arr.append(20);
        arr.append(10);
        arr.done();
    });
    EXPECT_EQ(bytesOf(d.getObject()), bytesOf(expected));
}

// The append switches in-place mode off, and only a reset can bring it back. The mode comes from
// the reset's argument, so a reset without arguments leaves it off even though it was on just
// before.
TEST(MutableDocumentTest, ResetStartsOverAndForgetsTheInPlaceState) {
    const BSONObj base = doc([](BSONObjBuilder& b) { b.append("a", 1); });
    MutableDocument d(base, MutableDocument::kInPlaceOn);
    ASSERT_TRUE(d.root().appendInt("b", 2).isOK());
    EXPECT_FALSE(d.isInPlaceOn());

    d.reset(base, MutableDocument::kInPlaceOn);
    EXPECT_TRUE(d.isInPlaceOn());
    EXPECT_EQ(d.root().countChildren(), 1U);
    EXPECT_EQ(bytesOf(d.getObject()), bytesOf(base));

    d.reset();
    EXPECT_EQ(d.inPlaceMode(), MutableDocument::kInPlaceOff);
    EXPECT_FALSE(d.root().hasChildren());
    ASSERT_TRUE(d.root().appendInt("c", 3).isOK());
    EXPECT_EQ(bytesOf(d.getObject()), bytesOf(doc([](BSONObjBuilder& b) { b.append("c", 3); })));
}

// The new base is a view into the leaf buffer that the reset is about to clear, so its bytes must
// be copied first. Afterwards k, once nested in o, is a child of the root.
TEST(MutableDocumentTest, ResetOverItsOwnObjectKeepsTheBytes) {
    MutableDocument d;
    ASSERT_TRUE(d.root().appendObject("o", doc([](BSONObjBuilder& b) { b.append("k", 1); })).isOK());
    const BSONObj own = d.root().leftChild().getValue().embeddedObject();
    d.reset(own);
    EXPECT_EQ(d.root().leftChild().getValueInt(), 1);
}

// One nine-megabyte string fits in the leaf object, but two pass its size limit. The failed append
// must be rolled back to where it began; otherwise the later append of c would follow a broken or
// oversized element.
TEST(MutableDocumentTest, AnOversizedLeafFailsWithoutLosingEarlierChanges) {
    MutableDocument d;
    const std::string nineMegabytes(9 * 1024 * 1024, 'z');
    ASSERT_TRUE(d.root().appendString("a", nineMegabytes).isOK());
    EXPECT_EQ(bson_test::codeOf([&] { d.makeElementString("b", nineMegabytes); }), 10334);
    ASSERT_TRUE(d.root().appendInt("c", 1).isOK());
    const BSONObj out = d.getObject();
    EXPECT_EQ(out.nFields(), 2);
    EXPECT_EQ(out.getField("a").str().size(), nineMegabytes.size());
    EXPECT_EQ(out.getField("c").numberInt(), 1);
}

// ----- in-place damage -----

struct DamageCase {
    const char* name;
    std::function<void(BSONObjBuilder&)> base;
    std::function<void(MutableDocument&)> change;
    // Whether the mode is still on after the change. When it is false, damages stays empty, since
    // takeDamages then hands over nothing.
    bool inPlace;
    // Source offsets count from the start of the leaf object, target offsets from the start of the
    // base document.
    std::vector<DamageRecord> damages;
};

// Offsets follow from the BSON layout: 4 bytes of size, the type byte at 4, the name from 5, then
// the value. For a one-letter name the value starts at 7 in both objects, so an int gives {7, 7,
// 4}. In the second-element case, a fills bytes 4 to 10 of the base, bb has its type at 11, its
// name at 12 to 14 and its value at 15; in the leaf object bb comes first, with its value at 8,
// hence {8, 15, 4}. A type change of equal size adds a one-byte copy for the type.
TEST(MutableDocumentTest, InPlaceChangesRecordDamageOrSwitchTheModeOff) {
    const auto intA = [](BSONObjBuilder& b) { b.append("a", 1); };
    const auto first = [](MutableDocument& d) { return d.root().leftChild(); };
    const std::vector<DamageCase> cases = {
        {"same type and size", intA, [&](MutableDocument& d) { ASSERT_TRUE(first(d).setValueInt(7).isOK()); },
         true, {{7, 7, 4}}},
        {"size differs", intA, [&](MutableDocument& d) { ASSERT_TRUE(first(d).setValueDouble(7.0).isOK()); },
         false, {}},
        {"type differs, same size", [](BSONObjBuilder& b) { b.append("x", 1LL); },
         [&](MutableDocument& d) { ASSERT_TRUE(first(d).setValueDouble(2.5).isOK()); }, true,
         {{4, 4, 1}, {7, 7, 8}}},
        {"string of the same length", [](BSONObjBuilder& b) { b.append("s", "ab"); },
         [&](MutableDocument& d) { ASSERT_TRUE(first(d).setValueString("cd").isOK()); }, true,
         {{7, 7, 7}}},
        {"second element", [](BSONObjBuilder& b) { b.append("a", 1); b.append("bb", 2); },
         [&](MutableDocument& d) { ASSERT_TRUE(first(d).rightSibling().setValueInt(9).isOK()); }, true,
         {{8, 15, 4}}},
        {"type not patchable", [](BSONObjBuilder& b) { b.appendUndefined("u"); },
         [&](MutableDocument& d) { ASSERT_TRUE(first(d).setValueNull().isOK()); }, false, {}},
        {"set twice", intA,
         [&](MutableDocument& d) {
             ASSERT_TRUE(first(d).setValueInt(7).isOK());
             // The element's value now lies in the leaf object and no longer in the base. This
             // second set switches the mode off, and the record of the first is not handed over
             // either.
             ASSERT_TRUE(first(d).setValueInt(8).isOK());
         },
         false, {}},
        {"append", intA, [](MutableDocument& d) { ASSERT_TRUE(d.root().appendInt("b", 2).isOK()); }, false, {}},
        {"remove", intA, [&](MutableDocument& d) { ASSERT_TRUE(first(d).remove().isOK()); }, false, {}},
        {"rename", intA, [&](MutableDocument& d) { ASSERT_TRUE(first(d).rename("b").isOK()); }, false, {}},
        {"disabled", intA, [](MutableDocument& d) { d.disableInPlace(); }, false, {}},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BSONObj base = doc(c.base);
        MutableDocument d(base, MutableDocument::kInPlaceOn);
        // A failed ASSERT inside the lambda leaves only the lambda, so the checks below still run
        // for that case.
        c.change(d);
        EXPECT_EQ(d.isInPlaceOn(), c.inPlace);
        // All three outputs start with values that are wrong for either result, so an output that
        // takeDamages left untouched shows up.
        DamageVector damages = {{1, 1, 1}};
        const char* source = "not null";
        std::size_t size = 99;
        ASSERT_EQ(d.takeDamages(&damages, &source, &size), c.inPlace);
        ASSERT_EQ(damages.size(), c.damages.size());
        for (std::size_t i = 0; i < damages.size(); ++i) {
            EXPECT_EQ(damages[i].sourceOffset, c.damages[i].sourceOffset);
            EXPECT_EQ(damages[i].targetOffset, c.damages[i].targetOffset);
            EXPECT_EQ(damages[i].size, c.damages[i].size);
        }
        if (!c.inPlace) {
            EXPECT_EQ(source, nullptr);
            EXPECT_EQ(size, 0U);
            // Without damage there is no source to copy from; source is null here.
            continue;
        }
        // Patching a copy of the stored bytes gives the written-out document.
        std::string stored = bytesOf(base);
        for (const DamageRecord& r : damages)
            std::memcpy(&stored[r.targetOffset], source + r.sourceOffset, r.size);
        // Every case that stays in place keeps the document's length, so copying over the stored
        // bytes is enough.
        EXPECT_EQ(stored, bytesOf(d.getObject()));
        // The leaf object is itself a complete BSON object whose leading size field must agree
        // with the reported size.
        EXPECT_EQ(size, static_cast<std::size_t>(BSONObj(source).objsize()));
    }
}

// The second call passes in a vector that still holds the first call's record. It must come back
// empty, with true as the answer: the mode is still on, there is just nothing new to apply.
TEST(MutableDocumentTest, DamageIsHandedOverOnce) {
    MutableDocument d(doc([](BSONObjBuilder& b) { b.append("a", 1); }), MutableDocument::kInPlaceOn);
    ASSERT_TRUE(d.root().leftChild().setValueInt(2).isOK());
    DamageVector damages;
    const char* source = nullptr;
    ASSERT_TRUE(d.takeDamages(&damages, &source));
    EXPECT_EQ(damages.size(), 1U);
    ASSERT_TRUE(d.takeDamages(&damages, &source));
    EXPECT_TRUE(damages.empty());
}

// Covers both constructors. Without the mode, takeDamages answers false even though nothing was
// changed, so false does not by itself mean that a change could not be recorded.
TEST(MutableDocumentTest, InPlaceModeIsOffUnlessAskedFor) {
    MutableDocument over(doc([](BSONObjBuilder& b) { b.append("a", 1); }));
    MutableDocument empty;
    for (MutableDocument* d : {&over, &empty}) {
        EXPECT_FALSE(d->isInPlaceOn());
        DamageVector damages;
        const char* source = nullptr;
        EXPECT_FALSE(d->takeDamages(&damages, &source));
    }
}

}  // namespace
}  // namespace telvo
