/*
 * Scales replication's waits by a start-up parameter that counts only while test commands are
 * enabled.
 */
#include "telvo/db/repl/repl_intervals.h"

#include "telvo/db/commands/commands.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

int replTestIntervalPercent = 100;

class ReplTestIntervalPercentParameter final : public ExportedServerParameter<int> {
public:
    ReplTestIntervalPercentParameter()
        : ExportedServerParameter<int>(
              ServerParameterSet::getGlobal(), "replTestIntervalPercent", &replTestIntervalPercent, true, false) {}

    // Keeps the percentage within 1 to 100, so an interval can shrink but never grow.
    Status validate(const int& percent) override {
        if (percent < 1 || percent > 100)
            return Status(ErrorCode::BadValue, "replTestIntervalPercent must be between 1 and 100");
        return Status::OK();
    }
} replTestIntervalPercentParameter;

}  // namespace

std::chrono::milliseconds replInterval(std::chrono::milliseconds specified) {
    if (!enableTestCommands || replTestIntervalPercent == 100)
        return specified;
    // Multiplying first keeps precision: 2000 ms at 5 gives 10000 / 100 = 100 ms. Division
    // truncates, so 10 ms at 5 becomes 0.
    return specified * replTestIntervalPercent / 100;
}

}  // namespace telvo
