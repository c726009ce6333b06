// Page faults during locked operations. Inside a PageFaultRetryableSection
// the storage layer may throw a PageFaultException instead of reading a
// record whose page is not in memory. The unwinding releases the
// operation's write lock, PageFaultException::touch brings the page in
// without any database lock, and the caller runs the operation again:
//
//   PageFaultRetryableSection section;   // before any lock is taken
//   while (true) {
//       try {
//           Lock::DBWrite lk(ns);
//           ...the operation...
//           break;
//       } catch (PageFaultException& e) {
//           e.touch();
//       }
//   }
//
// After 100 faults in one section, after the thread has declared a write in
// this pass, or once the current operation has yielded, nothing more is
// thrown and the storage layer reads the record under the lock.
//
// A section, the suspending scope and the flags they set live in the calling
// thread's client record and are used by that thread only.
#pragma once

#include <exception>

namespace telvo {

class Record;

// How a fault's record is brought into memory (PageFaultException::touch):
// the storage layer, which throws the faults, registers it once at start-up
// from a static object beside Record, so every program that can throw one
// has it. Without one, touch reads nothing.
using RecordTouchFunction = void (*)(const Record* record);

// Installs touch (null: none) and returns the one it replaces.
RecordTouchFunction setRecordTouchFunction(RecordTouchFunction touch);

class PageFaultRetryableSection {
public:
    // Sections do not nest (failed assertion
    // "cc()._pageFaultRetryableSection == 0"). A section made while the
    // thread already holds a lock is inactive: it never lets a fault be
    // thrown.
    PageFaultRetryableSection();
    ~PageFaultRetryableSection();
    PageFaultRetryableSection(const PageFaultRetryableSection&) = delete;
    PageFaultRetryableSection& operator=(const PageFaultRetryableSection&) = delete;

    // The most faults one section throws.
    static constexpr unsigned kMaxLaps = 100;

    // Faults thrown while this section was active.
    unsigned laps() const {
        return _laps;
    }

private:
    friend class PageFaultException;

    unsigned _laps = 0;
};

// Suspends the thread's active section for its lifetime: nothing inside may
// throw a page fault (code that cannot be retried from the top).
class NoPageFaultsAllowed {
public:
    NoPageFaultsAllowed();
    ~NoPageFaultsAllowed();
    NoPageFaultsAllowed(const NoPageFaultsAllowed&) = delete;
    NoPageFaultsAllowed& operator=(const NoPageFaultsAllowed&) = delete;

private:
    PageFaultRetryableSection* const _saved;
};

// Thrown by the storage layer for a record that is not in memory; only
// where the client allows it (failed assertion
// "cc().allowedToThrowPageFaultException()" otherwise). Not a DBException:
// the retry loops catch it by type, and anywhere else it ends the request.
class PageFaultException : public std::exception {
public:
    explicit PageFaultException(const Record* record);

    // Brings the record's page into memory, unless the mapped files were
    // closed or remapped since the throw (the record may be gone). Call it
    // without database locks.
    void touch();

    const char* what() const noexcept override {
        return "PageFaultException";
    }

private:
    int _era;
    const Record* _record;
};

}  // namespace telvo
