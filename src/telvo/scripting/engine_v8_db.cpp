// The database access classes of a connected scope (see engine_v8_db.h).
#include "telvo/scripting/engine_v8_db.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/scripting/engine_v8.h"
#include "telvo/scripting/prototype_manipulator_phase.h"

namespace telvo {

namespace {

// The process's prototype manipulators; destroyed at exit.
std::vector<V8TelvoPrototypeManipulator>& prototypeManipulatorList() {
    // Being local to the function, the list is built on first use, so a registration made during
    // static initialization finds it ready whatever the order of the translation units.
    static std::vector<V8TelvoPrototypeManipulator> list;
    return list;
}

// The test-support helpers of the shell (with the harness's test data and
// the helper that creates a superuser); a server-side scope must hold none
// of them.
const char* const kShellTestSupportGlobals[] = {
    "jsTestName", "jsTestFile", "jsTestPath", "jsTestOptions", "setJsTestOption",
    "jsTestLog",  "jsTest",     "_jsTestOptions", "TestData",
};

// Script Errors with a plain message.
OID newObjectId() {
    OID oid;
    oid.init();
    return oid;
}

// Throws std::invalid_argument and not a DBException, so no error code goes with the message. The
// named and indexed property handlers below keep the text of a DBException alone; this exception
// thrown directly inside one of them would come out as the handler's "unknown error" text.
[[noreturn]] void failScript(const std::string& message) {
    throw std::invalid_argument(message);
}

// Puts the number in front of the text: code 18 with the text "auth failed" gives "18 auth
// failed". Used where a DBException is turned into a script error by hand.
std::string codeAndReason(const DBException& e) {
    return std::to_string(e.getCode()) + " " + e.what();
}

}  // namespace

// Registration has to happen before it is closed; a late call stops the process through fassert.
// installConnection asserts the opposite state before it walks the list, so the list no longer
// grows once connection templates are being built from it.
void registerV8TelvoPrototypeManipulator(V8TelvoPrototypeManipulator manipulator) {
    fassert(16467, !prototypeManipulatorRegistrationClosed());
    prototypeManipulatorList().push_back(std::move(manipulator));
}

// The natives of the classes; a friend of V8Scope.
class V8DBAccessNatives {
public:
    using Args = v8::FunctionCallbackInfo<v8::Value>;

    // Dereferences without a check: V8Scope::installDBAccess must have created the state before a
    // native or an install step here runs.
    static V8DBAccess& access(V8Scope* scope) {
        return *scope->_dbAccess;
    }

    // A set that no interceptor of these classes sees: the fields the
    // constructors store and the collections the getter caches.
    static void forceSet(V8Scope* scope, v8::Local<v8::Object> obj, v8::Local<v8::Name> name,
                         v8::Local<v8::Value> value, v8::PropertyAttribute attributes = v8::None) {
        // The flag belongs to the scope, not to the object. While it is set, collectionGetter and
        // collectionSetter return without a result and V8 handles the property in its ordinary
        // way. The earlier value is put back, not plain false, so that a nested forceSet doesn't
        // switch the interceptors on again for the outer one.
        V8DBAccess& state = access(scope);
        const bool wasForcing = state.forcing;
        state.forcing = true;
        // An object a script froze keeps what it had.
        (void)obj->DefineOwnProperty(scope->context(), name, value, attributes).FromMaybe(false);
        state.forcing = wasForcing;
    }
    static void forceSet(V8Scope* scope, v8::Local<v8::Object> obj, const char* name, v8::Local<v8::Value> value) {
        forceSet(scope, obj, scope->literalString(name), value);
    }

    // Gives undefined past the end of the arguments, so optional parameters can be tested with
    // IsObject or IsNumber without a separate length check.
    static v8::Local<v8::Value> argAt(const Args& args, int i) {
        return i < args.Length() ? args[i] : v8::Local<v8::Value>(v8::Undefined(args.GetIsolate()));
    }

    // A call without new constructs an instance with the same arguments.
    static v8::Local<v8::Value> constructInstead(V8Scope* scope, v8::Global<v8::FunctionTemplate>& ft,
                                                 const Args& args) {
        // The limit matches the size of argv below and has to be checked before the copy: 24
        // arguments fill the array exactly, a 25th would be written past its end. The construct
        // call then enters the same native again, this time with IsConstructCall true.
        uassert(16858, "Too many arguments. Max is 24", args.Length() <= 24);
        v8::Local<v8::Value> argv[24];
        for (int i = 0; i < args.Length(); ++i)
            argv[i] = args[i];
        return scope->construct(ft, args.Length(), argv);
    }

