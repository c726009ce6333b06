// A table runner for the catalog document types (type_*.h): each row is a
// document in extended JSON and what the record makes of it, read and then
// checked. Every row also holds the record to the common form: parsing
// into a used record gives what a fresh one gives, the written document
// reads back to the same bytes, a clone (into a used record) writes the same, clear
// gives a fresh record, toString is the
// written document's text, and a null message pointer changes no answer.
// For tests only.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/same_document.h"

namespace telvo::catalog_type_test {

enum class Outcome {
    kValid,       // parseBSON and isValid both succeed
    kInvalid,     // parseBSON succeeds, isValid refuses with the message
    kUnreadable,  // parseBSON refuses with the message
};

struct DocumentCase {
    const char* what;
    const char* document;
    Outcome outcome;
    const char* message;  // the refusal's text; "" for a valid document
    const char* written;  // toBSON after a successful parse; null: not compared
};

template <typename Record>
void expectDocumentCases(std::initializer_list<DocumentCase> cases) {
    Record used;
    for (const DocumentCase& row : cases) {
        SCOPED_TRACE(row.what);
        const BSONObj source = fromjson(row.document);
        Record record;
        std::string errMsg;
        const bool parsed = record.parseBSON(source, &errMsg);
        EXPECT_EQ(parsed, record.parseBSON(source, nullptr));
        ASSERT_EQ(parsed, row.outcome != Outcome::kUnreadable) << errMsg;
        if (!parsed) {
            EXPECT_EQ(errMsg, row.message);
            EXPECT_FALSE(used.parseBSON(source, nullptr));
            continue;
        }
        const bool valid = record.isValid(&errMsg);
        EXPECT_EQ(valid, record.isValid(nullptr));
        EXPECT_EQ(valid, row.outcome == Outcome::kValid);
        EXPECT_EQ(errMsg, row.message);

        const BSONObj written = record.toBSON();
        if (row.written)
            EXPECT_TRUE(unittest::sameDocument(fromjson(row.written), written));
        EXPECT_EQ(record.toString(), written.toString());

        ASSERT_TRUE(used.parseBSON(source, nullptr));
        EXPECT_TRUE(unittest::sameDocument(written, used.toBSON()));
        Record again;
        ASSERT_TRUE(again.parseBSON(written, nullptr));
        EXPECT_TRUE(unittest::sameDocument(written, again.toBSON()));
        EXPECT_EQ(valid, again.isValid(nullptr));
        again.clear();
        EXPECT_TRUE(again.toBSON().binaryEqual(Record().toBSON()));
        record.cloneTo(&used);
        EXPECT_TRUE(unittest::sameDocument(written, used.toBSON()));
    }
}

}  // namespace telvo::catalog_type_test
