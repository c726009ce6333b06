/*
 * Keeps a process-wide count of running operations per database and a multiset of their
 * namespaces. Constructing a BackgroundOperation enters it in both tables and destroying it takes
 * it out, under one mutex, so the tables agree whenever the mutex is free. The queries and the
 * dump read them under the same mutex.
 */
#include "telvo/db/catalog/background_operation.h"

#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, unsigned, std::less<>> databases;
    std::multiset<std::string, std::less<>> namespaces;
};

// Made on first use and never destroyed, so that operations ending while the
// process exits still find it.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// "db.a.b" gives "db"; a name without a dot gives the empty string.
std::string databaseOf(const std::string& ns) {
    const auto dot = ns.find('.');
    return dot == std::string::npos ? std::string() : ns.substr(0, dot);
}

}  // namespace

BackgroundOperation::BackgroundOperation(StringData ns) : _ns(ns.toString()) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    ++r.databases[databaseOf(_ns)];
    r.namespaces.insert(_ns);
}

BackgroundOperation::~BackgroundOperation() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    // The count may fall to zero, but its entry stays in the map; readers therefore test the
    // count, not whether the entry exists.
    --r.databases[databaseOf(_ns)];
    // Two operations on one namespace keep it in progress until the last ends.
    r.namespaces.erase(r.namespaces.find(_ns));
}

bool BackgroundOperation::inProgressForDatabase(StringData db) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    // Asking about an unknown database adds an entry with count zero, so even this query changes
    // the map and needs the mutex.
    return r.databases[db.toString()] != 0;
}

bool BackgroundOperation::inProgressForNamespace(StringData ns) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    return r.namespaces.find(ns.toString()) != r.namespaces.end();
}

// The query takes and releases the mutex itself; it is not recursive, so this must not be called
// while holding it.
void BackgroundOperation::assertNoneForDatabase(StringData db) {
    uassert(12586,
            "cannot perform operation: a background operation is currently running for this database",
            !inProgressForDatabase(db));
}

void BackgroundOperation::assertNoneForNamespace(StringData ns) {
    uassert(12587,
            "cannot perform operation: a background operation is currently running for this collection",
            !inProgressForNamespace(ns));
}

void BackgroundOperation::dump(std::ostream& stream) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    if (r.namespaces.empty())
        return;
    stream << "\n<b>Background Jobs in Progress</b>\n";
    // upper_bound jumps past equal entries: two operations on one namespace give one line here,
    // but count as 2 in their database's line.
    for (auto it = r.namespaces.begin(); it != r.namespaces.end(); it = r.namespaces.upper_bound(*it))
        stream << "  " << *it << '\n';
    for (const auto& [name, count] : r.databases) {
        if (count != 0)
            stream << "database " << name << ": " << count << '\n';
    }
}

}  // namespace telvo
