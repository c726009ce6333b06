/*
 * Builds the timing record of one migration piece by piece, and tests documents against a chunk's
 * range. The constructor puts the bounds into a BSON builder, done() and note() append to that
 * same builder, and the destructor closes it and hands the result to the change log. isInRange
 * shares no state with this: it extracts the shard key and compares it with both bounds, and a
 * start-up test exercises it with plain and hashed patterns.
 */
#include "telvo/s/shard/migrate_timing.h"

#include <exception>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo {

// Set during dynamic initialization, so static initializers in other source files cannot count on
// it being non-null yet.
RamLog* const migrateLog = RamLog::get("migrate");

MoveTimingHelper::MoveTimingHelper(const std::string& where,
                                   const std::string& ns,
                                   const BSONObj& min,
                                   const BSONObj& max,
                                   int total,
                                   std::string& errmsg)
    : _where(where), _ns(ns), _total(total), _errmsg(errmsg) {
    _details.append("min", min);
    _details.append("max", max);
}

MoveTimingHelper::~MoveTimingHelper() {
    // Destructors are noexcept by default: an exception leaving this one would terminate the
    // process, so a failed write ends as a warning.
    try {
        // A run that stopped after done(3) of 6 has _next at 3, which differs from _total, and
        // gets the note.
        if (_next != _total)
            note("aborted");
        if (!_errmsg.empty()) {
            note(_errmsg);
            warning() << "got error doing chunk migrate: " << _errmsg;
        }
        // obj() finishes the builder, so both notes have to be appended before this call.
        catalogFace().logChange("moveChunk." + _where, _ns, _details.obj());
    } catch (const std::exception& e) {
        warning() << migrateLog << "couldn't record timing for moveChunk '" << _where << "': " << e.what();
    }
}

void MoveTimingHelper::done(int step) {
    // The check itself advances _next, so even a call with the wrong step number counts as one.
    verify(step == ++_next);
    verify(step <= _total);

    const std::string stepName = "step " + std::to_string(step) + " of " + std::to_string(_total);
    Client* const client = currentClient();
    verify(client);
    if (CurOp* const op = client->curop())
        op->setMessage(stepName.c_str());
    else
        warning() << migrateLog << "op is null in MoveTimingHelper::done";

    _details.append(stepName, static_cast<int>(_timer.millis()));
    // Restarting here makes the next entry cover just the time since this call, not since the
    // migration began.
    _timer.reset();
}

void MoveTimingHelper::note(const std::string& text) {
    const std::string name = _noteCount == 0 ? std::string("note") : "note" + std::to_string(_noteCount);
    _details.append(name, text);
    ++_noteCount;
}

bool isInRange(const BSONObj& obj, const BSONObj& min, const BSONObj& max, const BSONObj& shardKeyPattern) {
    const ShardKeyPattern pattern(shardKeyPattern);
    // Under a hashed pattern the extracted value is the hash, so the bounds must then be hash
    // values too.
    const BSONObj key = pattern.extractKey(obj);
    return key.woCompare(min) >= 0 && key.woCompare(max) < 0;
}

namespace {

class IsInRangeTest final : public StartupTest {
public:
    void run() override {
        const BSONObj min = fromjson("{x: 1}");
        const BSONObj max = fromjson("{x: 5}");
        const BSONObj pattern = fromjson("{x: 1}");
        verify(!isInRange(fromjson("{x: 0}"), min, max, pattern));
        verify(isInRange(fromjson("{x: 1}"), min, max, pattern));
        verify(isInRange(fromjson("{x: 3}"), min, max, pattern));
        verify(isInRange(fromjson("{x: 4}"), min, max, pattern));
        verify(!isInRange(fromjson("{x: 5}"), min, max, pattern));
        verify(!isInRange(fromjson("{x: 6}"), min, max, pattern));

        const BSONObj hashedPattern = fromjson("{x: 'hashed'}");
        const long long hashOfThree = BSONElementHasher::hash64(BSONObjBuilder().append("x", 3).obj().firstElement(), 0);
        const BSONObj min2 = BSONObjBuilder().append("x", hashOfThree - 2).obj();
        const BSONObj max2 = BSONObjBuilder().append("x", hashOfThree + 2).obj();
        // The window [hash - 2, hash + 2) is built around the hash of 3, so this holds only if
        // extractKey hashes as the call above does.
        verify(isInRange(fromjson("{x: 3}"), min2, max2, hashedPattern));
        verify(!isInRange(fromjson("{x: 3}"), min, max, hashedPattern));
        verify(!isInRange(fromjson("{x: 4}"), min2, max2, hashedPattern));

        LOG(1) << migrateLog << "isInRangeTest passed";
    }
};

IsInRangeTest isInRangeTest;

}  // namespace

}  // namespace telvo
