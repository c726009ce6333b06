// The database access classes of a connected scope: the connection class
// Telvo, DB, DBCollection, DBQuery and the cursor wrapper InternalCursor.
// The native side is thin: constructors that store a few fields, the
// interceptors that turn a property read on a database or collection object
// into a collection object and an indexed read on a query object into a call
// of its arrayAccess, and the connection's seven natives over a client
// connection. Everything else scripts call on these objects is script code
// the shell-helper scripts attach to the prototypes.
//
// The connection class has two forms: the local form (server-side scopes,
// V8Scope::localConnect) wraps a new in-process client acting with the
// session's rights; the external form (V8Scope::externalSetup) wraps a
// connection opened to a host. A scope has one form only.
//
// V8DBAccess is a scope's state of these classes: the templates and the
// trackers that own the native connections and cursors. It belongs to its
// scope and is used on the scope's thread only, inside its entry sequence;
// it must be destroyed while the scope's isolate exists.
#pragma once

#include <v8.h>

#include <functional>

#include "telvo/scripting/engine_v8_tracker.h"

namespace telvo {

class DBClientBase;
class DBClientCursor;
class V8Scope;

struct V8DBAccess {
    v8::Global<v8::FunctionTemplate> TelvoFT, DBFT, DBCollectionFT, DBQueryFT, InternalCursorFT;
    // Destroyed in reverse order: cursors before the connections they use.
    WeakObjectTracker<DBClientBase> externalConnections;
    WeakObjectTracker<DBClientBase> localConnections;
    WeakObjectTracker<DBClientCursor> cursors;
    // A forced set is in progress: the interceptors let it through.
    bool forcing = false;
};

// A function given a scope and its connection template whenever a connection
// template is built, in registration order. Registered during start-up only:
// the list opens with the initializer "V8TelvoPrototypeManipulatorRegistry"
// and closes with "V8TelvoPrototypeManipulatorRegistrationDone".
// Registering after it closed is fatal assertion 16467; building a
// connection template before it closed is fatal assertion 16468.
using V8TelvoPrototypeManipulator = std::function<void(V8Scope&, v8::Local<v8::FunctionTemplate>)>;
void registerV8TelvoPrototypeManipulator(V8TelvoPrototypeManipulator manipulator);

}  // namespace telvo
