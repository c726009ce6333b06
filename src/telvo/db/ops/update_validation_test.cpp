/*
 * Runs tables of JSON documents through the update checks and compares the returned status code
 * and, for failures, the exact reason text. Rows for validateUpdatedDocument go through
 * expectValidation, which builds field references and a mutable document anew for each row, so no
 * row sees another's state. The storage rows instead use documents whose '%' names withDollarNames
 * has rewritten. The very deep documents are checked in a child process.
 */
#include "telvo/db/ops/update_validation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

// The JSON reader takes "$ref" and "$id" for a database reference of its
// own; the rows spell such names with '%' and this turns a leading '%' into
// '$' at every level.
BSONObj withDollarNames(const BSONObj& obj) {
    BSONObjBuilder builder;
    for (BSONObjIterator it(obj); it.hasMore();) {
        const BSONElement e = it.next();
        std::string name = e.fieldName();
        if (!name.empty() && name[0] == '%')
            name[0] = '$';
        // Containers are rebuilt because a '%' name can sit inside them, as in {r: {'%id': {'%x':
        // 1}}}. This recursion follows the nesting and suits shallow rows; the deep documents
        // below are built without it.
        if (e.type() == Object)
            builder.append(name, withDollarNames(e.embeddedObject()));
        else if (e.type() == Array)
            builder.appendArray(name, withDollarNames(e.embeddedObject()));
        else
            builder.appendAs(e, name);
    }
    return builder.obj();
}

// Owns the field references a validation run points at.
class FieldRefs {
public:
    explicit FieldRefs(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            // Each reference is its own heap object, so the raw pointers stay good when _owned
            // grows and moves its unique_ptrs.
            _owned.push_back(std::make_unique<FieldRef>(path));
            _pointers.push_back(_owned.back().get());
        }
    }
    const std::vector<FieldRef*>& pointers() const {
        return _pointers;
    }
    // Built from the raw pointers, so this object has to stay alive while the set is in use.
    FieldRefSet set() const {
        FieldRefSet fields;
        fields.insertAllUnchecked(_pointers);
        return fields;
    }

private:
    std::vector<std::unique_ptr<FieldRef>> _owned;
    std::vector<FieldRef*> _pointers;
};

// An empty updated list stands for a replacement. An empty immutable list still reaches the
// validator as a pointer to an empty vector, not as null.
struct ValidateCase {
    const char* title;
    const char* original;
    std::vector<std::string> updated;
    const char* changed;
    std::vector<std::string> immutable;
    ErrorCode::Error code;
    const char* reason;  // ignored when the code is OK
};

void expectValidation(const ValidateCase& c, const ModifierInterface::Options& opts) {
    SCOPED_TRACE(c.title);
    const FieldRefs updated(c.updated);
    const FieldRefs immutable(c.immutable);
    MutableDocument doc(fromjson(c.changed));
    const Status status =
        validateUpdatedDocument(fromjson(c.original), updated.set(), doc, &immutable.pointers(), opts);
    EXPECT_EQ(status.code(), c.code) << status.reason();
    // The reason is compared whole, so a change of wording in the validator has to be matched in
    // the tables.
    if (c.code != ErrorCode::OK) {
        EXPECT_EQ(status.reason(), c.reason);
    }
}