    static v8::Local<v8::Value> localTelvoConstructor(V8Scope* scope, const Args& args) {
        // Arguments are refused before the construct-call check, so Telvo(1) without new reports
        // the argument and not the missing new.
        if (args.Length() != 0)
            failScript("local Telvo constructor takes no args");
        uassert(16860, "Telvo function is only usable as a constructor", args.IsConstructCall());
        verify(scope->isInstance(access(scope).TelvoFT, args.This()));
        std::shared_ptr<DBClientBase> connection = createDirectClient();
        // Local and external connections go to separate trackers, so the scope can tell the two
        // kinds apart. The host field is a fixed word here because there is no address to show.
        attachConnection(scope, args.This(), access(scope).localConnections, std::move(connection), "EMBEDDED");
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> externalTelvoConstructor(V8Scope* scope, const Args& args) {
        std::string host = "127.0.0.1";
        // A first argument that isn't a string is ignored, not refused: new Telvo(5) connects to
        // the default host, just as new Telvo() does.
        if (args.Length() > 0 && args[0]->IsString()) {
            host = scope->toUtf8(args[0]);
            // The length is counted in UTF-8 bytes: 249 pass, 250 fail. A name with non-ASCII
            // characters reaches the limit with fewer characters.
            uassert(16666, "string argument too long", host.size() < 250);
        }
        uassert(16859, "Telvo function is only usable as a constructor", args.IsConstructCall());
        verify(scope->isInstance(access(scope).TelvoFT, args.This()));
        std::string errmsg;
        const ConnectionString target = ConnectionString::parse(host, errmsg);
        // Parsing and connecting both report through errmsg, and that text becomes the message of
        // the script error unchanged.
        if (!target.isValid())
            failScript(errmsg);
        std::shared_ptr<DBClientBase> connection = target.connect(errmsg);
        if (!connection)
            failScript(errmsg);
        // Runs before the connection is attached to the object. If the callback throws, the object
        // is left without a native connection and the shared pointer here gives up its hold on the
        // connection as the call unwinds.
        ScriptEngine::runConnectCallback(*connection);
        attachConnection(scope, args.This(), access(scope).externalConnections, std::move(connection), host);
        return v8::Undefined(scope->isolate());
    }

    // Ties a native connection to its script object. The tracker's record holds the shared
    // pointer, and internal field 0 holds the address of that shared pointer, not of the
    // connection. connectionOf casts the field back to exactly this type, so the two have to
    // change together, and the record must keep its address while script can reach the object.
    static void attachConnection(V8Scope* scope, v8::Local<v8::Object> self, WeakObjectTracker<DBClientBase>& tracker,
                                 std::shared_ptr<DBClientBase> connection, const std::string& host) {
        v8::Isolate* isolate = scope->isolate();
        auto* record = tracker.track(isolate, self, std::move(connection));
        self->SetInternalField(0, v8::External::New(isolate, &record->native));
        // These are ordinary properties that a script can read and overwrite; the natives in this
        // class take the connection from the internal field and don't consult them.
        forceSet(scope, self, "slaveOk", v8::False(isolate));
        forceSet(scope, self, "host", scope->v8String(host));
    }

    // The receiver's connection: internal assertions unless the receiver is
    // a connection object; 16667 when it holds none.
    static std::shared_ptr<DBClientBase> connectionOf(V8Scope* scope, const Args& args) {
        v8::Local<v8::Object> self = args.This();
        verify(scope->isInstance(access(scope).TelvoFT, self));
        verify(self->InternalFieldCount() == 1);
        v8::Local<v8::Value> field = self->GetInternalField(0);
        // The field holds no External when the constructor failed before attachConnection. That
        // case ends as a null pointer and gives the 16667 error instead of a cast of an unrelated
        // value.
        auto* connection =
            field->IsExternal() ? static_cast<std::shared_ptr<DBClientBase>*>(field.As<v8::External>()->Value())
                                : nullptr;
        uassert(16667, "Unable to get db client connection", connection && *connection);
        // Returned as a copy of the shared pointer: the caller's own reference keeps the
        // connection alive through the native call, even if a conversion runs script that drops
        // the last use of the object.
        return *connection;
    }

    // The write natives' checks after their argument checks.
    static std::shared_ptr<DBClientBase> writableConnectionOf(V8Scope* scope, const Args& args) {
        verify(scope->isInstance(access(scope).TelvoFT, args.This()));
        v8::Local<v8::Value> readOnly;
        // The flag is an ordinary script property tested for truthiness, so 1 or a non-empty
        // string blocks writes as true does. It is read through the prototype chain, which means a
        // value set on the prototype covers the connections that inherit it.
        if (args.This()->Get(scope->context(), scope->literalString("readOnly")).ToLocal(&readOnly) &&
            readOnly->BooleanValue(scope->isolate()))
            failScript("js db in read only mode");
        return connectionOf(scope, args);
    }

    // The cast is unchecked, so callers have to test IsObject first. Arrays and functions are
    // objects too and pass that test.
    static BSONObj documentOf(V8Scope* scope, v8::Local<v8::Value> value) {
        return scope->jsObjectToBson(value.As<v8::Object>());
    }

    // Follows the script's 32-bit conversion: 2.9 gives 2, while undefined and NaN give 0. A
    // conversion that fails gives 0 as well, so a missing number and a zero look the same to the
    // callers.
    static int intOf(V8Scope* scope, v8::Local<v8::Value> value) {
        return value->Int32Value(scope->context()).FromMaybe(0);
    }

    // Runs a query and hands back a cursor object. Seven arguments are required, in the order
    // namespace, query, fields, limit, skip, batch size, options, which is also the order in which
    // dbQueryConstructor stores the last four.
    static v8::Local<v8::Value> find(V8Scope* scope, const Args& args) {
        if (args.Length() != 7)
            failScript("find needs 7 args");
        if (!args[1]->IsObject())
            failScript("needs to be an object");
        std::shared_ptr<DBClientBase> connection = connectionOf(scope, args);
        const std::string ns = scope->toUtf8(args[0]);
        const BSONObj query = documentOf(scope, args[1]);
        BSONObj fields;
        bool haveFields = false;
        // An absent or empty fields object is passed on as a null pointer, so {} means no field
        // selection. The names are counted on the script object before the conversion, which then
        // runs for a non-empty object alone.
        if (args[2]->IsObject()) {
            v8::Local<v8::Array> names;
            haveFields = args[2].As<v8::Object>()->GetPropertyNames(scope->context()).ToLocal(&names) &&
                         names->Length() > 0;
            if (haveFields)
                fields = documentOf(scope, args[2]);
        }
        // The last two script arguments change places here: query takes args[6] before args[5].
        // For find(ns, q, f, 10, 5, 100, 4) the call becomes query(ns, q, 10, 5, &f, 4, 100).
        // Keeping the script order would silently swap batch size and options, as both are plain
        // ints.
        std::unique_ptr<DBClientCursor> cursor =
            connection->query(ns, Query(query), intOf(scope, args[3]), intOf(scope, args[4]),
                              haveFields ? &fields : nullptr, intOf(scope, args[6]), intOf(scope, args[5]));
        if (!cursor)
            failScript("error doing query: failed");
        return wrapCursor(scope, std::move(connection), std::move(cursor));
    }

    // A new InternalCursor over cursor; the cursor keeps its connection.
    static v8::Local<v8::Value> wrapCursor(V8Scope* scope, std::shared_ptr<DBClientBase> connection,
                                           std::unique_ptr<DBClientCursor> cursor) {
        // An empty wrapper means that constructing it failed in script; the empty handle is passed
        // back, and the unique_ptr still owns the cursor and destroys it.
        v8::Local<v8::Object> wrapper = scope->construct(access(scope).InternalCursorFT, 0, nullptr);
        if (wrapper.IsEmpty())
            return wrapper;
        // Taken before release, because the internal field stores the bare cursor pointer, unlike
        // a connection's field, which stores the address of a shared pointer. cursorOf relies on
        // this.
        DBClientCursor* const raw = cursor.get();
        // The deleter's captured copy of connection is what keeps the connection alive for the
        // cursor. It is dropped after the deleter has run, so the cursor is destroyed while its
        // connection still exists, even when the script has long let go of the Telvo object.
        std::shared_ptr<DBClientCursor> owned(cursor.release(),
                                              [connection](DBClientCursor* done) { delete done; });
        access(scope).cursors.track(scope->isolate(), wrapper, std::move(owned));
        wrapper->SetInternalField(0, v8::External::New(scope->isolate(), raw));
        return wrapper;
    }

    // Inserts one document or an array of documents. The argument checks come first, then the
    // receiver and read-only checks, and conversion to BSON last, so a refused call has converted
    // nothing.
    static v8::Local<v8::Value> insert(V8Scope* scope, const Args& args) {
        if (args.Length() != 3)
            failScript("insert needs 3 args");
        if (!args[1]->IsObject())
            failScript("attempted to insert a non-object");
        std::shared_ptr<DBClientBase> connection = writableConnectionOf(scope, args);
        v8::Local<v8::Context> ctx = scope->context();
        const std::string ns = scope->toUtf8(args[0]);
        const int flags = intOf(scope, args[2]);
        v8::Local<v8::String> idName = scope->literalString("_id");
        if (args[1]->IsArray()) {
            v8::Local<v8::Array> array = args[1].As<v8::Array>();
            if (array->Length() == 0)
                failScript("attempted to insert an empty array");
            // The whole array is converted before anything is sent. With [{a: 1}, 5] the second
            // element raises the error and the first isn't inserted either.
            std::vector<BSONObj> documents;
            for (uint32_t i = 0; i < array->Length(); ++i) {
                v8::Local<v8::Value> element;
                // Reading an element can run a script getter. If that throws, the empty handle is
                // returned and the pending script exception carries the error.
                if (!array->Get(ctx, i).ToLocal(&element))
                    return v8::Local<v8::Value>();
                if (!element->IsObject())
                    failScript("attempted to insert an array of non-object types");
                // The caller's elements stay as they are: a missing _id is
                // given to the document only.
                const BSONObj document = documentOf(scope, element);
                if (element.As<v8::Object>()->Has(ctx, idName).FromMaybe(false)) {
                    documents.push_back(document);
                } else {
                    // The new _id is appended ahead of the other fields, so {a: 1} is sent as
                    // {_id: ..., a: 1}.
                    BSONObjBuilder withId;
                    withId.append("_id", newObjectId());
                    withId.appendElements(document);
                    documents.push_back(withId.obj());
                }
            }
            connection->insert(ns, documents, flags);
        } else {
            // Unlike the array case, a single document has the missing _id set on the caller's own
            // object, so the script can read the id after the insert. It has to be set before
            // documentOf, or the document sent would lack it.
            v8::Local<v8::Object> document = args[1].As<v8::Object>();
            if (!document->Has(ctx, idName).FromMaybe(false))
                document->Set(ctx, idName, scope->makeObjectId(newObjectId())).Check();
            connection->insert(ns, documentOf(scope, document), 0);
        }
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> remove(V8Scope* scope, const Args& args) {
        if (args.Length() != 2 && args.Length() != 3)
            failScript("remove needs 2 or 3 args");
        if (!args[1]->IsObject())
            failScript("attempted to remove a non-object");
        std::shared_ptr<DBClientBase> connection = writableConnectionOf(scope, args);
        const std::string ns = scope->toUtf8(args[0]);
        const BSONObj query = documentOf(scope, args[1]);
        // The third argument counts by truthiness and defaults to false, so remove(ns, q, 1) asks
        // for a single removal.
        const bool justOne = args.Length() == 3 && args[2]->BooleanValue(scope->isolate());
        connection->remove(ns, Query(query), justOne);
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> update(V8Scope* scope, const Args& args) {
        if (args.Length() < 3)
            failScript("update needs at least 3 args");
        if (!args[1]->IsObject())
            failScript("1st param to update has to be an object");
        if (!args[2]->IsObject())
            failScript("2nd param to update has to be an object");
        std::shared_ptr<DBClientBase> connection = writableConnectionOf(scope, args);
        const std::string ns = scope->toUtf8(args[0]);
        const BSONObj query = documentOf(scope, args[1]);
        const BSONObj updateDocument = documentOf(scope, args[2]);
        // Stricter than the flag of remove: upsert and multi take effect for the boolean true
        // alone. update(ns, q, u, 1) runs without upsert, and a missing or undefined flag is
        // false.
        const bool upsert = args.Length() > 3 && args[3]->IsBoolean() && args[3]->IsTrue();
        const bool multi = args.Length() > 4 && args[4]->IsBoolean() && args[4]->IsTrue();
        connection->update(ns, Query(query), updateDocument, upsert, multi);
        return v8::Undefined(scope->isolate());
    }

    // Accepts either one object, passed on as it is, or three strings for database, user and
    // password, which are put into the same kind of parameter object under a fixed mechanism.
    // Failure is reported by an exception, so the result is true whenever the call returns.
    static v8::Local<v8::Value> auth(V8Scope* scope, const Args& args) {
        std::shared_ptr<DBClientBase> connection = connectionOf(scope, args);
        BSONObj params;
        if (args.Length() == 1 && args[0]->IsObject()) {
            params = documentOf(scope, args[0]);
        } else if (args.Length() == 3) {
            BSONObjBuilder b;
            b.append("mechanism", "TELVODB-CR");
            b.append("db", scope->toUtf8(args[0]));
            b.append("user", scope->toUtf8(args[1]));
            b.append("pwd", scope->toUtf8(args[2]));
            params = b.obj();
        } else {
            failScript("telvoAuth takes 1 object or 3 string arguments");
        }
        // Turns the driver's exception into a script error that shows the code in front of the
        // text.
        try {
            connection->authenticate(params);
        } catch (const DBException& e) {
            failScript(codeAndReason(e));
        }
        return v8::True(scope->isolate());
    }

    static v8::Local<v8::Value> logout(V8Scope* scope, const Args& args) {
        if (args.Length() != 1)
            failScript("logout needs 1 arg");
        std::shared_ptr<DBClientBase> connection = connectionOf(scope, args);
        BSONObj reply;
        connection->logout(scope->toUtf8(args[0]), reply);
        // getOwned gives the reply its own buffer before it becomes a script object, so the result
        // doesn't depend on memory that belongs to the connection. The false asks for a writable
        // object.
        return scope->bsonObjectToJs(reply.getOwned(), false);
    }

    // Attaches to a cursor that already exists on the server, from its id, without sending a query
    // first. The result is the same kind of object that find returns.
    static v8::Local<v8::Value> cursorFromId(V8Scope* scope, const Args& args) {
        if (args.Length() != 2 && args.Length() != 3)
            failScript("cursorFromId needs 2 or 3 args");
        // A plain number is refused because a double holds integers exactly only up to 2^53, and a
        // cursor id can use all 64 bits.
        if (!scope->isInstance(scope->_numberLongFT, args[1]))
            failScript("2nd arg must be a NumberLong");
        // An explicit undefined counts as a missing batch size, so a wrapper can forward its
        // optional argument unchanged. Other values that aren't numbers are refused.
        const bool haveBatchSize = args.Length() == 3 && !args[2]->IsUndefined();
        if (haveBatchSize && !args[2]->IsNumber())
            failScript("3rd arg must be a js Number");
        std::shared_ptr<DBClientBase> connection = connectionOf(scope, args);
        const std::string ns = scope->toUtf8(args[0]);
        // The script value is written into a one-field BSON object and read back as a 64-bit
        // integer, which reuses the scope's NumberLong conversion instead of taking the object
        // apart here.
        BSONObjBuilder idHolder;
        scope->jsValueToBsonElement(idHolder, "id", args[1], 0, nullptr);
        const long long cursorId = idHolder.obj().firstElement().numberLong();
        // The cursor receives a bare pointer to the connection; wrapCursor adds the shared
        // reference that keeps that pointer valid.
        auto cursor = std::make_unique<DBClientCursor>(connection.get(), ns, cursorId, 0, 0);
        if (haveBatchSize)
            cursor->setBatchSize(intOf(scope, args[2]));
        return wrapCursor(scope, std::move(connection), std::move(cursor));
    }

    static v8::Local<v8::Value> dbConstructor(V8Scope* scope, const Args& args) {
        if (!args.IsConstructCall())
            return constructInstead(scope, access(scope).DBFT, args);
        verify(scope->isInstance(access(scope).DBFT, args.This()));
        if (args.Length() != 2)
            failScript("db constructor requires 2 arguments");
        // Stored through forceSet because DB objects carry the named-property interceptors. The
        // checks follow the stores, but a failed check throws out of the constructor, so new
        // yields no half-checked object.
        forceSet(scope, args.This(), "_telvo", args[0]);
        forceSet(scope, args.This(), "_name", args[1]);
        for (int i = 0; i < args.Length(); ++i) {
            if (args[i]->IsUndefined())
                failScript("db initializer called with undefined argument");
        }
        // The name is checked in its UTF-8 form, and the rejected text is quoted in brackets so
        // that an empty name or stray blanks show up in the message.
        const std::string name = scope->toUtf8(args[1]);
        if (!NamespaceString::isValidDatabaseName(name))
            failScript("[" + name + "] is not a valid database name");
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> dbCollectionConstructor(V8Scope* scope, const Args& args) {
        if (!args.IsConstructCall())
            return constructInstead(scope, access(scope).DBCollectionFT, args);
        verify(scope->isInstance(access(scope).DBCollectionFT, args.This()));
        if (args.Length() != 4)
            failScript("collection constructor requires 4 arguments");
        // Unlike dbConstructor, this one refuses undefined arguments before it stores a field.
        for (int i = 0; i < args.Length(); ++i) {
            if (args[i]->IsUndefined())
                failScript("collection constructor called with undefined argument");
        }
        forceSet(scope, args.This(), "_telvo", args[0]);
        forceSet(scope, args.This(), "_db", args[1]);
        forceSet(scope, args.This(), "_shortName", args[2]);
        forceSet(scope, args.This(), "_fullName", args[3]);
        // Refuses a collection that needs sharding metadata at the moment it is constructed. A
        // collection object that is already cached doesn't come through here again, which is why
        // collectionGet repeats the test.
        if (shardingFace().needsMetadataFor(scope->toUtf8(args[3])))
            failScript("can't use sharded collection from db.eval");
        return v8::Undefined(scope->isolate());
    }

    // Stores the description of a query without running it. Four arguments are required and the
    // rest fall back to defaults: new DBQuery(m, d, c, "t.c") ends with an empty _query, a null
    // _fields and zeros for the four numbers.
    static v8::Local<v8::Value> dbQueryConstructor(V8Scope* scope, const Args& args) {
        if (!args.IsConstructCall())
            return constructInstead(scope, access(scope).DBQueryFT, args);
        verify(scope->isInstance(access(scope).DBQueryFT, args.This()));
        if (args.Length() < 4)
            failScript("dbQuery constructor requires at least 4 arguments");
        v8::Isolate* isolate = scope->isolate();
        v8::Local<v8::Object> self = args.This();
        forceSet(scope, self, "_telvo", args[0]);
        forceSet(scope, self, "_db", args[1]);
        forceSet(scope, self, "_collection", args[2]);
        forceSet(scope, self, "_ns", args[3]);
        v8::Local<v8::Value> query = argAt(args, 4);
        // A query that isn't an object is replaced by a new empty object, whereas fields falls
        // back to null, so later code can tell that no fields were chosen.
        forceSet(scope, self, "_query", query->IsObject() ? query : v8::Local<v8::Value>(v8::Object::New(isolate)));
        v8::Local<v8::Value> fields = argAt(args, 5);
        forceSet(scope, self, "_fields", fields->IsObject() ? fields : v8::Local<v8::Value>(v8::Null(isolate)));
        const char* const numbers[] = {"_limit", "_skip", "_batchSize", "_options"};
        for (int i = 0; i < 4; ++i) {
            // The index runs from 6 to 9 and follows the order of the names: argument 6 is _limit,
            // argument 9 is _options. A numeric string such as "10" isn't a number here and
            // becomes 0.
            v8::Local<v8::Value> number = argAt(args, 6 + i);
            forceSet(scope, self, numbers[i],
                     number->IsNumber() ? number : v8::Local<v8::Value>(v8::Number::New(isolate, 0)));
        }
        // The starting state of a query that hasn't been run: no cursor, nothing returned, no
        // special form.
        forceSet(scope, self, "_cursor", v8::Null(isolate));
        forceSet(scope, self, "_numReturned", v8::Number::New(isolate, 0));
        forceSet(scope, self, "_special", v8::False(isolate));
        return v8::Undefined(isolate);
    }

    // Leaves the object without a cursor; wrapCursor fills internal field 0 afterwards. Script can
    // reach this function through the constructor property of a cursor object, and an instance
    // made that way stays empty, which the cursor methods have to allow for.
    static v8::Local<v8::Value> internalCursorConstructor(V8Scope* scope, const Args&) {
        return v8::Undefined(scope->isolate());
    }

    // Returns null for an instance that was never given a cursor. A receiver of another class
    // fails the assertion instead. The pointer is borrowed: the tracker's shared pointer owns the
    // cursor.
    static DBClientCursor* cursorOf(V8Scope* scope, const Args& args) {
        v8::Local<v8::Object> self = args.This();
        verify(scope->isInstance(access(scope).InternalCursorFT, self));
        verify(self->InternalFieldCount() == 1);
        v8::Local<v8::Value> field = self->GetInternalField(0);
        return field->IsExternal() ? static_cast<DBClientCursor*>(field.As<v8::External>()->Value()) : nullptr;
    }

    // Fetches the next document and converts it. An instance without a cursor yields undefined.
    static v8::Local<v8::Value> cursorNext(V8Scope* scope, const Args& args) {
        DBClientCursor* cursor = cursorOf(scope, args);
        if (!cursor)
            return v8::Undefined(scope->isolate());
        const BSONObj document = cursor->next();
        v8::Local<v8::Context> ctx = scope->context();
        v8::Local<v8::String> roName = scope->literalString("_ro");
        v8::Local<v8::Value> ro;
        // The _ro property, set by cursorReadOnly, is looked up for each document, so a call to
        // readOnly affects the documents fetched after it and leaves earlier ones as they were.
        const bool readOnly = args.This()->Has(ctx, roName).FromMaybe(false) &&
                              args.This()->Get(ctx, roName).ToLocal(&ro) && ro->BooleanValue(scope->isolate());
        return scope->bsonObjectToJs(document, readOnly);
    }

    static v8::Local<v8::Value> cursorHasNext(V8Scope* scope, const Args& args) {
        DBClientCursor* cursor = cursorOf(scope, args);
        // An instance without a cursor answers false, so a loop on hasNext ends at once.
        return v8::Boolean::New(scope->isolate(), cursor && cursor->more());
    }

    static v8::Local<v8::Value> cursorObjsLeftInBatch(V8Scope* scope, const Args& args) {
        DBClientCursor* cursor = cursorOf(scope, args);
        return v8::Number::New(scope->isolate(), cursor ? cursor->objsLeftInBatch() : 0);
    }

    static v8::Local<v8::Value> cursorReadOnly(V8Scope* scope, const Args& args) {
        // Called for its receiver check; the result isn't needed, so the mark can be set on an
        // instance without a cursor too.
        cursorOf(scope, args);
        args.This()->Set(scope->context(), scope->literalString("_ro"), v8::True(scope->isolate())).Check();
        // Returning the receiver allows chaining, as in cursor.readOnly().next().
        return args.This();
    }

    // The named-property getter of DB and DBCollection objects.
    static void collectionGetter(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
        V8Scope* scope = V8Scope::fromIsolate(info.GetIsolate());
        // Returning without a value tells V8 to carry on with its ordinary lookup. Symbols can't
        // be collection names, and the language looks some of them up by itself, for example when
        // it converts an object to a string.
        if (name->IsSymbol() || access(scope).forcing)
            return;
        // A C++ exception must not pass through V8's frames, so both handlers end here and turn it
        // into a script error.
        try {
            collectionGet(scope, name, info);
        } catch (const DBException& e) {
            scope->throwError(codeAndReason(e));
        } catch (...) {
            scope->throwError("unknown error in collectionGetter");
        }
    }

    // Resolves a property in a fixed order: prototype, own property, then a new collection from
    // getCollection. For db.foo the first read finds neither, calls getCollection("foo") and
    // caches the result; the second read finds the cached object and makes no call.
    static void collectionGet(V8Scope* scope, v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
        v8::Local<v8::Context> ctx = scope->context();
        v8::Local<v8::Object> self = info.This();
        V8DBAccess& state = access(scope);
        verify(scope->isInstance(state.DBCollectionFT, self) || scope->isInstance(state.DBFT, self));
        v8::Local<v8::Value> prototypeValue = self->GetPrototype();
        v8::Local<v8::Object> prototype =
            prototypeValue->IsObject() ? prototypeValue.As<v8::Object>() : v8::Object::New(scope->isolate());
        // Prototype methods always win over collection names.
        v8::Local<v8::Value> inherited;
        // A failed lookup has left a script exception pending, so the getter returns without a
        // value. The later returns after a failed Get or Call work the same way.
        if (!prototype->Get(ctx, name).ToLocal(&inherited))
            return;
        // The lookup covers the whole prototype chain, so names such as toString win as well. A
        // collection with such a name has to be fetched with getCollection("toString").
        if (!inherited->IsUndefined()) {
            info.GetReturnValue().Set(inherited);
            return;
        }
        // The HasReal and GetReal calls bypass the interceptors. An ordinary Get on self would
        // come straight back into this getter.
        if (self->HasRealNamedProperty(ctx, name).FromMaybe(false)) {
            v8::Local<v8::Value> own = self->GetRealNamedProperty(ctx, name).ToLocalChecked();
            v8::Local<v8::String> fullNameKey = scope->literalString("_fullName");
            // A cached collection is recognized by its own _fullName property. It is tested again
            // on each read because the collection may have come to need sharding metadata since it
            // was cached.
            if (own->IsObject() && own.As<v8::Object>()->HasRealNamedProperty(ctx, fullNameKey).FromMaybe(false)) {
                const std::string fullName =
                    scope->toUtf8(own.As<v8::Object>()->GetRealNamedProperty(ctx, fullNameKey).ToLocalChecked());
                if (shardingFace().needsMetadataFor(fullName)) {
                    scope->throwError("can't use sharded collection from db.eval");
                    return;
                }
            }
            info.GetReturnValue().Set(own);
            return;
        }
        const std::string key = scope->toUtf8(name);
        // Names with a leading underscore are kept for internal fields. A missing one, as in
        // db._foo, reads as undefined and creates no collection.
        if (key.empty() || key[0] == '_')
            return;
        v8::Local<v8::Value> getCollection;
        // Taken from the prototype, not from self, so the lookup doesn't pass through this getter
        // again. It is still called with self as the receiver.
        if (!prototype->Get(ctx, scope->literalString("getCollection")).ToLocal(&getCollection))
            return;
        if (!getCollection->IsFunction()) {
            scope->throwError("getCollection is not a function");
            return;
        }
        v8::Local<v8::Value> argv[] = {name};
        v8::Local<v8::Value> collection;
        if (!getCollection.As<v8::Function>()->Call(ctx, self, 1, argv).ToLocal(&collection))
            return;
        uassert(16861, "getCollection returned something other than a collection",
                scope->isInstance(state.DBCollectionFT, collection));
        // Cached on the object itself, with forcing set because collectionSetter would otherwise
        // swallow the store. DontEnum keeps cached collections out of for-in loops and
        // Object.keys.
        forceSet(scope, self, name, collection, v8::DontEnum);
        info.GetReturnValue().Set(collection);
    }

    // The named-property setter of the same objects: a collection name
    // cannot be shadowed.
    static void collectionSetter(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                                 const v8::PropertyCallbackInfo<v8::Value>& info) {
        V8Scope* scope = V8Scope::fromIsolate(info.GetIsolate());
        if (name->IsSymbol() || access(scope).forcing)
            return;
        try {
            const std::string key = scope->toUtf8(name);
            if (key.empty() || key[0] == '_')
                return;
            // Setting a return value tells V8 that the store has been handled, so nothing is
            // written: after db.foo = 1 the name db.foo still resolves to the collection. For
            // underscore names the handler returns earlier without a value, and V8 stores them
            // normally.
            info.GetReturnValue().Set(value);
        } catch (const DBException& e) {
            scope->throwError(codeAndReason(e));
        } catch (...) {
            scope->throwError("unknown error in collationSetter");
        }
    }

    // The indexed-property getter of DBQuery objects.
    static void dbQueryIndexAccess(uint32_t index, const v8::PropertyCallbackInfo<v8::Value>& info) {
        V8Scope* scope = V8Scope::fromIsolate(info.GetIsolate());
        try {
            v8::Local<v8::Context> ctx = scope->context();
            v8::Local<v8::Object> self = info.This();
            verify(scope->isInstance(access(scope).DBQueryFT, self));
            v8::Local<v8::Value> prototype = self->GetPrototype();
            v8::Local<v8::Value> arrayAccess;
            if (prototype->IsObject() &&
                !prototype.As<v8::Object>()->Get(ctx, scope->literalString("arrayAccess")).ToLocal(&arrayAccess))
                return;
            // The handle is still empty when the prototype isn't an object, so emptiness has to be
            // tested before IsFunction is called on it.
            uassert(16660, "arrayAccess is not a function", !arrayAccess.IsEmpty() && arrayAccess->IsFunction());
            v8::Local<v8::Value> argv[] = {v8::Number::New(scope->isolate(), index)};
            v8::Local<v8::Value> element;
            if (arrayAccess.As<v8::Function>()->Call(ctx, self, 1, argv).ToLocal(&element))
                info.GetReturnValue().Set(element);
        } catch (const DBException& e) {
            scope->throwError(codeAndReason(e));
        } catch (...) {
            scope->throwError("unknown error in dbQueryIndexAccess");
        }
    }

    // Puts the method on the prototype template, so instances share it. It has to run before the
    // template's function is created in installGlobalClass, since templates shouldn't be changed
    // once they have been instantiated.
    static void addPrototypeMethod(V8Scope* scope, v8::Local<v8::FunctionTemplate> classTemplate, const char* name,
                                   V8Function callback) {
        v8::Local<v8::FunctionTemplate> method = scope->makeFunctionTemplate(callback);
        method->SetClassName(scope->v8String(name));
        classTemplate->PrototypeTemplate()->Set(scope->v8String(name), method);
    }

    // Sets the template's function as the global name.
    static void installGlobalClass(V8Scope* scope, const char* name, v8::Local<v8::FunctionTemplate> classTemplate,
                                   v8::Global<v8::FunctionTemplate>& slot) {
        v8::Local<v8::Context> ctx = scope->context();
        classTemplate->SetClassName(scope->v8String(name));
        // The persistent handle in slot is what isInstance and construct use later to recognize
        // and create objects of this class, independently of what a script does to the global
        // name.
        slot.Reset(scope->isolate(), classTemplate);
        v8::Local<v8::Function> f = classTemplate->GetFunction(ctx).ToLocalChecked();
        f->SetName(scope->v8String(name));
        ctx->Global()->Set(ctx, scope->v8String(name), f).Check();
        scope->_builtinGlobals.insert(name);
    }

    static void install(V8Scope* scope) {
        V8DBAccess& state = access(scope);
        v8::Local<v8::FunctionTemplate> dbTemplate = scope->makeFunctionTemplate(dbConstructor);
        v8::Local<v8::FunctionTemplate> queryTemplate = scope->makeFunctionTemplate(dbQueryConstructor);
        v8::Local<v8::FunctionTemplate> collectionTemplate = scope->makeFunctionTemplate(dbCollectionConstructor);
        // The handles are copied into the loop's list, but each copy refers to the same template,
        // so the handlers reach the templates installed below. They must be set before
        // installGlobalClass creates the functions.
        for (auto& byName : {dbTemplate, collectionTemplate}) {
            byName->InstanceTemplate()->SetHandler(
                v8::NamedPropertyHandlerConfiguration(collectionGetter, collectionSetter));
        }
        queryTemplate->InstanceTemplate()->SetHandler(v8::IndexedPropertyHandlerConfiguration(dbQueryIndexAccess));
        installGlobalClass(scope, "DB", dbTemplate, state.DBFT);
        installGlobalClass(scope, "DBQuery", queryTemplate, state.DBQueryFT);
        installGlobalClass(scope, "DBCollection", collectionTemplate, state.DBCollectionFT);

        v8::Local<v8::FunctionTemplate> cursorTemplate = scope->makeFunctionTemplate(internalCursorConstructor);
        // Field 0 will hold the cursor; cursorOf asserts that there is exactly one field.
        cursorTemplate->InstanceTemplate()->SetInternalFieldCount(1);
        addPrototypeMethod(scope, cursorTemplate, "next", cursorNext);
        addPrototypeMethod(scope, cursorTemplate, "hasNext", cursorHasNext);
        addPrototypeMethod(scope, cursorTemplate, "objsLeftInBatch", cursorObjsLeftInBatch);
        addPrototypeMethod(scope, cursorTemplate, "readOnly", cursorReadOnly);
        // Kept in its slot without a global name, because wrapCursor is meant to make the
        // instances.
        state.InternalCursorFT.Reset(scope->isolate(), cursorTemplate);
    }

    // The connection template of the form, with the registered
    // manipulators applied, set as the global Telvo.
    static void installConnection(V8Scope* scope, bool local) {
        // Reading the list is sound only after registration has closed; otherwise two scopes could
        // end up with different sets of manipulators.
        fassert(16468, prototypeManipulatorRegistrationClosed());
        v8::Local<v8::FunctionTemplate> connection =
            scope->makeFunctionTemplate(local ? localTelvoConstructor : externalTelvoConstructor);
        connection->InstanceTemplate()->SetInternalFieldCount(1);
        addPrototypeMethod(scope, connection, "find", find);
        addPrototypeMethod(scope, connection, "insert", insert);
        addPrototypeMethod(scope, connection, "remove", remove);
        addPrototypeMethod(scope, connection, "update", update);
        addPrototypeMethod(scope, connection, "auth", auth);
        addPrototypeMethod(scope, connection, "logout", logout);
        addPrototypeMethod(scope, connection, "cursorFromId", cursorFromId);
        // Applied after the built-in methods are in place and before the function is created,
        // which is the last point at which the template can still be extended.
        for (const V8TelvoPrototypeManipulator& manipulator : prototypeManipulatorList())
            manipulator(*scope, connection);
        installGlobalClass(scope, "Telvo", connection, access(scope).TelvoFT);
    }
};

void V8Scope::installDBAccess() {
    // An existing state is kept on a repeated call, with its connection and cursor trackers, while
    // install resets the template slots.
    if (!_dbAccess)
        _dbAccess = std::make_unique<V8DBAccess>();
    V8DBAccessNatives::install(this);
}

void V8Scope::installConnection(bool local) {
    V8DBAccessNatives::installConnection(this, local);
}

// Leaves two globals behind: _telvo, the connection, and db, the database object. It needs Telvo
// to be installed already, since the first line constructs one from script.
void V8Scope::connectLocalDatabase(const char* dbName) {
    exec("_telvo = new Telvo();", "local connect 2", false, true, true);
    // db = _telvo.getDB(<name>), the name passed as a value: a database name
    // is never script text. Without the connection scripts, db is the DB
    // object getDB would return.
    v8::Local<v8::Context> ctx = context();
    // Catches what getDB or the DB constructor throws, so that checkExecutionError can report it
    // after the call.
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Value> connection = getGlobal("_telvo");
    v8::Local<v8::Value> name = v8String(dbName);
    v8::Local<v8::Value> getDB;
    // A failed lookup is treated like a missing getDB and leads to the direct construction below.
    if (connection->IsObject() && !connection.As<v8::Object>()->Get(ctx, literalString("getDB")).ToLocal(&getDB))
        getDB.Clear();
    // leaveNative and enterNative bracket the part that may run script. Either can refuse, and
    // then the error in _error is raised and db isn't set.
    if (!leaveNative()) {
        runRefused(true);
        uassertFailed(13475, _error);
    }
    v8::Local<v8::Value> database;
    bool made = false;
    if (!getDB.IsEmpty() && getDB->IsFunction()) {
        made = getDB.As<v8::Function>()->Call(ctx, connection, 1, &name).ToLocal(&database);
    } else {
        // The argument order is that of dbConstructor, connection first, so its check of the
        // database name applies on this path. An invalid name makes construct fail and leaves made
        // false.
        v8::Local<v8::Value> argv[] = {connection, name};
        database = construct(_dbAccess->DBFT, 2, argv);
        made = !database.IsEmpty();
    }
    if (!enterNative()) {
        runRefused(true);
        uassertFailed(16721, _error);
    }
    // Must come before setGlobal: when made is false, database is an empty handle and can't be
    // stored.
    checkExecutionError(!made, tryCatch, true, true);
    setGlobal("db", database);
}

void V8Scope::removeShellTestSupport() {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Object> global = ctx->Global();
    // Keeps a script exception raised while a name is being removed from reaching the caller, so
    // the loop goes on to the remaining names.
    v8::TryCatch tryCatch(_isolate);
    for (const char* name : kShellTestSupportGlobals) {
        v8::Local<v8::String> key = v8String(name);
        // Skips names that aren't there; without this test the fallback below could create a
        // global holding undefined.
        if (!global->HasOwnProperty(ctx, key).FromMaybe(false))
            continue;
        // Globals declared with var or function cannot be deleted; their
        // values go instead.
        if (!global->Delete(ctx, key).FromMaybe(false))
            global->Set(ctx, key, v8::Undefined(_isolate)).FromMaybe(false);
    }
}

}  // namespace telvo
