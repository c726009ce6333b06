// Test support for commands that stop a collection's index builds:
// RunningIndexBuild stands for a build in progress of one index spec on a
// thread of its own (an active operation whose description is the insert of
// the spec into "<db>.system.indexes", as a real build shows), until it is
// destroyed; indexAppears waits, bounded, until a restarted build has made
// the index. For tests only; one thread drives them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo::unittest {

class RunningIndexBuild {
public:
    // The spec {ns: ns, key: {<field>: 1}, name: "<field>_1"}.
    RunningIndexBuild(const std::string& ns, const std::string& field) {
        BSONObjBuilder key;
        key.append(field, 1);
        BSONObjBuilder spec;
        spec.append("ns", ns);
        spec.append("key", key.obj());
        spec.append("name", field + "_1");
        _spec = spec.obj();
        const std::string indexesNs = ns.substr(0, ns.find('.')) + ".system.indexes";
        _thread = std::thread([this, indexesNs] {
            Client::initThread("running index build");
            CurOp& curop = *cc().curop();
            curop.resetWithRemote(HostAndPort(), dbInsert);
            curop.setQuery(indexesNs.c_str(), _spec);
            curop.ensureStarted();
            std::unique_lock<std::mutex> lk(_mutex);
            _started = true;
            _changed.notify_all();
            _changed.wait(lk, [this] { return _finish; });
            _killed = cc().curop()->killPending();
            lk.unlock();
            cc().shutdown();
            Client::detachThread(std::string());
        });
        std::unique_lock<std::mutex> lk(_mutex);
        _changed.wait(lk, [this] { return _started; });
    }
    ~RunningIndexBuild() {
        finish();
    }
    RunningIndexBuild(const RunningIndexBuild&) = delete;
    RunningIndexBuild& operator=(const RunningIndexBuild&) = delete;

    // Ends the build's thread; answers whether its operation was halted.
    bool finish() {
        if (_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lk(_mutex);
                _finish = true;
                _changed.notify_all();
            }
            _thread.join();
        }
        return _killed;
    }

    const BSONObj& spec() const {
        return _spec;
    }

private:
    BSONObj _spec;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _started = false;
    bool _finish = false;
    bool _killed = false;
    std::thread _thread;
};

// Whether the collection ns has a finished index of that name.
inline bool hasFinishedIndex(const std::string& ns, const std::string& name) {
    Client::ReadContext ctx(ns);
    Collection* collection = ctx.ctx().db()->getCollection(ns);
    return collection && collection->getIndexCatalog()->findIndexByName(name) != nullptr;
}

// Whether a build restarted in the background finishes the index in time.
inline bool indexAppears(const std::string& ns, const std::string& name) {
    return waitUntil([&] { return hasFinishedIndex(ns, name); });
}

}  // namespace telvo::unittest
