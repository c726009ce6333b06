/*
 * Counts work and decides which hits deserve a progress line. A hit passes two gates: the number
 * of hits must be a multiple of _hitsBetweenChecks, which spares clock reads, and then enough
 * seconds must have gone by since the last report. reset clears the counts, restarts the wait and
 * makes the meter active; an inactive one refuses hits.
 */
#include "telvo/util/progress_meter.h"

#include <sstream>

#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"

namespace telvo {

namespace {

// The wall-clock seconds truncated to 32 bits, as the meter keeps it.
int secondsNow() {
    return static_cast<int>(platform::readWallClock().seconds);
}

}  // namespace

ProgressMeter::ProgressMeter(unsigned long long total,
                             int secondsBetweenReports,
                             int hitsBetweenChecks,
                             std::string units,
                             const std::string& name)
    : _showTotal(true), _units(std::move(units)) {
    setName(name);
    reset(total, secondsBetweenReports, hitsBetweenChecks);
}

void ProgressMeter::reset(unsigned long long total, int secondsBetweenReports, int hitsBetweenChecks) {
    _total = total;
    _secondsBetweenReports = secondsBetweenReports;
    // Raised to at least 1, because hit takes a remainder by it.
    _hitsBetweenChecks = hitsBetweenChecks < 1 ? 1 : hitsBetweenChecks;
    _done = 0;
    _hits = 0;
    _lastReportTime = secondsNow();
    _active = true;
}

void ProgressMeter::setName(const std::string& name) {
    _name.assign(name, 0, kMaxNameLength);
}

bool ProgressMeter::hit(int n) {
    if (!_active) {
        warning() << "hit an inactive ProgressMeter";
        return false;
    }
    _done += n;
    // Counts calls, not items: hit(5) adds 5 to _done but 1 here.
    ++_hits;
    if (_hits % _hitsBetweenChecks != 0)
        return false;
    const int now = secondsNow();
    if (now - _lastReportTime < _secondsBetweenReports)
        return false;
    // Without a total only the line is skipped: the report time still moves on and the call
    // returns true.
    if (_total != 0) {
        LogstreamBuilder line = log();
        line << "\t\t" << _name << ": " << _done;
        if (_showTotal) {
            // Computed in double, so that the product cannot wrap; the cast drops the fraction,
            // and 1 of 3 gives 33.
            const int percent = static_cast<int>(static_cast<double>(_done) * 100 / _total);
            line << '/' << _total << '\t' << percent << '%';
        }
        if (!_units.empty())
            line << "\t(" << _units << ")";
    }
    _lastReportTime = now;
    return true;
}

std::string ProgressMeter::toString() const {
    if (!_active)
        return std::string();
    std::stringstream text;
    text << _name << ": " << _done << '/' << _total << ' ' << (_done * 100 / _total) << '%';
    if (!_units.empty())
        text << "\t(" << _units << ")" << std::endl;
    return text.str();
}

}  // namespace telvo
