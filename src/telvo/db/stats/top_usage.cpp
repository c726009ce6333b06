#include <algorithm>
#include <mutex>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/stats/top.h"
#include "telvo/logger/log.h"

namespace telvo {

// Ahead of record, which every finished operation calls: the remembered
// entries are asked in line there, and only a miss makes a call.
inline Top::CollectionUsage& Top::usageOf(StringData ns) {
    if (CollectionUsage* usage = _recentUsages.find(ns))
        return *usage;
    return uncachedUsageOf(ns);
}

Top::CollectionUsage& Top::uncachedUsageOf(StringData ns) {
    // Adding ns may move every entry.
    if (_usageByNamespace.find(ns) == _usageByNamespace.end())
        _recentUsages.forgetAll();
    CollectionUsage& usage = _usageByNamespace[ns];
    _recentUsages.remember(ns, &usage);
    return usage;
}

void Top::record(StringData ns, int op, int lockType, long long micros, bool command) {
    if (!ns.empty() && ns[0] == '?')
        return;
    std::lock_guard<LightMutex> lk(_mutex);
    if ((command || op == 2004) && ns == StringData(_pendingDropped)) {
        _pendingDropped.clear();
        return;
    }
    // The operation's counter is found once for both usages: every
    // finished operation, each oplog entry's among them, is recorded here.
    const OperationCounter counter = operationCounter(op, command);
    recordUsage(usageOf(ns), counter, op, lockType, micros);
    recordUsage(_globalUsage, counter, op, lockType, micros);
}

namespace {

// The usage statistics' recorder of finished operations, registered at
// start-up: every report goes to the process's Top. Flattened, so that
// Top::record runs in this frame; a miss of the remembered entries and an
// unexpected operation's log line stay out of line.
[[gnu::flatten]] void recordInTop(StringData ns, int op, int lockType, long long micros, bool command) {
    globalTop.record(ns, op, lockType, micros, command);
}

const bool topRecorderRegistered = [] {
    setFinishedOperationRecorder(&recordInTop);
    return true;
}();

}  // namespace

Top::OperationCounter Top::operationCounter(int op, bool command) {
    switch (op) {
        case 2001:
            return &CollectionUsage::update;
        case 2002:
            return &CollectionUsage::insert;
        case 2004:
            return command ? &CollectionUsage::commands : &CollectionUsage::queries;
        case 2005:
            return &CollectionUsage::getmore;
        case 2006:
            return &CollectionUsage::remove;
        default:
            return nullptr;
    }
}

inline void Top::recordUsage(CollectionUsage& usage, OperationCounter counter, int op, int lockType, long long micros) {
    usage.total.inc(micros);
    if (lockType > 0)
        usage.writeLock.inc(micros);
    else if (lockType < 0)
        usage.readLock.inc(micros);
    if (counter)
        (usage.*counter).inc(micros);
    else if (op != 0 && op != 2007) [[unlikely]]
        logUnexpectedOperation(op);
}

void Top::logUnexpectedOperation(int op) {
    if (op == 1 || op == 1000)
        log() << "unexpected op in Top::record: " << op;
    else
        log() << "unknown op in Top::record: " << op;
}

void Top::dropNamespace(StringData ns) {
    std::lock_guard<LightMutex> lk(_mutex);
    _recentUsages.forgetAll();
    _usageByNamespace.erase(ns);
    _pendingDropped = ns.toString();
}

void Top::cloneUsage(UsageTable& out) const {
    std::lock_guard<LightMutex> lk(_mutex);
    out = _usageByNamespace;
}

Top::CollectionUsage Top::globalUsage() const {
    std::lock_guard<LightMutex> lk(_mutex);
    return _globalUsage;
}

void Top::append(BSONObjBuilder& b) const {
    std::lock_guard<LightMutex> lk(_mutex);
    appendUsageTable(b, _usageByNamespace);
}

void Top::appendUsageTable(BSONObjBuilder& b, const UsageTable& table) {
    std::vector<std::string> names;
    for (const auto& [name, usage] : table)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const CollectionUsage& usage = table.find(name)->second;
        BSONObjBuilder entry(b.subobjStart(name));
        const std::pair<const char*, const TimeCount*> pairs[] = {
            {"total", &usage.total},     {"readLock", &usage.readLock}, {"writeLock", &usage.writeLock},
            {"queries", &usage.queries}, {"getmore", &usage.getmore},   {"insert", &usage.insert},
            {"update", &usage.update},   {"remove", &usage.remove},     {"commands", &usage.commands},
        };
        for (const auto& [field, timeCount] : pairs) {
            BSONObjBuilder pair(entry.subobjStart(field));
            pair.appendFittingNumber("time", timeCount->time);
            pair.appendFittingNumber("count", timeCount->count);
            pair.done();
        }
        entry.done();
    }
}

}  // namespace telvo
