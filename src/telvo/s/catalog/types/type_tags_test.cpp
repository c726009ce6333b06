/*
 * Runs TagsType through a table of documents: one good range, missing fields, bounds that do not
 * fit together and a wrong type.
 */
#include "telvo/s/catalog/types/type_tags.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(TagsTypeTest, Documents) {
    // The first row's _id is gone from the document written back. Bounds must differ, so min equal
    // to max is refused. {a: 1} with {b: 2} has one key on each side and fails on the names,
    // whereas {a: 1, b: 1} with {a: 2} is reported by its key count, two against one.
    catalog_type_test::expectDocumentCases<TagsType>({
        {"a tag range with an _id", "{_id: {ns: 'test.foo', min: {a: 1}}, ns: 'test.foo', tag: 'east', "
                                    "min: {a: 1}, max: {a: 10}}",
         Outcome::kValid, "", "{ns: 'test.foo', tag: 'east', min: {a: 1}, max: {a: 10}}"},
        {"no tag", "{ns: 'test.foo', min: {a: 1}, max: {a: 10}}", Outcome::kInvalid, "missing tag field", nullptr},
        {"no max", "{ns: 'test.foo', tag: 't', min: {a: 1}}", Outcome::kInvalid, "missing max field", nullptr},
        {"min equal to max", "{ns: 'test.foo', tag: 't', min: {a: 1}, max: {a: 1}}", Outcome::kInvalid,
         "max key must be greater than min key", nullptr},
        {"other keys", "{ns: 'test.foo', tag: 't', min: {a: 1}, max: {b: 2}}", Outcome::kInvalid,
         "min and max must have the same set of keys", nullptr},
        {"fewer keys in max", "{ns: 'test.foo', tag: 't', min: {a: 1, b: 1}, max: {a: 2}}", Outcome::kInvalid,
         "min and max have a different number of keys", nullptr},
        {"a number as tag", "{ns: 'test.foo', tag: 3}", Outcome::kUnreadable,
         "wrong type for 'tag' field, expected string, found tag: 3", nullptr},
    });
}

}  // namespace
}  // namespace telvo