// Writing 'a' can break the immutable 'a.b' beneath it, while a write to 'a.c' that leaves 'a.b'
// at 1 passes. Setting _id from 1 to 1.0 passes too, since the numbers compare equal across types.
TEST(ValidateUpdatedDocument, ChecksChangedFieldsAndImmutableFields) {
    // An array _id gives two codes: NotSingleValueField when '_id' is a written path, but
    // InvalidIdField in a replacement, where the storage check of the whole document comes first.
    // A missing shard key gives NoSuchKey when the original is empty and ImmutableField when the
    // original had the value.
    const ValidateCase cases[] = {
        {"a dollar-prefixed name below a set path", "{_id: 1}", {"a.$b"}, "{_id: 1, a: {$b: 1}}", {},
         ErrorCode::DollarPrefixedFieldName, "$b is not valid for storage."},
        {"a dotted name inside a set object", "{_id: 1}", {"a"}, "{_id: 1, a: {'x.y': 1}}", {},
         ErrorCode::DottedFieldName, "x.y is not valid for storage."},
        {"an untouched field is not checked", "{_id: 1}", {"b"}, "{_id: 1, a: {$x: 1}, b: 1}", {}, ErrorCode::OK,
         ""},
        {"an altered _id", "{_id: 1}", {"_id"}, "{_id: 2}", {}, ErrorCode::ImmutableField,
         "After applying the update to the document {_id: 1 , ...}, the (immutable) field '_id' was found to have "
         "been altered to _id: 2"},
        {"an _id turned into an array", "{_id: 1}", {"_id"}, "{_id: [1]}", {}, ErrorCode::NotSingleValueField,
         "After applying the update to the document {_id: 1 , ...}, the (immutable) field '_id' was found to be an "
         "array or array descendant."},
        {"an _id set to its own value", "{_id: 1}", {"_id"}, "{_id: 1.0}", {}, ErrorCode::OK, ""},
        {"a shard key part under an unset path was removed", "{_id: 1, a: {b: 1}}", {"a"}, "{_id: 1}", {"a.b"},
         ErrorCode::ImmutableField,
         "After applying the update to the document with _id: 1, the 'a.b' (required and immutable) field was found "
         "to have been removed --{ _id: 1, a: { b: 1 } }"},
        {"a shard key part below a set array", "{_id: 1, a: {b: 1}}", {"a"}, "{_id: 1, a: [{b: 1}]}", {"a"},
         ErrorCode::NotSingleValueField,
         "After applying the update to the document {_id: 1 , ...}, the (immutable) field 'a' was found to be an "
         "array or array descendant."},
        {"a shard key set inside its old value", "{_id: 1, a: {b: 1}}", {"a.c"}, "{_id: 1, a: {b: 1, c: 2}}",
         {"a.b"}, ErrorCode::OK, ""},
        {"a replacement keeps every field checked", "{_id: 1}", {}, "{_id: 1, a: {$x: 1}}", {},
         ErrorCode::DollarPrefixedFieldName, "$x is not valid for storage."},
        {"a replacement with an array _id", "{_id: 1}", {}, "{_id: [1]}", {}, ErrorCode::InvalidIdField,
         "The '_id' value cannot be of type Array"},
        {"a replacement that changes the shard key", "{_id: 1, s: 1}", {}, "{_id: 1, s: 2}", {"s"},
         ErrorCode::ImmutableField,
         "After applying the update to the document {_id: 1 , ...}, the (immutable) field 's' was found to have "
         "been altered to s: 2"},
        {"an upsert without query fields misses the shard key", "{}", {}, "{_id: 5, c: 1}", {"s"},
         ErrorCode::NoSuchKey,
         "After applying the update, the new document was missing the 's' (required and immutable) field."},
        {"a missing _id is not reported", "{}", {}, "{c: 1}", {"_id"}, ErrorCode::OK, ""},
    };
    for (const ValidateCase& c : cases)
        expectValidation(c, ModifierInterface::Options());
}

// With storage checks off, {$b: 1} is accepted, but the immutable field check still runs: the
// array _id of a replacement is now caught there, as NotSingleValueField instead of
// InvalidIdField.
TEST(ValidateUpdatedDocument, StorageChecksOnlyWhenEnforced) {
    ModifierInterface::Options fromReplication;
    fromReplication.fromReplication = true;
    fromReplication.enforceOkForStorage = false;
    const ValidateCase cases[] = {
        {"a dollar-prefixed name", "{_id: 1}", {"a"}, "{_id: 1, a: {$b: 1}}", {}, ErrorCode::OK, ""},
        {"an array _id in a replacement", "{_id: 1}", {}, "{_id: [1]}", {"_id"}, ErrorCode::NotSingleValueField,
         "After applying the update to the document {_id: 1 , ...}, the (immutable) field '_id' was found to be an "
         "array or array descendant."},
    };
    for (const ValidateCase& c : cases)
        expectValidation(c, fromReplication);
}

