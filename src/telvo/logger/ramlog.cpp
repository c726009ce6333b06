#include "telvo/logger/ramlog.h"

#include <cstring>
#include <map>
#include <ostream>
#include <sstream>

#include "telvo/foundation/html.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/line_buffer.h"
#include "telvo/logger/message_event_encoders.h"
#include "telvo/platform/clock.h"

namespace telvo {

namespace {

// Leading characters of a line (date and thread name) that the repeat test
// ignores and a collapsed repeat keeps.
constexpr std::size_t kRepeatPrefixChars = 24;
// Leading characters (the date) blanked when equal to the previous line's.
constexpr std::size_t kSameDayChars = 11;
constexpr int kRepeatLookBackLines = 7;
// What a repeat note quotes of the last repeated line, after its first 4.
constexpr std::size_t kRepeatNoteSkipChars = 4;
constexpr std::size_t kRepeatNoteChars = 15;

mutex* catalogLock = nullptr;
std::map<std::string, RamLog*>* catalog = nullptr;

std::string restOfLine(const std::string& line) {
    return line.size() > kRepeatPrefixChars ? line.substr(kRepeatPrefixChars) : std::string();
}

// The earliest line of a run that the lines from i on repeat, or -1.
int repeatStart(const std::vector<std::string>& v, int i) {
    const std::string rest = restOfLine(v[i]);
    int j = i - 1;
    for (; j >= 0 && j >= i - kRepeatLookBackLines; --j) {
        if (restOfLine(v[j]) == rest)
            break;
    }
    if (j < 0 || j < i - kRepeatLookBackLines)
        return -1;
    for (int x = 1; j + x < i; ++x) {
        if (i + x >= static_cast<int>(v.size()) || restOfLine(v[i + x]) != restOfLine(v[j + x]))
            return -1;
    }
    return j;
}

// The line with its date blanked when the line before has the same date.
std::string blankSameDay(const std::vector<std::string>& v, int i, const std::string& replacement = "") {
    const std::string& text = replacement.empty() ? v[i] : replacement;
    if (i > 0 && std::strncmp(v[i].c_str(), v[i - 1].c_str(), kSameDayChars) == 0)
        return std::string(kSameDayChars, ' ') +
            text.substr(std::min(kSameDayChars, text.size()));
    return v[i];
}

std::string linkFirstUrl(const std::string& text) {
    const std::size_t start = text.find("http://");
    if (start == std::string::npos)
        return text;
    const std::size_t end = text.find(' ', start);
    const std::string url =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return text.substr(0, start) + "<a href=\"" + url + "\">" + url + "</a>" +
        (end == std::string::npos ? std::string() : text.substr(end));
}

std::string colorSpan(const std::string& text, const char* color) {
    return std::string("<span style=\"") + color + "\">" + text + "</span>";
}

std::string colorLine(const std::string& text) {
    const std::size_t marker = text.find("replSet ");
    const std::string s = marker == std::string::npos ? std::string() : text.substr(marker + 8);
    if (s.starts_with("warning") || s.starts_with("error"))
        return htmlRed(text);
    if (s.starts_with("info")) {
        if (StringData(s).endsWith(" up\n"))
            return colorSpan(text, "color:#0A0;");
        if (s.find(" down ") != std::string::npos || StringData(s).endsWith(" down\n"))
            return colorSpan(text, "color:#A80;");
    }
    return text;
}

}  // namespace

// Grants the catalogue's code access to the private constructor.
class RamLogCatalogAccess {
public:
    static RamLog* make(const std::string& name) {
        return new RamLog(name);
    }
};

// The slots are left as they are: each write ends its own line with a zero
// byte, and only written slots are read, so that a ring costs no memory
// until lines arrive (the process makes several at start-up and most stay
// empty).
RamLog::RamLog(const std::string& name) : _mutex("RamLog"), _name(name) {}

void RamLog::write(const std::string& str) {
    mutex::Guard lock(_mutex);
    _lastWrite = platform::readWallClock().seconds;
    ++_totalLinesWritten;
    if (str.empty())
        return;

    char* target = _lines[(_h + _n) % kLines];
    if (str.size() >= kLineBytes) {
        std::memcpy(target, str.data(), kLineBytes - 1);
        target[kLineBytes - 1] = '\0';
    } else if (str.back() == '\n') {
        std::memcpy(target, str.data(), str.size() - 1);
        target[str.size() - 1] = '\0';
    } else {
        // The terminating zero comes along, so a zero byte inside the text
        // ends the stored line.
        std::memcpy(target, str.c_str(), str.size() + 1);
    }

    if (_n < kLines)
        ++_n;
    else
        _h = (_h + 1) % kLines;
}

const char* RamLog::getLine(unsigned lineNumber) const {
    if (lineNumber >= _n)
        return "";
    return _lines[(_h + lineNumber) % kLines];
}

RamLog::LineIterator::LineIterator(RamLog* ramlog) : _ramlog(ramlog), _lock(ramlog->_mutex) {}

void RamLog::toHTML(std::ostream& stream) {
    std::vector<std::string> v;
    {
        LineIterator lines(this);
        while (lines.more())
            v.push_back(lines.next());
    }

    stream << "<pre>\n";
    for (int i = 0; i < static_cast<int>(v.size());) {
        // A line too short to hold a date and a thread name cannot take part
        // in a repeat; it is shown like any other line.
        const int r = v[i].size() > kRepeatPrefixChars ? repeatStart(v, i) : -1;
        if (r < 0) {
            stream << colorLine(linkFirstUrl(htmlEscape(blankSameDay(v, i)))) << '\n';
            ++i;
            continue;
        }

        const int nr = i - r;
        const int last = i + nr - 1;
        const std::string x = v[i].substr(0, kRepeatPrefixChars) + std::string(nr, '.');
        std::string note;
        if (nr == 1) {
            note = "repeat last line";
        } else {
            const std::string& lastLine = v[last];
            note = "repeats last " + std::to_string(nr) + " lines; ends " +
                (lastLine.size() > kRepeatNoteSkipChars
                     ? lastLine.substr(kRepeatNoteSkipChars, kRepeatNoteChars)
                     : std::string());
        }
        stream << htmlAnchor("", note, htmlEscape(blankSameDay(v, i, x))) << '\n';
        i = last + 1;
    }
    stream << "</pre>\n";
}

RamLog* RamLog::get(const std::string& name) {
    if (!catalogLock)
        catalogLock = new mutex("RamLog::_namedLock");
    mutex::Guard lock(*catalogLock);
    if (!catalog)
        catalog = new std::map<std::string, RamLog*>();
    RamLog*& ramlog = (*catalog)[name];
    if (!ramlog)
        ramlog = RamLogCatalogAccess::make(name);
    return ramlog;
}

RamLog* RamLog::getIfExists(const std::string& name) {
    if (!catalog)
        return nullptr;
    mutex::Guard lock(*catalogLock);
    auto found = catalog->find(name);
    return found == catalog->end() ? nullptr : found->second;
}

void RamLog::getNames(std::vector<std::string>& names) {
    if (!catalog)
        return;
    mutex::Guard lock(*catalogLock);
    for (const auto& [name, ramlog] : *catalog) {
        if (!ramlog)
            continue;
        mutex::Guard ringLock(ramlog->_mutex);
        if (ramlog->_n != 0)
            names.push_back(name);
    }
}

Status RamLogAppender::append(const logger::MessageEventEphemeral& event) {
    logger::LineBuffer line;
    logger::MessageEventDetailsEncoder().encode(event, line.stream());
    _ramlog->write(line.text().toString());
    return Status::OK();
}

TELVO_INITIALIZER(RamLogCatalog)(InitializerContext*) {
    if (!catalogLock) {
        if (catalog)
            return Status(ErrorCode::InternalError,
                          "Inconsistent intiailization of RamLogCatalog.");
        catalogLock = new mutex("RamLog::_namedLock");
        catalog = new std::map<std::string, RamLog*>();
    }
    return Status::OK();
}

}  // namespace telvo
