#include "telvo/db/dur/dur_preplogbuffer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/dur/durop.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/stacktrace.h"
#include "telvo/foundation/timer.h"

namespace telvo::dur {

namespace {

// Writes to files of "local" carry a flag bit instead of a context record.
const std::string localDbPath = "local";

// The file whose private view holds p, and p's offset in it. The caller
// holds the private-view map's mutex.
DurableMappedFile* findMMF_inlock(void* p, std::size_t& ofs) {
    DurableMappedFile* const f = privateViewMap.findLocked(p, ofs);
    if (!f) {
        error() << "findMMF_inlock failed " << privateViewMap.views().size();
        logStackTrace();
        std::stringstream ss;
        ss << "view pointer cannot be resolved " << std::hex << reinterpret_cast<std::uintptr_t>(p);
        journalingFailure(ss.str().c_str());
    }
    return f;
}

// Appends the write entries of [start, start + len): one per file the
// range touches, each preceded by a context record when its database
// differs from the last one written.
void prepBasicWrite(AlignedBuilder& ab, char* start, unsigned len, std::string& lastDbPath) {
    // A declaration of no bytes changes nothing, and recovery refuses an
    // entry of length 0: such a range is left out.
    if (len == 0)
        return;
    while (true) {
        std::size_t ofs = 0;
        DurableMappedFile* const mmf = findMMF_inlock(start, ofs);
        if (!mmf->needsRemap())
            mmf->needsRemap() = true;

        // A range may run past the end of its file into the next mapping;
        // an entry never runs past the end of its file.
        const unsigned long long inFile = mmf->length() - ofs;
        const unsigned entryLen = static_cast<unsigned>(std::min<unsigned long long>(len, inFile));
        verify(ofs <= 0x80000000);

        JEntry e;
        e.len = entryLen;
        e.ofs = static_cast<std::uint32_t>(ofs);
        e.setFileNo(mmf->fileNumber());
        const std::string& dbPath = mmf->dbRelativePath();
        if (dbPath == localDbPath) {
            e.setLocalDbContextBit();
        } else if (dbPath != lastDbPath) {
            lastDbPath = dbPath;
            ab.appendNum(static_cast<unsigned>(JEntry::OpCode_DatabaseName));
            ab.appendStr(dbPath.c_str());
        }
        ab.appendStruct(e);
        ab.appendBuf(start, entryLen);

        if (entryLen == len)
            return;
        log() << "journal info splitting prepBasicWrite at boundary";
        start += entryLen;
        len -= entryLen;
    }
}

// Empties ab and fills the header of a new section.
void sectionStart(JSectHeader& h, AlignedBuilder& ab) {
    ab.reset();
    h.setSectionLen(0xffffffff);
    h.seqNumber = theJournal().lastFlushTime();
    h.fileId = theJournal().curFileId();
}

void prepSection(JSectHeader& h, AlignedBuilder& ab) {
    verify(storageGlobalParams.dur);
    checkLockedForCommit();

    sectionStart(h, ab);
    for (const std::shared_ptr<DurOp>& op : commitJob.durOps()) {
        verify(op);
        op->writeRecord(ab);
    }
    // A commit may hold only operations (a file created, nothing declared
    // in it yet); its body is then just their records, which readers take.
    if (!commitJob.intents().empty())
        prepBasicWrites(ab, commitJob.intents());
}

}  // namespace

void prepBasicWrites(AlignedBuilder& ab, std::vector<WriteIntent>& intents) {
    mutex::Guard lk(privateViewMap.viewsMutex());

    // The context starts empty in every section, so the first write of a
    // database other than "local" always carries its context record.
    std::string lastDbPath;

    std::sort(intents.begin(), intents.end());
    verify(!intents.empty());

    // Sorted by end, a range overlaps the current one exactly when it starts
    // below the current end; ranges that merely touch stay separate entries.
    char* curStart = static_cast<char*>(intents.front().start());
    char* curEnd = static_cast<char*>(intents.front().end());
    for (auto it = intents.begin() + 1; it != intents.end(); ++it) {
        char* const start = static_cast<char*>(it->start());
        char* const end = static_cast<char*>(it->end());
        if (reinterpret_cast<std::uintptr_t>(start) < reinterpret_cast<std::uintptr_t>(curEnd)) {
            curStart = std::min(curStart, start);
            curEnd = std::max(curEnd, end);
            continue;
        }
        prepBasicWrite(ab, curStart, static_cast<unsigned>(curEnd - curStart), lastDbPath);
        curStart = start;
        curEnd = end;
    }
    prepBasicWrite(ab, curStart, static_cast<unsigned>(curEnd - curStart), lastDbPath);
}

void prepLogBuffer(JSectHeader& h, AlignedBuilder& ab) {
    checkLockedForCommit();
    Timer t;
    {
        // The header must carry the id of the file the section goes into.
        Journal& journal = theJournal();
        std::lock_guard<std::mutex> lk(journal.fileMutex);
        if (!journal.isOpen())
            journal.openNewFile();
    }
    prepSection(h, ab);
    journalStats.current()._prepLogBufferMicros.fetch_add(t.micros(), std::memory_order_relaxed);
}

}  // namespace telvo::dur
