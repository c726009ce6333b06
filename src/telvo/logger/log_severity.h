// LogSeverity: how serious a log statement is, as one signed number where a
// smaller number is more severe: Severe -4, Error -3, Warning -2, Info -1,
// Log 0 and the debug levels 1, 2, ... A plain value, copied freely.
#pragma once

#include <iosfwd>

#include "telvo/foundation/string_data.h"

namespace telvo::logger {

class LogSeverity {
public:
    static constexpr LogSeverity Severe() {
        return LogSeverity(-4);
    }
    static constexpr LogSeverity Error() {
        return LogSeverity(-3);
    }
    static constexpr LogSeverity Warning() {
        return LogSeverity(-2);
    }
    static constexpr LogSeverity Info() {
        return LogSeverity(-1);
    }
    static constexpr LogSeverity Log() {
        return LogSeverity(0);
    }
    // Debug(0) is Log.
    static constexpr LogSeverity Debug(int level) {
        return LogSeverity(level);
    }

    // The severity of that number, for numbers that come from settings.
    static constexpr LogSeverity cast(int severity) {
        return LogSeverity(severity);
    }

    constexpr int toInt() const {
        return _severity;
    }

    // The name written in log lines: "SEVERE", "ERROR", "warning", "info" for
    // Info and Log, "debug" for every debug level, "UNKNOWN" below Severe.
    StringData toStringData() const;

    constexpr bool operator==(LogSeverity other) const {
        return _severity == other._severity;
    }
    constexpr bool operator!=(LogSeverity other) const {
        return _severity != other._severity;
    }

private:
    constexpr explicit LogSeverity(int severity) : _severity(severity) {}

    int _severity;
};

// Writes the printed name.
std::ostream& operator<<(std::ostream& stream, LogSeverity severity);

}  // namespace telvo::logger
