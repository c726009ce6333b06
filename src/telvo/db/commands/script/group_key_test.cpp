/*
 * Checks the key writer against the extraction it stands in for, over random documents and
 * patterns. Both tests draw a document and a pattern from the same few names, build the expected
 * key with appendExtractedFields and compare the two keys byte for byte. The first makes a writer
 * per key through writeGroupKey, the second keeps one writer for ten documents. The seeds are
 * fixed, so a failing round comes again.
 */
#include "telvo/db/commands/script/group_key.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

// Names that are found whole, found only through a dot, or missing, in
// documents of fields of several types, nested ones among them.
constexpr const char* kGroupKeyNames[] = {"a", "b", "a.b", "a.c", "c", "d.e"};

void appendGeneratedGroupKeyValue(BSONObjBuilder& doc, const char* name, std::mt19937& random) {
    switch (random() % 6) {
        case 0:
            doc.append(name, static_cast<int>(random() % 3));
            break;
        case 1:
            doc.append(name, "word" + std::to_string(random() % 3));
            break;
        case 2:
            // An object under "a" with b and c lets the pattern names "a.b" and "a.c" be reached
            // through the dot; the next case has c alone, so "a.b" is then missing.
            doc.append(name, BSONObjBuilder().append("b", 1.5).append("c", "x").obj());
            break;
        case 3:
            doc.append(name, BSONObjBuilder().append("c", static_cast<long long>(random() % 2)).obj());
            break;
        case 4:
            doc.appendArray(name, BSONObjBuilder().append("0", 1).append("1", "y").obj());
            break;
        default:
            doc.appendNull(name);
            break;
    }
}

BSONObj generatedGroupKeyDocument(int id, std::mt19937& random) {
    // _id is no pattern name, so it must not turn up in a key. A name such as "a.b" is added as
    // one field with a dot in its name, which is the whole match the writer tries first.
    BSONObjBuilder docBuilder;
    docBuilder.append("_id", id);
    for (const char* name : kGroupKeyNames)
        if (random() % 2 == 0)
            appendGeneratedGroupKeyValue(docBuilder, name, random);
    return docBuilder.obj();
}

// The reference key, built in a buffer of its own so that the writer's reused buffer cannot affect
// it.
BSONObj extractedGroupKey(const BSONObj& doc, const BSONObj& pattern) {
    BSONObjBuilder plain;
    doc.appendExtractedFields(plain, pattern, true);
    return plain.obj();
}

TEST(GroupKeyTest, WritesTheKeyTheExtractionBuilds) {
    std::mt19937 random(20261221);
    // One buffer for every key, as a run reuses it: a key written after a
    // longer one is no different.
    BufBuilder keyBuffer(8);
    for (int round = 0; round < 400; ++round) {
        const BSONObj doc = generatedGroupKeyDocument(round, random);
        BSONObjBuilder patternBuilder;
        // Zero to three fields, drawn with repeats: an empty pattern must give the empty document,
        // and a name drawn twice must come out as the extraction has it.
        const int patternFields = static_cast<int>(random() % 4);
        for (int i = 0; i < patternFields; ++i)
            patternBuilder.append(kGroupKeyNames[random() % std::size(kGroupKeyNames)], 1);
        const BSONObj pattern = patternBuilder.obj();

        const BSONObj expected = extractedGroupKey(doc, pattern);
        const BSONObj written = writeGroupKey(doc, pattern, keyBuffer);
        // Bytes are compared, not values, so that a number written in another type would fail
        // here.
        ASSERT_EQ(std::string(expected.bytes(), expected.objsize()), std::string(written.bytes(), written.objsize()))
            << "document " << doc.toString() << " pattern " << pattern.toString() << " key " << written.toString();
    }
}

// One writer serves a whole scan: each pattern's writer, made once, writes
// the key of document after document.
TEST(GroupKeyTest, OneWriterWritesTheKeyOfEveryDocument) {
    std::mt19937 random(20261222);
    BufBuilder keyBuffer(8);
    for (int round = 0; round < 40; ++round) {
        BSONObjBuilder patternBuilder;
        const int patternFields = static_cast<int>(random() % 4);
        for (int i = 0; i < patternFields; ++i)
            patternBuilder.append(kGroupKeyNames[random() % std::size(kGroupKeyNames)], 1);
        const BSONObj pattern = patternBuilder.obj();
        // The writer views the pattern's bytes, so the pattern is declared before it and lives
        // until the round ends.
        const GroupKeyWriter writer(pattern);
        for (int d = 0; d < 10; ++d) {
            const BSONObj doc = generatedGroupKeyDocument(d, random);
            const BSONObj expected = extractedGroupKey(doc, pattern);
            const BSONObj written = writer.write(doc, keyBuffer);
            ASSERT_EQ(std::string(expected.bytes(), expected.objsize()),
                      std::string(written.bytes(), written.objsize()))
                << "document " << doc.toString() << " pattern " << pattern.toString() << " key "
                << written.toString();
        }
    }
}

}  // namespace
}  // namespace telvo
