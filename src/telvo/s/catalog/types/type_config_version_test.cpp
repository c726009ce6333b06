/*
 * Checks the reading, judging and writing of VersionType. The table runs documents through the
 * record and compares outcome, message and, where given, the document written back. The other two
 * tests use the setters to reach states that need no document: a cleared record and an upgrade id
 * without a state.
 */
#include "telvo/s/catalog/types/type_config_version.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(VersionTypeTest, Documents) {
    // 4.0 and NumberLong(4) both read as the int 4 and so call for a cluster id, which version 3
    // does not. The fallback runs one way: {version: 3} fills in the current version, but
    // {currentVersion: 3} leaves the minimum missing. An upgrade state without an id is valid, yet
    // it is lost on writing.
    catalog_type_test::expectDocumentCases<VersionType>({
        {"the older version alone", "{_id: 1, version: 3}", Outcome::kValid, "",
         "{_id: 1, version: 3, minCompatibleVersion: 3, currentVersion: 3}"},
        {"a current version with a cluster id and an upgrade",
         "{_id: 1, minCompatibleVersion: 4, currentVersion: 5, excluding: ['2.2.1'], "
         "clusterId: ObjectId('0123456789abcdef01234567'), upgradeId: ObjectId('ffffffffffffffffffffffff'), "
         "upgradeState: {step: 2}}",
         Outcome::kValid, "",
         "{_id: 1, version: 4, minCompatibleVersion: 4, currentVersion: 5, excluding: ['2.2.1'], "
         "clusterId: ObjectId('0123456789abcdef01234567'), upgradeId: ObjectId('ffffffffffffffffffffffff'), "
         "upgradeState: {step: 2}}"},
        {"minCompatibleVersion wins over the older version", "{version: 9, minCompatibleVersion: 3}",
         Outcome::kValid, "", "{_id: 1, version: 3, minCompatibleVersion: 3, currentVersion: 3}"},
        {"version 4 as a double without a cluster id", "{minCompatibleVersion: 4.0, currentVersion: 4.0}",
         Outcome::kInvalid, "missing clusterId field", nullptr},
        {"version 4 as a long without a cluster id",
         "{minCompatibleVersion: NumberLong(4), currentVersion: NumberLong(4)}", Outcome::kInvalid,
         "missing clusterId field", "{_id: 1, version: 4, minCompatibleVersion: 4, currentVersion: 4}"},
        {"a current version alone", "{currentVersion: 3}", Outcome::kInvalid, "missing minCompatibleVersion field",
         "{_id: 1, currentVersion: 3}"},
        {"no version", "{_id: 1}", Outcome::kInvalid, "missing minCompatibleVersion field", "{_id: 1}"},
        {"an upgrade state without an upgrade id", "{version: 3, upgradeState: {step: 1}}", Outcome::kValid, "",
         "{_id: 1, version: 3, minCompatibleVersion: 3, currentVersion: 3}"},
        {"a string as the older version", "{version: '3'}", Outcome::kUnreadable,
         "wrong type for 'version' field, expected number, found version: \"3\"", nullptr},
        {"an object as excluding", "{version: 3, excluding: {a: 1}}", Outcome::kUnreadable,
         "wrong type for 'excluding' field, expected array, found excluding: { a: 1 }", nullptr},
    });
}

TEST(VersionTypeTest, AClearedRecordHoldsMinusOneAndIsInvalid) {
    VersionType version;
    // Gives clear something to undo; on a fresh record the checks below would pass even if clear
    // did nothing.
    version.setCurrentVersion(5);
    version.clear();
    // clear assigns a new record, so the members' own initial values return, not the 0 of a plain
    // int.
    EXPECT_EQ(version.getMinCompatibleVersion(), -1);
    EXPECT_EQ(version.getCurrentVersion(), -1);
    std::string errMsg;
    EXPECT_FALSE(version.isValid(&errMsg));
    // Both versions are unset; the message names the minimum because isValid lists it first.
    EXPECT_EQ(errMsg, "missing minCompatibleVersion field");
}

TEST(VersionTypeTest, AnUpgradeIdIsWrittenWithAnEmptyStateWhenNoneWasSet) {
    VersionType version;
    version.setUpgradeId(OID("0123456789abcdef01234567"));
    // No version was set, so none is written and only the fixed _id joins the upgrade fields.
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{_id: 1, upgradeId: ObjectId('0123456789abcdef01234567'), upgradeState: {}}"), version.toBSON()));
}

}  // namespace
}  // namespace telvo
