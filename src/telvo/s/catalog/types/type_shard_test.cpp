/*
 * Runs ShardType through a table of documents, with attention to how maxSize is converted.
 */
#include "telvo/s/catalog/types/type_shard.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(ShardTypeTest, Documents) {
    // maxSize accepts other number types: 1024.5 comes back as NumberLong(1024) and 7 as
    // NumberLong(7), but the string '5' is refused. The rows with a bad maxSize or bad tags also
    // lack a host, and still report the wrong type, because reading fails before isValid could ask
    // for the host.
    catalog_type_test::expectDocumentCases<ShardType>({
        {"a shard", "{_id: 's0', host: 'rs0/a:1,b:2', draining: false, maxSize: NumberLong(10), tags: ['x', 'y']}",
         Outcome::kValid, "", "{_id: 's0', host: 'rs0/a:1,b:2', draining: false, maxSize: NumberLong(10), tags: ['x', 'y']}"},
        {"a fractional maximum size", "{_id: 's0', host: 'h:1', maxSize: 1024.5}", Outcome::kValid, "",
         "{_id: 's0', host: 'h:1', maxSize: NumberLong(1024)}"},
        {"an int maximum size", "{_id: 's0', host: 'h:1', maxSize: 7}", Outcome::kValid, "",
         "{_id: 's0', host: 'h:1', maxSize: NumberLong(7)}"},
        {"no host", "{_id: 's0'}", Outcome::kInvalid, "missing host field", nullptr},
        {"a string as maximum size", "{_id: 's0', maxSize: '5'}", Outcome::kUnreadable,
         "wrong type for 'maxSize' field, expected number, found maxSize: \"5\"", nullptr},
        {"a document as tags", "{_id: 's0', tags: {a: 1}}", Outcome::kUnreadable,
         "wrong type for 'tags' field, expected array, found tags: { a: 1 }", nullptr},
    });
}

}  // namespace
}  // namespace telvo
