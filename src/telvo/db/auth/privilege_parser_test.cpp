/*
 * Tests the conversion between privilege documents and privileges in both directions with tables
 * of input and expected text. The first direction goes from JSON through parsing, validation and
 * conversion, and the expected text begins with the stage that failed, so a case also fixes where
 * bad input is caught. The second starts from privileges built in code and expects either the
 * document or the refusal message.
 */
#include "telvo/db/auth/privilege_parser.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"

namespace telvo {
namespace privilege_parser_test {

// Parses, validates and converts a privilege document; "OK <pattern>
// <actions>" or the first failure's message.
std::string convert(const std::string& json) {
    ParsedPrivilege parsed;
    std::string message;
    if (!parsed.parseBSON(fromjson(json), &message))
        return "parse: " + message;
    // toPrivilege validates too, but calling isValid first gives those failures the "invalid:"
    // prefix. That leaves "convert:" for what only the conversion can find, such as an unknown
    // action name.
    if (!parsed.isValid(&message))
        return "invalid: " + message;
    // Privilege has no default constructor, so a placeholder with an empty pattern and no actions
    // is passed in to be overwritten.
    Privilege privilege{ResourcePattern(), ActionSet()};
    if (!ParsedPrivilege::toPrivilege(parsed, &privilege, &message))
        return "convert: " + message;
    return "OK " + privilege.getResourcePattern().toString() + " " + privilege.getActions().toString();
}

TEST(PrivilegeParserTest, DocumentsConvertToPrivileges) {
    struct Case {
        const char* json;
        const char* result;
    };
    // Some neighbouring rows differ only in the stage that refuses them: anyResource: 1 has the
    // wrong type and fails in parsing, while anyResource: false parses and fails validation. The
    // resource [true] also parses, but sets no field and so fails the count of resource kinds. In
    // the row with ['insert', 'find'] the actions come back as "find,insert", because the set
    // prints them in its own order and not the document's.
    const Case cases[] = {
        {"{resource: {db: 'test', collection: ''}, actions: ['find']}", "OK <database test> find"},
        {"{resource: {db: '', collection: 'system.js'}, actions: ['find']}",
         "OK <collection system.js in any database> find"},
        {"{resource: {db: '', collection: ''}, actions: ['insert', 'find']}", "OK <all normal resources> find,insert"},
        {"{resource: {db: 'test', collection: 'c.d'}, actions: ['find']}", "OK <test.c.d> find"},
        {"{resource: {cluster: true}, actions: ['shutdown']}", "OK <system resource> shutdown"},
        {"{resource: {anyResource: true}, actions: ['anyAction']}", "OK <all resources> anyAction"},
        {"{extra: 1, resource: {db: 'a', collection: 'b', other: 2}, actions: ['find'], more: 3}", "OK <a.b> find"},
        {"{resource: [true], actions: ['find']}",
         "invalid: resource must have exactly db and collection set, or have only cluster set  or have only "
         "anyResource set"},
        {"{resource: {db: 'test'}, actions: ['find']}",
         "invalid: resource must set both db and collection or neither, but not exactly one."},
        {"{resource: {cluster: true, anyResource: true}, actions: ['find']}",
         "invalid: resource must have exactly db and collection set, or have only cluster set  or have only "
         "anyResource set"},
        {"{resource: {}, actions: ['find']}",
         "invalid: resource must have exactly db and collection set, or have only cluster set  or have only "
         "anyResource set"},
        {"{resource: {cluster: false}, actions: ['find']}", "invalid: cluster must be true when specified"},
        {"{resource: {anyResource: false}, actions: ['find']}", "invalid: anyResource must be true when specified"},
        {"{resource: {anyResource: 1}, actions: ['find']}",
         "parse: wrong type for 'anyResource' field, expected boolean, found anyResource: 1"},
        {"{resource: {db: 'a b', collection: ''}, actions: ['find']}", "invalid: a b is not a valid database name"},
        {"{resource: {db: 'a', collection: 'x$y'}, actions: ['find']}", "invalid: x$y is not a valid collection name"},
        {"{resource: {db: 'local', collection: 'oplog.$main'}, actions: ['find']}", "OK <local.oplog.$main> find"},
        {"{resource: {db: 'a', collection: 'oplog.$main'}, actions: ['find']}",
         "invalid: oplog.$main is not a valid collection name"},
        {"{resource: {db: '', collection: 'oplog.$main'}, actions: ['find']}",
         "invalid: oplog.$main is not a valid collection name"},
        {"{resource: {db: 'a', collection: '.c'}, actions: ['find']}", "invalid: .c is not a valid collection name"},
        {"{resource: {db: '', collection: '.c'}, actions: ['find']}", "invalid: .c is not a valid collection name"},
        {"{resource: {cluster: true}, actions: []}", "invalid: missing actions field"},
        {"{actions: ['find']}", "invalid: missing resource field"},
        {"{resource: {cluster: true}, actions: 'find'}",
         "parse: wrong type for 'actions' field, expected vector array, found actions: \"find\""},
        {"{resource: {cluster: true}, actions: ['find', 1]}",
         "parse: error parsing element 1 of field actions :: caused by :: wrong type for '1' field, expected "
         "string, found 1: 1"},
        {"{resource: 5, actions: ['find']}",
         "parse: wrong type for 'resource' field, expected Object/Array, found resource: 5"},
        {"{resource: {cluster: true}, actions: ['nosuch']}",
         "convert: Unrecognized action privilege string: nosuch"},
    };
    // The document is printed on a mismatch, as it is the only thing that identifies the row.
    for (const Case& c : cases)
        EXPECT_EQ(convert(c.json), c.result) << c.json;
}

TEST(PrivilegeParserTest, PrivilegesConvertToDocuments) {
    ActionSet all;
    // The full set is expected back as the single name "anyAction", not as a list of every action.
    all.addAllActions();
    ActionSet findInsert;
    // insert is added before find on purpose of order: the documents below list find first, which
    // shows that the output does not follow insertion order.
    findInsert.addAction(ActionType::insert);
    findInsert.addAction(ActionType::find);
    struct Case {
        Privilege privilege;
        const char* result;
    };
    // "a.b.c" is split at its first dot, giving db "a" and collection "b.c". The last two rows are
    // the refusals: a pattern without a document form, and a valid pattern with no actions.
    const Case cases[] = {
        {Privilege(ResourcePattern::forClusterResource(), all),
         "{ resource: { cluster: true }, actions: [ \"anyAction\" ] }"},
        {Privilege(ResourcePattern::forDatabaseName("test"), findInsert),
         "{ resource: { db: \"test\", collection: \"\" }, actions: [ \"find\", \"insert\" ] }"},
        {Privilege(ResourcePattern::forCollectionName("c"), findInsert),
         "{ resource: { db: \"\", collection: \"c\" }, actions: [ \"find\", \"insert\" ] }"},
        {Privilege(ResourcePattern::forExactNamespace(NamespaceString("a.b.c")), findInsert),
         "{ resource: { db: \"a\", collection: \"b.c\" }, actions: [ \"find\", \"insert\" ] }"},
        {Privilege(ResourcePattern::forAnyNormalResource(), findInsert),
         "{ resource: { db: \"\", collection: \"\" }, actions: [ \"find\", \"insert\" ] }"},
        {Privilege(ResourcePattern::forAnyResource(), findInsert),
         "{ resource: { anyResource: true }, actions: [ \"find\", \"insert\" ] }"},
        {Privilege(ResourcePattern(), findInsert), "<no resources> is not a valid user-grantable resource pattern"},
        {Privilege(ResourcePattern::forClusterResource(), ActionSet()), "missing actions field"},
    };
    for (const Case& c : cases) {
        ParsedPrivilege parsed;
        std::string message;
        // Runs before the comparison because it fills both parsed and message. The row's one
        // result column is then matched against the document on success and against the message on
        // failure.
        const bool ok = ParsedPrivilege::fromPrivilege(c.privilege, &parsed, &message);
        EXPECT_EQ(ok ? parsed.toBSON().toString() : message, c.result);
    }
}

}  // namespace privilege_parser_test
}  // namespace telvo
