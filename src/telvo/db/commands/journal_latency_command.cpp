// journalLatencyTest: times synchronous writes in the journal directory,
// through the same unbuffered appends the journal makes, over a scratch
// file written twice (the second time over space already allocated), and
// says whether the journal and the data share a device. A test-only
// command: the initializer RegisterJournalLatencyTestCmd builds it only
// when enableTestCommands is set. It writes files and blocks its thread for
// a while, so even in test mode it is no open door: with authorization on
// it asks for the cluster action that changes server settings, which only
// an authenticated privileged user holds.
#include <filesystem>
#include <system_error>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/journal_latency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/logfile.h"

namespace telvo {
namespace {

constexpr unsigned kSmallWrite = 8192;
constexpr unsigned kLargeWrite = 1024 * 1024;
constexpr int kSmallWrites = 100;
constexpr int kPausedWrites = 50;
constexpr int kPauseMillis = 4;
constexpr int kLargeWrites = 20;

// One pass over the scratch file: "8KB", "8KBWithPauses" and "1MB", each
// the milliseconds per write.
BSONObj timeJournalWrites(const std::string& path) {
    LogFile file(path);
    AlignedBuilder source(kLargeWrite);
    source.skip(kLargeWrite);
    BSONObjBuilder figures;
    {
        Timer t;
        for (int i = 0; i < kSmallWrites; ++i)
            file.appendAligned(source.buf(), kSmallWrite);
        figures.append("8KB", static_cast<double>(t.millis()) / kSmallWrites);
    }
    {
        Timer loop;
        long long writeMicros = 0;
        for (int i = 0; i < kPausedWrites; ++i) {
            Timer one;
            file.appendAligned(source.buf(), kSmallWrite);
            writeMicros += static_cast<long long>(one.micros());
            sleepmillis(kPauseMillis);
        }
        const long long loopLessPauses =
            static_cast<long long>(loop.micros()) - 1000LL * kPauseMillis * kPausedWrites;
        figures.append("8KBWithPauses", static_cast<double>(std::max(writeMicros, loopLessPauses)) /
                                            (kPausedWrites * 1000.0));
    }
    {
        Timer t;
        for (int i = 0; i < kLargeWrites; ++i)
            file.appendAligned(source.buf(), kLargeWrite);
        figures.append("1MB", static_cast<double>(t.millis()) / kLargeWrites);
    }
    return figures.obj();
}

class JournalLatencyTestCmd final : public ClusterActionCommand {
public:
    JournalLatencyTestCmd()
        : ClusterActionCommand("journalLatencyTest", ActionType::setParameter, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "test how long to write and fsync to a test file in the journal/ directory";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        const std::filesystem::path journalDir = dur::journalDirectoryPath();
        const std::string scratch = (journalDir / "journalLatencyTest").string();
        std::error_code ignored;
        std::filesystem::remove(scratch, ignored);
        result.append("timeMillis", timeJournalWrites(scratch));
        result.append("timeMillisWithPrealloc", timeJournalWrites(scratch));
        std::filesystem::remove(scratch, ignored);
        try {
            result.append("onSamePartition",
                          pathDeviceNumber(journalDir.string()) == pathDeviceNumber(storageGlobalParams.dbpath));
        } catch (const DBException&) {
        }
        return true;
    }
};

}  // namespace

TELVO_INITIALIZER(RegisterJournalLatencyTestCmd)(InitializerContext*) {
    if (enableTestCommands)
        new JournalLatencyTestCmd();
    return Status::OK();
}

}  // namespace telvo
