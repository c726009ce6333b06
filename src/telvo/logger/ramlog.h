// RamLog: a named ring of the last 1024 log lines, kept in memory so that
// recent events of one kind can be shown later without a log file. A
// statement streams the ring into itself as a tee and its finished details
// line lands in the ring too; RamLogAppender writes every event of a domain
// into one. Rings live in a process-wide catalogue by name, are created on
// first request and never freed.
//
// Each ring's mutex serialises writes against readers; a LineIterator (and
// toHTML) holds it while reading, so a thread holding one must not log into
// the same ring. The catalogue's lock guards its map; lock and map are made
// during single-threaded start-up.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/logger/appender.h"
#include "telvo/logger/message_event.h"
#include "telvo/logger/tee.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class RamLog : public logger::Tee {
public:
    static constexpr unsigned kLines = 1024;
    static constexpr unsigned kLineBytes = 512;  // 511 bytes of text and a zero byte

    // Stores one line: a final newline is dropped, text beyond 511 bytes is
    // cut. An empty text is counted but not stored.
    void write(const std::string& str) override;

    // The lines, oldest first, with repeated runs collapsed, links made
    // clickable and replica-set warnings coloured.
    void toHTML(std::ostream& stream);

    // The ring of that name, created on first request.
    static RamLog* get(const std::string& name);

    // The ring of that name, or null; creates nothing.
    static RamLog* getIfExists(const std::string& name);

    // Appends, in name order, the names of the rings that hold a line.
    static void getNames(std::vector<std::string>& names);

    // Reads one ring under its mutex, held from construction to destruction.
    class LineIterator {
    public:
        explicit LineIterator(RamLog* ramlog);

        LineIterator(const LineIterator&) = delete;
        LineIterator& operator=(const LineIterator&) = delete;

        bool more() const {
            return _nextLineIndex < _ramlog->_n;
        }

        // Valid while the iterator lives.
        const char* next() {
            return _ramlog->getLine(_nextLineIndex++);
        }

        std::time_t lastWrite() const {
            return _ramlog->_lastWrite;
        }

        std::uint64_t totalLinesWritten() const {
            return _ramlog->_totalLinesWritten;
        }

    private:
        const RamLog* _ramlog;
        mutex::Guard _lock;
        unsigned _nextLineIndex = 0;
    };

private:
    friend class RamLogCatalogAccess;

    explicit RamLog(const std::string& name);
    ~RamLog() override = default;

    RamLog(const RamLog&) = delete;
    RamLog& operator=(const RamLog&) = delete;

    // Line lineNumber counted from the oldest; empty past the last one. The
    // caller holds the mutex.
    const char* getLine(unsigned lineNumber) const;

    mutex _mutex;
    char _lines[kLines][kLineBytes];
    unsigned _h = 0;  // the oldest line's slot
    unsigned _n = 0;  // lines held
    std::string _name;
    std::uint64_t _totalLinesWritten = 0;
    std::time_t _lastWrite = 0;
};

// Writes every event it is given into one ring as a details line.
class RamLogAppender : public logger::Appender<logger::MessageEventEphemeral> {
public:
    explicit RamLogAppender(RamLog* ramlog) : _ramlog(ramlog) {}

    Status append(const logger::MessageEventEphemeral& event) override;

private:
    RamLog* _ramlog;  // not owned
};

}  // namespace telvo
