/*
 * Maps a severity number to its printed name: positive numbers leave first as "debug", 0 and -1
 * share "info", and anything below -4 falls to the default, so -5 prints "UNKNOWN".
 */
#include "telvo/logger/log_severity.h"

#include <ostream>

namespace telvo::logger {

StringData LogSeverity::toStringData() const {
    if (_severity > 0) {
        return "debug";
    }
    switch (_severity) {
        case 0:
        case -1:
            return "info";
        case -2:
            return "warning";
        case -3:
            return "ERROR";
        case -4:
            return "SEVERE";
        default:
            return "UNKNOWN";
    }
}

std::ostream& operator<<(std::ostream& stream, LogSeverity severity) {
    return stream << severity.toStringData();
}

}  // namespace telvo::logger
