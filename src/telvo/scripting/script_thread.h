// JSThreadConfig: one script function run on a thread of its own, in a new
// scope of its own, with its return value collected by join.
//
// Values cross between the creating scope and the thread only as BSON: the
// function and its arguments are copied when the thread object is made
// (init), the return value when the function ends. The thread makes its scope
// when it starts and frees it when the function ends, so a joined thread
// holds no scope and no isolate.
//
// A configuration belongs to the creating scope, which frees it when the
// script object it is attached to is collected, when init replaces it, or
// when the scope goes; a thread still running then is left to end on its own.
// init, start, join and returnData run on the creating scope's thread; the
// thread writes the return data, which is read only after join.
#pragma once

#include <memory>
#include <thread>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class V8Scope;

class JSThreadConfig {
public:
    // args: "arg0" the function as code, "arg1" ... its arguments.
    explicit JSThreadConfig(const BSONObj& args);
    ~JSThreadConfig();

    JSThreadConfig(const JSThreadConfig&) = delete;
    JSThreadConfig& operator=(const JSThreadConfig&) = delete;

    // User assertion 16664 "Thread already started" on a second start.
    void start();
    // User assertion 16664 "Thread not running" before start or after a join.
    void join();
    // {ret: value}; joins first when not yet joined.
    BSONObj returnData();

private:
    struct Shared;
    static void JSThread(Shared& shared);

    bool _started = false;
    bool _done = false;
    std::shared_ptr<Shared> _shared;
    std::thread _thread;
};

// Installs _threadInject and _scopedThreadInject on the scope's global
// object; inside the scope's entry sequence.
void installScriptThreadInjectors(V8Scope& scope);

}  // namespace telvo
