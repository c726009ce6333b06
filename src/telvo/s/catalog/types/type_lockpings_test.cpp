/*
 * Checks LockpingsType with one complete document, one lacking each field and one with a wrong
 * type.
 */
#include "telvo/s/catalog/types/type_lockpings.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(LockpingsTypeTest, Documents) {
    // The number 1000 is unreadable as a ping and is not converted to Date(1000), because the
    // field is read by its own element type only.
    catalog_type_test::expectDocumentCases<LockpingsType>({
        {"a ping", "{_id: 'h:27017:1:2', ping: Date(1000)}", Outcome::kValid, "",
         "{_id: 'h:27017:1:2', ping: Date(1000)}"},
        {"no ping", "{_id: 'h:27017:1:2'}", Outcome::kInvalid, "missing ping field", nullptr},
        {"no process", "{ping: Date(1000)}", Outcome::kInvalid, "missing _id field", nullptr},
        {"a number as ping", "{_id: 'p', ping: 1000}", Outcome::kUnreadable,
         "wrong type for 'ping' field, expected date, found ping: 1000", nullptr},
    });
}

}  // namespace
}  // namespace telvo
