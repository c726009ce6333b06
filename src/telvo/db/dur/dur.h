// The journal's interface: every change that the storage engine makes to a
// memory-mapped data file is declared through dur::instance() before the
// bytes change, so that the journal can record it. While journaling is off
// the pass-through implementation is in force: declarations return their
// pointer and mark the calling thread's client as having written. With
// journaling on (dur::startup) the journaling implementation records the
// declarations and the journal thread commits them in groups: each group
// goes to the journal file first, then into the data files.
//
// Each implementation exists once for the life of the process; callers
// never keep one, they ask dur::instance() each time. The switch happens
// once, at start-up, before any other thread declares writes. Any thread
// with a client record may declare; group commits are serialized by the
// commit job's groupCommitMutex and run under the global lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace telvo {
class mutex;
}  // namespace telvo

namespace telvo::dur {

class DurableInterface {
public:
    virtual ~DurableInterface();

    // A new data file of that length was created.
    virtual void createdFile(const std::string& filename, unsigned long long len) = 0;

    // The caller is about to write len bytes at x; write them through the
    // returned pointer (the same address).
    virtual void* writingPtr(void* x, unsigned len) = 0;
    // The same declaration for a pointer the caller keeps.
    virtual void declareWriteIntent(void* x, unsigned len) = 0;
    // Declares [buf + ofs, buf + ofs + len); answers buf.
    virtual void* writingAtOffset(void* buf, unsigned ofs, unsigned len) = 0;
    // Declares each (offset, length) range relative to buf, in order.
    virtual void* writingRangesAtOffsets(void* buf,
                                         const std::vector<std::pair<long long, unsigned>>& ranges) = 0;

    // Waits until earlier declarations are durable; false when there is
    // nothing to wait for.
    virtual bool awaitCommit() = 0;
    virtual bool commitNow() = 0;
    // Commits the current group when enough was written, or when forced;
    // true when a commit took the pending declarations (the private views
    // may then have been remapped: take writable pointers again). Under a
    // database write lock that commit may be another thread's, when both
    // tried to become exclusive at once and the other won.
    virtual bool commitIfNeeded(bool force = false) = 0;
    virtual bool aCommitIsNeeded() const = 0;
    // Makes the data files durable and removes the journal files.
    virtual void syncDataAndTruncateJournal() = 0;
    virtual bool isDurable() const = 0;

    // Declares an object by its size and answers it typed.
    template <class T>
    T* writing(T* x) {
        return static_cast<T*>(writingPtr(x, sizeof(T)));
    }
};

// Journaling off: declarations pass straight through.
class NonDurableImpl : public DurableInterface {
public:
    void createdFile(const std::string& filename, unsigned long long len) override;
    void* writingPtr(void* x, unsigned len) override;
    void declareWriteIntent(void* x, unsigned len) override;
    void* writingAtOffset(void* buf, unsigned ofs, unsigned len) override;
    void* writingRangesAtOffsets(void* buf,
                                 const std::vector<std::pair<long long, unsigned>>& ranges) override;
    bool awaitCommit() override;
    bool commitNow() override;
    bool commitIfNeeded(bool force = false) override;
    bool aCommitIsNeeded() const override;
    void syncDataAndTruncateJournal() override;
    bool isDurable() const override;
};

// Journaling on: declarations are recorded for the next group commit.
class DurableImpl : public DurableInterface {
public:
    void createdFile(const std::string& filename, unsigned long long len) override;
    void* writingPtr(void* x, unsigned len) override;
    void declareWriteIntent(void* x, unsigned len) override;
    void* writingAtOffset(void* buf, unsigned ofs, unsigned len) override;
    void* writingRangesAtOffsets(void* buf,
                                 const std::vector<std::pair<long long, unsigned>>& ranges) override;
    bool awaitCommit() override;
    // The caller holds the global lock ('R' or 'W'); under 'W' the private
    // views are remapped too.
    bool commitNow() override;
    bool commitIfNeeded(bool force = false) override;
    bool aCommitIsNeeded() const override;
    // The caller holds the global write lock.
    void syncDataAndTruncateJournal() override;
    bool isDurable() const override;

private:
    // The early commit that the calling thread's lock state permits.
    bool commitByLockState();
};

// The implementation in force.
DurableInterface& instance();

// Switches to the journaling implementation; the assertion
// "_impl == nonDurableImpl" when it is already in force.
void enableDurability();
// Switches back; the assertion "_impl == durableImpl" when journaling is not
// in force, message assertion 13616 while declarations await a commit.
void disableDurability();

// With journaling configured (storageGlobalParams.dur): switches to the
// journaling implementation, creates the journal directory, replays a
// journal left by an unclean shutdown, marks the lock file clean (no journal
// exists then), preallocates journal files, opens the new journal, writes
// the process id into the lock file again and starts the journal thread
// ("journal"). A failed replay is logged and rethrown, and the thread is
// not started. Call once, on the main thread, before any database is opened.
void startup();

// The mutex the journal thread holds through each commit cycle, taken
// before the global lock: the fsync lock registers its files mutex once at
// start-up, so that no commit touches the data files while they are locked
// for a snapshot. Without one a cycle takes no such mutex. Installs
// cycleMutex (null: none; it must live to the end of the process) and
// returns the one it replaces. Lock order: this mutex, then the global lock.
mutex* setCommitCycleMutex(mutex* cycleMutex);

// The journal thread's sleep, a third of its commit interval: intervalMillis
// (0: 100 ms when journal and data share a volume, else 30 ms) / 3 + 1.
unsigned journalSleepThirdMillis(unsigned intervalMillis, bool sameVolume);

// Whether the given commit cycle (counted from 1) of the journal thread is
// a full commit that remaps the private views: every tenth, or every one
// with alwaysRemap. Cycles while 100 MB or more await a remap are full too
// and are not counted.
bool isFullCommitCycle(int cycleNumber, bool alwaysRemap);

// A journaled mapped file is closing while still mapped: with journaling
// on, the writes pending for it are committed when the thread holds a lock;
// outside any lock the process must be shutting down.
void onFileClosing();

}  // namespace telvo::dur

namespace telvo {

inline dur::DurableInterface& getDur() {
    return dur::instance();
}

}  // namespace telvo
