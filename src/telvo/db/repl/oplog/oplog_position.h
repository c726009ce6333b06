// OplogPositionRecord: the owner of the newest "local.oplog.rs" entry's
// time and "h". The replica-set object holds one and the oplog writers
// reach it as the set's OplogPosition (replSetOplogPosition), so that
// writing an entry asks nothing of the replica set itself. Every method may
// be called from any thread; the pair is guarded by a leaf mutex, so a
// reader never sees the time of one entry with the hash of another.
#pragma once

#include <cstdint>
#include <mutex>

#include "telvo/bson/optime.h"
#include "telvo/db/repl/replset/rs_view.h"

namespace telvo {

class OplogPositionRecord final : public OplogPosition {
public:
    OpTime lastOpTimeWritten() override {
        std::lock_guard<std::mutex> lk(_mutex);
        return _lastOpTimeWritten;
    }
    std::int64_t lastHash() override {
        std::lock_guard<std::mutex> lk(_mutex);
        return _lastHash;
    }
    void setLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _lastOpTimeWritten = lastOpTimeWritten;
        _lastHash = lastHash;
    }
    // OplogPosition::advanceLastOpWritten under one hold of the mutex.
    OpTime advanceLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) override {
        std::lock_guard<std::mutex> lk(_mutex);
        const OpTime previous = _lastOpTimeWritten;
        if (previous < lastOpTimeWritten) {
            _lastOpTimeWritten = lastOpTimeWritten;
            _lastHash = lastHash;
        }
        return previous;
    }

private:
    std::mutex _mutex;
    OpTime _lastOpTimeWritten;
    std::int64_t _lastHash = 0;
};

}  // namespace telvo
