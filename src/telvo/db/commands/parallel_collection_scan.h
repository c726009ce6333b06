// parallelCollectionScan: reads a whole collection through several
// independent cursors at once. The collection's extents are dealt round-robin
// into at most numCursors groups, and one cursor is opened per group, each
// returning the documents of its own extents in storage order; the command
// itself reads no document, and the client drains each cursor with get-more
// requests.
//
// Runs under the database read lock the dispatcher takes (lock type -1). The
// cursors own their runners; a runner is used by one request at a time, under
// the database lock, and never yields inside a request.
#pragma once

#include <string>
#include <vector>

#include "telvo/db/catalog/runner.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/extent_manager.h"

namespace telvo {

class Collection;
class Database;

class ParallelCollectionScanCmd : public Command {
public:
    // Walks a fixed list of extents record by record.
    class ExtentRunner : public Runner {
    public:
        // extents must not be empty; the first is brought into memory now.
        ExtentRunner(const std::string& ns, Database* db, Collection* collection, const std::vector<DiskLoc>& extents);

        // Not supported: an invariant failure.
        void setYieldPolicy(YieldPolicy policy) override;
        RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
        bool isEOF() override;
        // A deletion of the current record moves past it.
        void invalidate(const DiskLoc& dl, InvalidationType type) override;
        void kill() override;
        void saveState() override {}
        bool restoreState() override {
            return true;
        }
        const std::string& ns() override {
            return _ns;
        }
        Collection* collection() override {
            return _collection;
        }
        // InternalError "no": these cursors explain nothing.
        Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

    private:
        void advance();
        // The extent at position index, resolved and brought into memory;
        // answers its first record.
        DiskLoc enterExtent(std::size_t index);
        // loc, a record checked as a scan step before the runner reads it or
        // follows its links (a user assertion naming the file when it does
        // not lie sound in it, or when links loop), or null.
        DiskLoc scanned(const DiskLoc& loc);

        std::string _ns;
        Collection* _collection;
        std::vector<DiskLoc> _extents;
        ExtentManager* _extentManager;
        std::size_t _currentExtent = 0;
        DiskLoc _curr;
        ScanLoopGuard _loopGuard;
    };

    ParallelCollectionScanCmd();

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    // find on the collection.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override;
};

}  // namespace telvo
