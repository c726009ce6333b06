#include "telvo/db/clientcursor.h"

#include <thread>

#include "telvo/db/client_context.h"
#include "telvo/db/curop.h"
#include "telvo/db/kill_current_op.h"
#include "telvo/db/storage/record.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"
#include "telvo/util/mmap.h"
#include "telvo/util/time_support.h"

namespace telvo {

namespace {

// A pause this long is suspicious; it is logged, not refused.
constexpr int kSuspiciousYieldMicros = 10000000;

}  // namespace

int ClientCursor::suggestYieldMicros() {
    int writers = 0;
    int readers = 0;
    const int micros = Client::suggestedYieldMicros(&writers, &readers);
    if (micros > 0 && writers == 0 && Lock::isR())
        return 0;
    wassert(micros < kSuspiciousYieldMicros);
    return micros;
}

void ClientCursor::staticYield(int micros, StringData ns, const Record* rec) {
    (void)ns;
    const bool haveReadLock = Lock::isReadLocked();

    killCurrentOp.checkForInterrupt(false);
    {
        std::optional<MappedFilesSharedLock> filesLock;
        if (rec)
            filesLock.emplace();

        ConditionalTempReleaseLock unlocker;
        if (unlocker.released()) {
            if (haveReadLock) {
                std::this_thread::yield();
            } else if (micros == -1) {
                sleepmicros(Client::suggestedYieldMicros());
            } else if (micros == 0) {
                std::this_thread::yield();
            } else if (micros > 0) {
                sleepmicros(micros);
            }
        }
        // A process without a network listener (this program) has nobody to
        // tell that a nested lock could not be given up.

        // The files lock goes before the database lock is taken again: it
        // ranks below it in the lock order.
        if (rec) {
            rec->touch();
            filesLock.reset();
        }
    }
}

TempReleaseLock::TempReleaseLock() : _context(cc().getContext()) {
    verify(Lock::isLocked());
    massert(10298, "can't temprelease nested lock", !Lock::isNested());
    if (_context)
        _context->unlocked();
    _release.emplace();
    CurOp* op = cc().curop();
    verify(op);
    op->yielded();
}

TempReleaseLock::~TempReleaseLock() {
    _release.reset();
    if (_context)
        _context->relocked();
}

ConditionalTempReleaseLock::ConditionalTempReleaseLock() {
    if (Lock::isLocked() && !Lock::isNested())
        _release = std::make_unique<TempReleaseLock>();
}

}  // namespace telvo
