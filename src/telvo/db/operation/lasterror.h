// Last-error state: each thread's record of the outcome of its previous
// write, read by the last-error command. The request dispatcher prepares the
// record at the start of every request, the write paths record their result
// in it, and the failure routines record every failure they raise
// (setLastError).
//
// Each thread owns its record through the holder `lastError`, a
// thread-specific slot that frees the record when the thread ends. A record
// is touched only by its own thread, so nothing here locks.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"

namespace telvo {

class BSONObjBuilder;

class LastError {
public:
    // The static record that stands for "no error": never written.
    static const LastError noError;

    LastError() {
        reset();
    }

    // Everything but the write-back state, which outlives resets.
    void reset(bool valid = false);

    void raiseError(int code, const char* msg);
    // updatedExisting true: an update that changed existing documents.
    // upserted: a document whose "upserted" field holds the id an upsert
    // created; kept only when it has that field.
    void recordUpdate(bool updatedExisting, long long nChanged, const BSONObj& upserted);
    void recordDelete(long long nDeleted);
    void writeback(const OID& id);

    // "writeback", "writebackSince" and "instanceIdent" while a write-back
    // is recorded; nothing otherwise.
    void appendSelfStatus(BSONObjBuilder& b) const;
    // The fields of the last-error reply; true when the record holds an
    // error message.
    bool appendSelf(BSONObjBuilder& b, bool blankErr = true) const;

    enum UpdatedExistingType { NotUpdate = 0, True = 1, False = 2 };

    // Disables recording in a thread's record for its lifetime and restores
    // the previous state; nothing when given no record.
    class Disabled {
    public:
        explicit Disabled(LastError* le) : _le(le) {
            if (_le) {
                _prev = _le->disabled;
                _le->disabled = true;
            }
        }
        ~Disabled() {
            if (_le)
                _le->disabled = _prev;
        }
        Disabled(const Disabled&) = delete;
        Disabled& operator=(const Disabled&) = delete;

    private:
        LastError* const _le;
        bool _prev = false;
    };

    int code = 0;
    std::string msg;
    UpdatedExistingType updatedExisting = NotUpdate;
    BSONObj upsertedId;  // {upserted: <id>} or empty
    OID writebackId;     // all zero: no write-back
    int writebackSince = 0;
    long long nObjects = 0;
    int nPrev = 1;  // requests since the last reset; 1 right after one
    bool valid = false;
    bool disabled = false;
};

class LastErrorHolder {
public:
    LastErrorHolder() = default;
    LastErrorHolder(const LastErrorHolder&) = delete;
    LastErrorHolder& operator=(const LastErrorHolder&) = delete;

    // The thread's record, disabled or not; with create, one is made first
    // when there is none. Null when there is none.
    LastError* getAllowDisabled(bool create = false);
    // The same, but null while the record is disabled.
    LastError* get(bool create = false);
    // The thread's enabled record; without one, the error line
    // " no LastError!" and the failed assertion "le".
    LastError* getSafe();

    // Gives the thread a record when it has none.
    void initThread();
    // Makes le the thread's record, deleting the previous one; null leaves
    // the thread without a record.
    void reset(LastError* le);
    // Takes the thread's record out of the slot without deleting it; null
    // when there is none.
    LastError* release();

    // Prepares le for a new request with the given operation code and
    // returns it: a kill-cursors request disables it and changes nothing
    // else; any other request counts one more request since the reset and
    // since the write-back, and enables it. Failed assertion "le" for null.
    LastError* startRequest(int operation, LastError* le);

    // Makes the current request one that does not count, so that asking for
    // the last error does not overwrite it; user assertion 13649 "no
    // operation yet" when the thread has no record.
    LastError* disableForCommand();
};

extern LastErrorHolder lastError;

// Records a failure in the calling thread's record: when the thread has a
// record and recording is not disabled for the current request, the record is
// reset as valid and takes the code and message; otherwise nothing happens.
void setLastError(int code, const char* msg);

}  // namespace telvo
