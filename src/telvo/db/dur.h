// The journal's interface: every change that the storage engine makes to a
// memory-mapped data file is declared through dur::instance() before the
// bytes change, so that the journal can record it. While journaling is off
// the pass-through implementation is in force: declarations return their
// pointer and mark the calling thread's client as having written.
//
// One implementation object exists for the life of the process; callers
// never keep it, they ask dur::instance() each time. Any thread with a
// client record may declare; the pass-through implementation touches only
// that thread's own client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
    // true when it committed (the private views may then have been
    // remapped: take writable pointers again).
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

// The implementation in force.
DurableInterface& instance();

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
