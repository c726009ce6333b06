/*
 * Runs LocksType through a table of documents, each row giving a label, the document, the expected
 * outcome, the expected message and the document expected back from a valid record.
 */
#include "telvo/s/catalog/types/type_locks.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(LocksTypeTest, Documents) {
    // A missing field leaves a readable but invalid record, while a wrong type already fails the
    // read: 2.0 and NumberLong(2) both hold the value 2, yet both rows are kUnreadable. State 0
    // passes with no holder. State 1 without one reports process, so the holder's fields are
    // checked with process first.
    catalog_type_test::expectDocumentCases<LocksType>({
        {"a free lock", "{_id: 'balancer', state: 0}", Outcome::kValid, "", "{_id: 'balancer', state: 0}"},
        {"a held lock",
         "{_id: 'test.foo', state: 2, process: 'h:1:2:3', ts: ObjectId('0123456789abcdef01234567'), "
         "who: 'h:1:2:3:conn5:9', why: 'split'}",
         Outcome::kValid, "",
         "{_id: 'test.foo', state: 2, process: 'h:1:2:3', ts: ObjectId('0123456789abcdef01234567'), "
         "who: 'h:1:2:3:conn5:9', why: 'split'}"},
        {"a held lock without who",
         "{_id: 'test.foo', state: 2, process: 'p', ts: ObjectId('0123456789abcdef01234567'), why: 'split'}",
         Outcome::kInvalid, "missing who field", nullptr},
        {"a held lock without anything of its holder", "{_id: 'test.foo', state: 1}", Outcome::kInvalid,
         "missing process field", nullptr},
        {"no state", "{_id: 'test.foo'}", Outcome::kInvalid, "missing state field", nullptr},
        {"a state held as a double", "{_id: 'test.foo', state: 2.0}", Outcome::kUnreadable,
         "wrong type for 'state' field, expected integer, found state: 2.0", nullptr},
        {"a state held as a long", "{_id: 'test.foo', state: NumberLong(2)}", Outcome::kUnreadable,
         "wrong type for 'state' field, expected integer, found state: 2", nullptr},
    });
}

}  // namespace
}  // namespace telvo
