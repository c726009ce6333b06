// The command-framework registrations of what the storage layer and the
// journal count: the "recordStats" section over the page-residency counters
// of the process and of each open database, the "workingSet" section over
// the page histories, the "dur" section over the journal's last interval,
// and the metrics of record moves and of the deleted-list search.
#include <set>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/page_residency.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"

namespace telvo {
namespace {

class RecordStats final : public ServerStatusSection {
public:
    RecordStats() : ServerStatusSection("recordStats") {}
    bool includeByDefault() const override {
        return true;
    }
    // The process's counters, then one sub-document per open database in
    // name order. A database closed between the listing and its read is
    // left out rather than opened again.
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b;
        recordCounters.append(b);
        std::set<std::string> names;
        {
            Lock::DBRead lk("local");
            globalDatabaseHolder().getAllShortNames(names);
        }
        for (const std::string& name : names) {
            Lock::DBRead lk(name);
            Database* const db = globalDatabaseHolder().get(name, storageGlobalParams.dbpath);
            if (!db)
                continue;
            BSONObjBuilder sub(b.subobjStart(name));
            db->recordStats().append(sub);
            sub.done();
        }
        return b.obj();
    }
} recordStats;

class WorkingSetSSS final : public ServerStatusSection {
public:
    WorkingSetSSS() : ServerStatusSection("workingSet") {}
    bool includeByDefault() const override {
        return false;
    }
    BSONObj generateSection(const BSONElement&) const override {
        return residency::workingSetStatus(pageResidencyChecksSupported);
    }
} workingSetSSS;

// Left out of the reply while journaling is off (an empty document).
class DurSSS final : public ServerStatusSection {
public:
    DurSSS() : ServerStatusSection("dur") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        return dur::durServerStatusSection();
    }
} durSSS;

ServerStatusMetricField<std::atomic<long long>> recordMoves("record.moves", &moveCounter);
ServerStatusMetricField<std::atomic<long long>> freeListSearchRequests("storage.freelist.search.requests",
                                                                       &freeListSearchMetrics().requests);
ServerStatusMetricField<std::atomic<long long>> freeListSearchBucketExhausted(
    "storage.freelist.search.bucketExhausted", &freeListSearchMetrics().bucketExhausted);
ServerStatusMetricField<std::atomic<long long>> freeListSearchScanned("storage.freelist.search.scanned",
                                                                      &freeListSearchMetrics().scanned);

}  // namespace
}  // namespace telvo
