/*
 * Runs changelog documents through the shared table runner, which parses, validates, writes and
 * rereads each one.
 */
#include "telvo/s/catalog/types/type_changelog.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

// A missing field is readable but invalid, while a wrong type fails in the parse itself. The last
// row also lacks what, ns and details, yet reports the type of time, because validation is not
// reached.
TEST(ChangelogTypeTest, Documents) {
    catalog_type_test::expectDocumentCases<ChangelogType>({
        {"an event",
         "{_id: 'h-2013-1', server: 'h', clientAddr: '127.0.0.1:5', time: Date(9), what: 'split', ns: 'test.foo', "
         "details: {before: 1}}",
         Outcome::kValid, "",
         "{_id: 'h-2013-1', server: 'h', clientAddr: '127.0.0.1:5', time: Date(9), what: 'split', ns: 'test.foo', "
         "details: {before: 1}}"},
        {"no details", "{_id: 'i', server: 'h', clientAddr: 'c', time: Date(9), what: 'split', ns: 'test.foo'}",
         Outcome::kInvalid, "missing details field", nullptr},
        {"no client address", "{_id: 'i', server: 'h', time: Date(9), what: 'split', ns: 'n', details: {}}",
         Outcome::kInvalid, "missing clientAddr field", nullptr},
        {"a string as time", "{_id: 'i', server: 'h', clientAddr: 'c', time: 'now'}", Outcome::kUnreadable,
         "wrong type for 'time' field, expected date, found time: \"now\"", nullptr},
    });
}

}  // namespace
}  // namespace telvo
