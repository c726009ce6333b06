// This process as the first member of a two-member replica set, for the
// length of one benchmark run: the replica-set mode, "local.oplog.rs" (made
// once per process, 64 MiB), the replica-set oplog writer and a set object
// as theReplSet and the registered replica set. The set object lives as long as the process, with its
// writer and prefetch pools; what a run changes is put back at its end.
// Construct and destroy on the benchmark's thread, with no other thread
// using the library.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"

namespace telvo {

class BenchReplicaSetMember {
public:
    static constexpr long long kOplogSize = 64LL * 1024 * 1024;

    explicit BenchReplicaSetMember(const std::string& setName)
        : _earlierMaster(replSettings.master.load()),
          _earlierReplSet(replSettings.replSet),
          _earlierOplogSize(replSettings.oplogSize),
          _earlierWriter(activeOplogWriter()),
          _earlierEnabled(replSetEnabled.load()),
          _earlierView(theReplSet.load()),
          _earlierRegistered(registeredReplSetView()) {
        replSettings.replSet = setName;
        replSettings.oplogSize = kOplogSize;
        static const bool oplogMade = [] {
            createOplog();
            return true;
        }();
        (void)oplogMade;
        setOplogWriterReplicaSet();
        replSetEnabled = true;
        theReplSet = &set();
        registerReplSetView(&set());
    }
    BenchReplicaSetMember(const BenchReplicaSetMember&) = delete;
    BenchReplicaSetMember& operator=(const BenchReplicaSetMember&) = delete;
    ~BenchReplicaSetMember() {
        registerReplSetView(_earlierRegistered);
        theReplSet = _earlierView;
        replSetEnabled = _earlierEnabled;
        if (_earlierWriter == &logOpRS)
            setOplogWriterReplicaSet();
        else if (_earlierWriter == &logOpUninitialized)
            setOplogWriterUninitialized();
        else
            setOplogWriterMasterSlave();
        replSettings.master.store(_earlierMaster);
        replSettings.replSet = _earlierReplSet;
        replSettings.oplogSize = _earlierOplogSize;
    }

    static ReplSet& set() {
        static ReplSet* const made =
            unittest::makeReplSet("{_id: 0, host: 'self:27017'}, {_id: 1, host: 'other:27017'}").release();
        return *made;
    }

private:
    const bool _earlierMaster;
    const std::string _earlierReplSet;
    const std::int64_t _earlierOplogSize;
    const OplogWriter _earlierWriter;
    const bool _earlierEnabled;
    ReplSetView* const _earlierView;
    ReplSetView* const _earlierRegistered;
};

}  // namespace telvo
