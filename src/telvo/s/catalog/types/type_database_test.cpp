/*
 * Checks DatabaseType with a table of documents and outcomes, then looks closely at the default of
 * draining when a record is reused.
 */
#include "telvo/s/catalog/types/type_database.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(DatabaseTypeTest, Documents) {
    // The last document lacks a primary too, but the wrong type of draining is what gets reported,
    // since parsing comes before validity.
    catalog_type_test::expectDocumentCases<DatabaseType>({
        {"a database", "{_id: 'test', primary: 's0', draining: true}", Outcome::kValid, "",
         "{_id: 'test', primary: 's0', draining: true}"},
        {"the older partitioned and sharded, without draining",
         "{partitioned: true, sharded: false, primary: 's0', _id: 'test'}", Outcome::kValid, "",
         "{_id: 'test', primary: 's0'}"},
        {"no primary", "{_id: 'test'}", Outcome::kInvalid, "missing primary field", nullptr},
        {"no name", "{primary: 's0'}", Outcome::kInvalid, "missing _id field", nullptr},
        {"a number as draining", "{_id: 'test', draining: 1}", Outcome::kUnreadable,
         "wrong type for 'draining' field, expected boolean, found draining: 1", nullptr},
    });
}

TEST(DatabaseTypeTest, DrainingDefaultsToFalseAndStaysNotSet) {
    DatabaseType database;
    // Leaves a true and a set flag behind, so the checks below fail if parseBSON keeps anything of
    // the old record.
    database.setDraining(true);
    ASSERT_TRUE(database.parseBSON(fromjson("{_id: 'test', primary: 's0'}"), nullptr));
    EXPECT_FALSE(database.getDraining());
    EXPECT_FALSE(database.isDrainingSet());
    EXPECT_TRUE(DatabaseType::draining.hasDefault());
    // The record ignores both older fields, so the table would not notice if these names changed.
    EXPECT_EQ(DatabaseType::legacyPartitioned.name(), "partitioned");
    EXPECT_EQ(DatabaseType::legacySharded.name(), "sharded");
}

}  // namespace
}  // namespace telvo
