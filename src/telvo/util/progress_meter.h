// ProgressMeter: counts the work items of a long operation and writes a
// progress line to the log at most every few seconds. Owned and driven by
// the one thread that runs the operation; it locks nothing.
#pragma once

#include <string>

namespace telvo {

class ProgressMeter {
public:
    // An inactive meter without units, which reads no clock: reset and
    // setName start it as the meter constructed with those values would be.
    ProgressMeter() = default;
    // hitsBetweenChecks: the clock is read on every n-th hit only (at least 1).
    ProgressMeter(unsigned long long total,
                  int secondsBetweenReports,
                  int hitsBetweenChecks,
                  std::string units,
                  const std::string& name);

    void reset(unsigned long long total, int secondsBetweenReports, int hitsBetweenChecks);
    // Keeps at most the first 254 characters.
    void setName(const std::string& name);

    // Counts n items; true when the call passed a report point.
    bool hit(int n = 1);

    // "<name>: <done>/<total> <percent>%", then "\t(<units>)\n" when units
    // are set; empty when not active. The total must not be 0 while active.
    std::string toString() const;

    bool isActive() const {
        return _active;
    }
    void finished() {
        _active = false;
    }
    unsigned long long done() const {
        return _done;
    }
    unsigned long long hits() const {
        return _hits;
    }

private:
    static constexpr std::size_t kMaxNameLength = 254;

    bool _active = false;
    unsigned long long _total = 0;
    bool _showTotal = true;
    int _secondsBetweenReports = 0;
    int _hitsBetweenChecks = 1;
    unsigned long long _done = 0;
    unsigned long long _hits = 0;
    int _lastReportTime = 0;
    std::string _units;
    std::string _name;
};

// Ends a progress report when the scope ends, by an exception too, so that
// the operation's next report can start.
class ProgressMeterFinisher {
public:
    explicit ProgressMeterFinisher(ProgressMeter& progress) : _progress(progress) {}
    ~ProgressMeterFinisher() {
        _progress.finished();
    }
    ProgressMeterFinisher(const ProgressMeterFinisher&) = delete;
    ProgressMeterFinisher& operator=(const ProgressMeterFinisher&) = delete;

private:
    ProgressMeter& _progress;
};

}  // namespace telvo
