/*
 * Checks the catalog's authorization object from the outside, by the text of the statuses it
 * returns. One table of checks pairs each call with two expected texts, one for when enforcement
 * is waived and one for when it is in force. The fixture gives the thread a client, and each test
 * of the fixture then installs an authorization manager, sets the client's internal rights if it
 * needs them, and runs the whole table. The remaining tests look at the registered object, the
 * manager's on/off switch and the user document check by themselves.
 */
#include "telvo/db/auth/catalog_authorization_telvod.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"

namespace telvo {
namespace {

TEST(CatalogAuthorizationTelvodTest, IsTheCatalogsAuthorization) {
    EXPECT_NE(dynamic_cast<CatalogAuthorizationTelvod*>(&catalogAuthorization()), nullptr);
}

// With a null argument "ns" is still present but holds the number 5, so the insert check meets a
// field of the wrong type rather than an absent one.
BSONObj indexSpec(const char* indexedNs) {
    BSONObjBuilder b;
    if (indexedNs)
        b.append("ns", indexedNs);
    else
        b.append("ns", 5);
    b.append("name", "a_1");
    return b.obj();
}

// Runs one check of the dispatcher through the catalog's authorization and
// gives its status as text.
using Check = std::function<Status(CatalogAuthorization&)>;

// The texts are bare pointers that the struct does not own, so whatever they point at must outlive
// the table.
struct CheckCase {
    const char* name;
    Check check;
    const char* whenWaived;    // authorization off, or internal rights
    const char* whenEnforced;  // authorization on, no internal rights
};

const NamespaceString kColl("test.c");
const BSONObj kEmpty;

// Kept at namespace scope because the table stores its c_str(); a string local to checkCases()
// would be gone by the time the cases are compared.
const std::string kNoStringNs =
    "Unauthorized Cannot authorize inserting into system.indexes documents without a "
    "string-typed \"ns\" field.";

std::vector<CheckCase> checkCases() {
    return {
        {"query", [](CatalogAuthorization& a) { return a.checkAuthForQuery(kColl, kEmpty); }, "OK",
         "Unauthorized not authorized for query on test.c"},
        {"query on a command namespace",
         [](CatalogAuthorization& a) {
             return a.checkAuthForQuery(NamespaceString("test.$cmd"), kEmpty);
         },
         "InternalError Checking query auth on command namespace test.$cmd",
         "InternalError Checking query auth on command namespace test.$cmd"},
        {"getmore", [](CatalogAuthorization& a) { return a.checkAuthForGetMore(kColl, 7); }, "OK",
         "Unauthorized not authorized for getmore on test.c"},
        {"insert", [](CatalogAuthorization& a) { return a.checkAuthForInsert(kColl, kEmpty); }, "OK",
         "Unauthorized not authorized for insert on test.c"},
        {"index insert",
         [](CatalogAuthorization& a) {
             return a.checkAuthForInsert(NamespaceString("test.system.indexes"), indexSpec("other.d"));
         },
         "OK", "Unauthorized not authorized to create index on other.d"},
        {"index insert without a string ns",
         [](CatalogAuthorization& a) {
             return a.checkAuthForInsert(NamespaceString("test.system.indexes"), indexSpec(nullptr));
         },
         kNoStringNs.c_str(), kNoStringNs.c_str()},
        {"update",
         [](CatalogAuthorization& a) { return a.checkAuthForUpdate(kColl, kEmpty, kEmpty, false, false); },
         "OK", "Unauthorized not authorized for update on test.c"},
        {"upsert",
         [](CatalogAuthorization& a) { return a.checkAuthForUpdate(kColl, kEmpty, kEmpty, true, false); },
         "OK", "Unauthorized not authorized for upsert on test.c"},
        {"delete", [](CatalogAuthorization& a) { return a.checkAuthForDelete(kColl, kEmpty); }, "OK",
         "Unauthorized not authorized to remove from test.c"},
    };
}

class CatalogAuthorizationTelvodChecks : public ::testing::Test {
protected:
    // The checks work on the current client, so the thread needs one before cc() is used. A client
    // that is already there is reused.
    void SetUp() override {
        if (!currentClient()) {
            Client::initThread("catalogauthorization");
            _madeClient = true;
        }
        // A reused client may still carry internal rights, which would make the enforced cases
        // come out as "OK".
        cc().setGod(false);
    }
    void TearDown() override {
        // Has to come before the detach, because cc() needs the client. It also keeps the rights
        // granted in one test from reaching the next one on a shared client.
        cc().setGod(false);
        if (_madeClient)
            Client::detachThread(std::string());
    }

    // True only when SetUp made the client, so that TearDown leaves a client it did not create
    // attached to the thread.
    bool _madeClient = false;

    // Every check of the table, and the cluster and namespace actions, as
    // the current client sees them.
    void expectChecks(bool waived) {
        CatalogAuthorizationTelvod authorization;
        authorization.startRequest();
        for (const CheckCase& c : checkCases()) {
            // For the "delete" case this expects "OK" when waived and "Unauthorized not authorized
            // to remove from test.c" otherwise. The case name is printed on a mismatch, since the
            // loop would not show which row failed.
            EXPECT_EQ(c.check(authorization).toString(), waived ? c.whenWaived : c.whenEnforced)
                << c.name;
        }
        EXPECT_EQ(authorization.isAuthorizedForActionsOnCluster("inprog"), waived);
        EXPECT_EQ(authorization.isAuthorizedForActionsOnNamespace("test.c", "killCursors"), waived);
        // No test here authenticates a user, and waiving the checks must not make one appear, so
        // the list is empty in both modes.
        EXPECT_TRUE(authorization.authenticatedUsers().empty());
    }
};

TEST_F(CatalogAuthorizationTelvodChecks, AuthorizationOffGrantsAllButTheAlwaysRefusedCases) {
    // The manager must be a named local: an unnamed temporary would be destroyed at the end of its
    // statement, before the checks run.
    unittest::ScopedGlobalAuthorizationManager manager(false);
    expectChecks(true);
}

TEST_F(CatalogAuthorizationTelvodChecks, AuthorizationOnRefusesEachOperation) {
    unittest::ScopedGlobalAuthorizationManager manager(true);
    expectChecks(false);
}

TEST_F(CatalogAuthorizationTelvodChecks, InternalRightsWaiveTheChecksWithAuthorizationOn) {
    unittest::ScopedGlobalAuthorizationManager manager(true);
    // Authorization stays on here, so an "OK" can come only from the client's rights and not from
    // the manager.
    cc().setGod(true);
    expectChecks(true);
}

TEST(AuthorizationManagerTest, AuthorizationIsOffUntilEnabled) {
    AuthorizationManager manager;
    EXPECT_FALSE(manager.isAuthEnabled());
    manager.setAuthEnabled(true);
    EXPECT_TRUE(manager.isAuthEnabled());
    manager.setAuthEnabled(false);
    EXPECT_FALSE(manager.isAuthEnabled());
}

TEST(CatalogAuthorizationTelvodTest, UserDocumentsAreCheckedByTheUserDocumentRules) {
    CatalogAuthorizationTelvod authorization;
    BSONObjBuilder b;
    b.append("user", "x");
    const BSONObj doc = b.obj();
    // Compared with the parser's own answer instead of a fixed text, so a change in the document
    // rules does not break this test; only a different answer from the catalog's side does.
    EXPECT_EQ(authorization.checkValidUserDocument(doc).toString(),
              V2UserDocumentParser::checkValidUserDocument(doc).toString());
}

}  // namespace
}  // namespace telvo
