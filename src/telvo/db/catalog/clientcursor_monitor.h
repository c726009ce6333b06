// The cursor-timeout monitor and the process's memory report.
//
// ClientCursorMonitor is the background job that, every four seconds, ages
// every cursor of every collection by the time that passed and removes the
// ones idle for more than ten minutes, and about once a minute logs the
// process's memory use. The monitors are constructed before the entry point
// and do not start themselves: until a caller starts one (BackgroundJob::go),
// no cursor times out.
//
// MemoryStatusReporter holds what the last memory report said and decides
// whether a new one is due. The monitor is its only user; it is not
// synchronized.
#pragma once

#include <string>
#include <vector>

#include "telvo/util/background.h"

namespace telvo {

class ClientCursorMonitor : public BackgroundJob {
public:
    // Pause between two timeout passes.
    static constexpr int kPassIntervalSeconds = 4;
    // A memory report is considered after this many passes.
    static constexpr int kPassesPerMemoryReport = 15;

    std::string name() const override {
        return "ClientCursorMonitor";
    }
    // Runs until shutdown begins, on a client record named
    // "clientcursormon".
    void run() override;
};

class MemoryStatusReporter {
public:
    struct Sizes {
        long long residentMB = 0;
        long long virtualMB = 0;
        long long mappedMB = 0;
    };

    // At least this long between two reports, unless memory grows.
    static constexpr long long kMinSecondsBetweenReports = 300;

    // The lines of a report when one is due at nowSeconds, remembering it;
    // nothing otherwise. A report is due on the first call, when the
    // minimum interval passed, or when a size grew by more than 10% since
    // the last report.
    std::vector<std::string> report(const Sizes& sizes, long long nowSeconds, bool journaling, int connections,
                                    bool replicaSetMember);

private:
    long long _lastReportSeconds = 0;
    Sizes _last;
};

// The monitor's memory report: nothing while the quiet parameter is set; a
// failure to read the process's figures is logged as "ProcessInfo
// exception". Its connections figure is the number of connection tickets
// in use (connTicketHolder).
void sayMemoryStatus();

}  // namespace telvo
