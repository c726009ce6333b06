// LogstreamBuilder: one log statement in progress. Values are streamed into it
// and, when it is destroyed at the end of the statement, the collected text
// becomes one event for its log domain (and one details line for its tee, if a
// tee was streamed in), so that the text of a statement never mixes with
// another thread's.
//
// A builder belongs to the thread that made it. Its string stream is made on
// the first value and recycled through a per-thread cache once the
// "LogstreamBuilder" initializer has run, so an ordinary statement allocates
// no stream. A failing appender never disturbs the statement's caller.
//
// Builders are made by the statement forms in log.h: log(), warning(),
// error(), severe(), logWithContext() and LOG(level).
#pragma once

#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "telvo/logger/log_severity.h"
#include "telvo/logger/message_log_domain.h"
#include "telvo/logger/tee.h"

namespace telvo {

// A debug level whose statements start with a label, such as "pcursor".
class LabeledLevel {
public:
    LabeledLevel(int level) : _level(level) {}
    LabeledLevel(const char* label, int level) : _label(label), _level(level) {}
    LabeledLevel(const std::string& label, int level) : _label(label), _level(level) {}

    const std::string& getLabel() const {
        return _label;
    }
    int getLevel() const {
        return _level;
    }

    // The same label, n levels higher or lower.
    LabeledLevel operator+(int n) const {
        return LabeledLevel(_label, _level + n);
    }
    LabeledLevel operator-(int n) const {
        return LabeledLevel(_label, _level - n);
    }

private:
    std::string _label;
    int _level;
};

class LogstreamBuilder {
public:
    using LogSeverity = logger::LogSeverity;

    // The severity a LOG(level) statement is tested against: Debug(n) for a
    // level n above 0, Log for 0.
    static LogSeverity severityCast(int level) {
        return LogSeverity::cast(level);
    }
    static LogSeverity severityCast(LogSeverity severity) {
        return severity;
    }
    static LogSeverity severityCast(const LabeledLevel& level) {
        return LogSeverity::cast(level.getLevel());
    }

    // The domain is not owned and must outlive the builder.
    LogstreamBuilder(logger::MessageLogDomain* domain, const std::string& contextName, LogSeverity severity);
    // The level's severity; the label becomes the base message.
    LogstreamBuilder(logger::MessageLogDomain* domain, const std::string& contextName, const LabeledLevel& level);

    // Copies domain, context, severity and base message. Copying a builder
    // that already holds text or a tee would lose or duplicate a statement,
    // so it aborts the process.
    LogstreamBuilder(const LogstreamBuilder& other);
    LogstreamBuilder& operator=(const LogstreamBuilder&) = delete;

    ~LogstreamBuilder();

    void setBaseMessage(const std::string& baseMessage) {
        _baseMessage = baseMessage;
    }

    // The statement's stream, made on first use. Format flags set on it (such
    // as std::hex) stay in force for the rest of this statement only.
    std::ostream& stream() {
        makeStream();
        return *_os;
    }

    template <typename T>
        requires(!std::is_convertible_v<const T&, logger::Tee*>)
    LogstreamBuilder& operator<<(const T& value) {
        stream() << value;
        return *this;
    }

    LogstreamBuilder& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        stream() << manipulator;
        return *this;
    }

    LogstreamBuilder& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        stream() << manipulator;
        return *this;
    }

    // The finished line also goes to this tee; a later tee replaces an
    // earlier one. The tee is not owned and must outlive the statement.
    LogstreamBuilder& operator<<(logger::Tee* tee) {
        makeStream();
        _tee = tee;
        return *this;
    }

    // Lets every thread keep one emptied stream for its next statement; run
    // once by the "LogstreamBuilder" initializer, after static construction.
    static void enableStreamCache();

private:
    void makeStream();
    void deliver();

    logger::MessageLogDomain* _domain;
    std::string _contextName;
    LogSeverity _severity;
    std::string _baseMessage;
    std::unique_ptr<std::ostringstream> _os;
    logger::Tee* _tee = nullptr;
};

}  // namespace telvo