// expectValidation passes a vector even when it is empty, so the null pointer needs its own call.
TEST(ValidateUpdatedDocument, NoImmutableFieldsMayBeNull) {
    const FieldRefs updated({"a"});
    MutableDocument doc(fromjson("{_id: 1, a: 2}"));
    EXPECT_TRUE(validateUpdatedDocument(fromjson("{_id: 1}"), updated.set(), doc, nullptr, ModifierInterface::Options())
                    .isOK());
}

// A database reference is judged by field order: $ref, then $id, then an optional $db, with $ref
// and $db strings. The value of $id may itself be a whole reference. For a top-level _id an object
// is accepted, while undefined and a regular expression are refused.
TEST(StorageValidDocument, DatabaseReferencesAndIdTypes) {
    struct Case {
        const char* doc;
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        {"{_id: 1, r: {'%ref': 'c', '%id': 1, '%db': 'd'}}", ErrorCode::OK, ""},
        {"{_id: 1, r: {'%ref': 'c', '%id': 1}}", ErrorCode::OK, ""},
        {"{_id: 1, r: {'%id': 1, '%ref': 'c'}}", ErrorCode::InvalidDBRef,
         "Found $id field without a $ref before it, which is invalid."},
        {"{_id: 1, r: {'%ref': 5, '%id': 1}}", ErrorCode::InvalidDBRef,
         "The DBRef $ref field must be a String, not a NumberInt32"},
        {"{_id: 1, r: {'%ref': 'c', x: 1}}", ErrorCode::InvalidDBRef,
         "The DBRef $ref field must be following by a $id field"},
        {"{_id: 1, r: {'%ref': 'c', '%id': 1, '%db': 5}}", ErrorCode::InvalidDBRef,
         "The DBRef $db field must be a String, not a NumberInt32"},
        {"{_id: 1, r: {x: 1, '%db': 'd'}}", ErrorCode::InvalidDBRef,
         "Found $db field without a $id before it, which is invalid."},
        {"{_id: 1, r: {'%ref': 'c', '%id': {'%x': 1}}}", ErrorCode::DollarPrefixedFieldName,
         "$x is not valid for storage."},
        // A "$id" has its value checked before its neighbours.
        {"{_id: 1, r: {'%id': {'%x': 1}, '%ref': 'c'}}", ErrorCode::DollarPrefixedFieldName,
         "$x is not valid for storage."},
        {"{_id: 1, r: {'%ref': 'c', '%id': {'%ref': 'd', '%id': 2, '%db': 'e'}, '%db': 'f'}}", ErrorCode::OK, ""},
        {"{_id: 1, r: [{'a.b': 1}]}", ErrorCode::DottedFieldName, "a.b is not valid for storage."},
        {"{_id: {$x: 1}}", ErrorCode::DollarPrefixedFieldName, "$x is not valid for storage."},
        {"{_id: undefined}", ErrorCode::InvalidIdField, "The '_id' value cannot be of type Undefined"},
        {"{_id: /a/}", ErrorCode::InvalidIdField, "The '_id' value cannot be of type RegEx"},
        {"{_id: {a: 1}, x: 1}", ErrorCode::OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        // Names are rewritten before the document is built, so the checks and their messages see
        // '$id' and not '%id'.
        MutableDocument doc(withDollarNames(fromjson(c.doc)));
        const Status status = storageValidDocument(doc);
        EXPECT_EQ(status.code(), c.code) << status.reason();
        if (c.code != ErrorCode::OK) {
            EXPECT_EQ(status.reason(), c.reason);
        }
    }
}

// A walk over the whole reference meets $id before $db. Starting at $db shows that its own check
// goes back to the $id on its left and reports what is wrong inside it.
TEST(StorageValid, ADatabaseNameCheckedAloneChecksItsIdFirst) {
    MutableDocument doc(withDollarNames(fromjson("{r: {'%ref': 'c', '%id': {'%x': 1}, '%db': 'd'}}")));
    // From the root to r, then to its first child $ref; two steps right pass $id and land on $db.
    // The assertion below catches a miscount if the row changes.
    const Element dbName = doc.root().leftChild().leftChild().rightSibling(2);
    ASSERT_EQ(dbName.getFieldName(), "$db");
    const Status status = storageValid(dbName);
    EXPECT_EQ(status.code(), ErrorCode::DollarPrefixedFieldName);
    EXPECT_EQ(status.reason(), "$x is not valid for storage.");
}

// Documents nest as deep as their size allows: the checks reach the bottom
// without exhausting the call stack (a failure shows as a crashed child), and
// a chain of database references, each "$id" holding the next, costs no more
// than one walk.
TEST(StorageValidDocument, DeeplyNestedDocumentsAreCheckedWhole) {
    unittest::expectInChild([] {
        // A check that made one nested call per level would need 100000 stack frames here.
        const int depth = 100000;
        // The documents are raw BSON with embedded zero bytes, hence std::string and not const
        // char*. In the reference chain, walking each $id again at every level would add up to at
        // least 5 billion level visits (100000 * 100001 / 2).
        struct Case {
            const char* title;
            std::string doc;
            ErrorCode::Error code;
        } cases[] = {
            {"objects, a '$' name at the bottom",
             bson_test::nestedDocument(depth, '\x03', "a", bson_test::elementBytes(DOC("$x" << 1))),
             ErrorCode::DollarPrefixedFieldName},
            {"arrays, a storable bottom",
             bson_test::nestedDocument(depth, '\x04', "0", bson_test::elementBytes(DOC("b" << 1))), ErrorCode::OK},
            {"references, each '$id' the next",
             bson_test::nestedDocument(depth, '\x03', "$id", "", bson_test::elementBytes(DOC("$ref" << "c"))),
             ErrorCode::OK},
        };
        for (const Case& c : cases) {
            BSONObjBuilder holder;
            holder.append("_id", 1);
            // BSONObj gets a bare pointer and finds the length in the bytes themselves, so c.doc
            // has to stay alive while they are read.
            holder.append("r", BSONObj(c.doc.data()));
            MutableDocument doc(holder.obj());
            EXPECT_EQ(storageValidDocument(doc).code(), c.code) << c.title;
        }
    });
}

// A default-constructed Element belongs to no document, so this case has to end in a Status and
// not in a read of its name or value.
TEST(StorageValid, AnInvalidElementCannotBeStored) {
    const Status status = storageValid(Element());
    EXPECT_EQ(status.code(), ErrorCode::BadValue);
    EXPECT_EQ(status.reason(), "Invalid elements cannot be stored.");
}

// The other fields keep their relative order: {a: 1, _id: 2, b: 3} becomes {_id: 2, a: 1, b: 3}.
// The first row has nothing to move.
TEST(EnsureIdFirst, PutsTheIdFirst) {
    struct Case {
        const char* doc;
        const char* expected;
    } cases[] = {{"{_id: 1, a: 1}", "{_id: 1, a: 1}"},
                 {"{a: 1, _id: 2, b: 3}", "{_id: 2, a: 1, b: 3}"},
                 {"{a: 1, b: 2, _id: {x: 1}}", "{_id: {x: 1}, a: 1, b: 2}"}};
    for (const Case& c : cases) {
        MutableDocument doc(fromjson(c.doc));
        // A failed assertion leaves the whole test, not just this row, so the document is not
        // compared after a failed edit.
        ASSERT_TRUE(ensureIdFirst(doc).isOK()) << c.doc;
        EXPECT_EQ(doc.getObject().toString(), fromjson(c.expected).toString()) << c.doc;
    }
}

TEST(EnsureIdFirst, CreatesAnObjectIdWhenThereIsNone) {
    MutableDocument doc(fromjson("{a: 1}"));
    ASSERT_TRUE(ensureIdFirst(doc).isOK());
    // Kept in a local because the elements read below point into its bytes.
    const BSONObj result = doc.getObject();
    EXPECT_STREQ(result.firstElement().fieldName(), "_id");
    // The generated value is new on each run, so the type is what can be checked.
    EXPECT_EQ(result.firstElement().type(), ObjectId);
    EXPECT_EQ(result.getField("a").numberInt(), 1);
    EXPECT_EQ(result.nFields(), 2);
}

}  // namespace
}  // namespace telvo
