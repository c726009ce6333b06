// An update leaves the same documents whether or not the fields it finds
// and changes are indexed: random documents (nested fields, arrays of values
// and of subdocuments) and random updates over the modifiers, on dotted and
// positional paths, go to two collections, one with indexes on every path
// the updates touch and one with only its _id index, and after each update
// the two hold the same documents. A fixed seed; TELVO_DIFFERENTIAL_CASES
// sets a longer run. A disagreement prints the documents before the update
// and the update that shows it. The same generated updates, applied in
// sequence through the driver, leave the same documents on a thread's kept
// document storage as on new storage. Statements that repeat an update
// document run on the driver the first one parsed as they run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/field_ref_set.h"
#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/db/ops/update_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

constexpr const char* kIndexedNs = "test.indexed";
constexpr const char* kCachedNs = "test.cached";

// The paths the updates touch, and an index on each in the indexed
// collection.
const char* const kIndexedPaths[] = {"a", "b.c", "b.d", "arr", "arr.x", "arr.y.z"};

class UpdateDifferentialTest : public unittest::UpdateTest {
protected:
    std::mt19937 _random{20261216};

    int integer(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(_random);
    }
    bool chance(int percent) {
        return integer(1, 100) <= percent;
    }

    std::string scalar() {
        switch (integer(0, 7)) {
            case 0:
                return "null";
            case 1:
                return "'s" + std::to_string(integer(0, 3)) + "'";
            case 2:
                return std::to_string(integer(0, 4)) + ".5";
            case 3:
                return "NumberLong(" + std::to_string(integer(-2, 4)) + ")";
            default:
                return std::to_string(integer(-2, 4));
        }
    }

    // A value of at most depth levels of nesting.
    std::string value(int depth) {
        const int kind = depth <= 0 ? 0 : integer(0, 5);
        if (kind == 3) {
            std::string text = "[";
            const int n = integer(0, 3);
            for (int i = 0; i < n; ++i)
                text += (i ? ", " : "") + value(depth - 1);
            return text + "]";
        }
        if (kind == 4) {
            std::string text = "[";
            const int n = integer(0, 3);
            for (int i = 0; i < n; ++i)
                text += std::string(i ? ", " : "") + "{x: " + scalar() + (chance(40) ? ", y: {z: " + scalar() + "}" : "") + "}";
            return text + "]";
        }
        if (kind == 5)
            return "{c: " + value(depth - 1) + ", d: " + value(depth - 1) + "}";
        return scalar();
    }

    std::string document(int id) {
        std::string text = "{_id: " + std::to_string(id);
        if (chance(80))
            text += ", a: " + value(1);
        if (chance(80))
            text += ", b: " + (chance(80) ? "{c: " + value(1) + ", d: " + value(2) + "}" : value(1));
        if (chance(80))
            text += ", arr: " + value(2);
        return text + "}";
    }

    // A path for a modifier: plain, dotted, numeric or positional (the
    // query then names the array).
    std::string path(bool* positional) {
        static const char* const plain[] = {"a", "b", "b.c", "b.d", "b.c.e", "arr", "arr.0", "arr.1.x",
                                            "arr.0.y.z", "b.d.0", "q.r", "arr.x"};
        static const char* const withDollar[] = {"arr.$", "arr.$.x", "arr.$.y.z"};
        *positional = chance(20);
        if (*positional)
            return withDollar[integer(0, 2)];
        return plain[integer(0, 11)];
    }

    std::string modifier(const std::string& field) {
        const std::string quoted = "'" + field + "'";
        switch (integer(0, 9)) {
            case 0:
                return "{$set: {" + quoted + ": " + value(2) + "}}";
            case 1:
                return "{$unset: {" + quoted + ": 1}}";
            case 2:
                return "{$inc: {" + quoted + ": " + std::to_string(integer(-2, 3)) + "}}";
            case 3:
                return "{$push: {" + quoted + ": " + value(1) + "}}";
            case 4:
                return "{$addToSet: {" + quoted + ": " + value(1) + "}}";
            case 5:
                return "{$addToSet: {" + quoted + ": {$each: [" + scalar() + ", " + scalar() + "]}}}";
            case 6:
                return "{$pull: {" + quoted + ": " + (chance(50) ? scalar() : "{$gte: " + scalar() + "}") + "}}";
            case 7:
                return "{$pop: {" + quoted + ": " + (chance(50) ? "1" : "-1") + "}}";
            case 8: {
                static const char* const targets[] = {"moved", "b.moved", "a", "b.c"};
                const std::string target = targets[integer(0, 3)];
                if (target == field || field.find('$') != std::string::npos)
                    return "{$set: {" + quoted + ": 1}}";
                return "{$rename: {" + quoted + ": '" + target + "'}}";
            }
            default:
                return "{$pullAll: {" + quoted + ": [" + scalar() + "]}}";
        }
    }

    // A query on the indexed fields; a positional update's names the array.
    std::string query(bool positional) {
        if (positional) {
            static const char* const arrayQueries[] = {"arr", "arr.x", "arr.y.z"};
            const std::string field = arrayQueries[integer(0, 2)];
            return "{'" + field + "': " + (chance(50) ? scalar() : "{$gte: " + scalar() + "}") + "}";
        }
        switch (integer(0, 4)) {
            case 0:
                return "{}";
            case 1:
                return "{a: {$gte: " + scalar() + "}}";
            case 2:
                return "{'b.c': " + scalar() + "}";
            case 3:
                return "{arr: {$in: [" + scalar() + ", " + scalar() + "]}}";
            default:
                return "{'arr.x': {$exists: " + std::string(chance(50) ? "true" : "false") + "}}";
        }
    }

    // A query naming one _id, mostly of the documents' own (0 to count, one
    // past the last), as another number type, or as a value no document
    // holds; some also ask for isolation or compare rather than equal.
    std::string idQuery(int count) {
        static const struct {
            const char* before;
            const char* after;
        } forms[] = {
            {"{_id: ", ".0}"},  {"{_id: NumberLong(", ")}"},     {"{_id: 's", "'}"},      {"{_id: {x: ", "}}"},
            {"{_id: ", "}"},    {"{_id: ", ", $isolated: 1}"}, {"{_id: {$lte: ", "}}"}, {"{_id: ", "}"},
        };
        const auto& form = forms[integer(0, 7)];
        return form.before + std::to_string(integer(0, count)) + form.after;
    }

    // The collection ns rebuilt holding docs, with an index on every path
    // the updates touch when indexed, and without its _id index unless
    // idIndexed.
    void load(const char* ns, const std::vector<BSONObj>& docs, bool indexed, bool idIndexed = true) {
        if (db()->getCollection(ns)) {
            ASSERT_TRUE(db()->dropCollection(ns).isOK());
        }
        const BSONObj options = DOC("autoIndexId" << idIndexed);
        Collection* collection = db()->createCollection(ns, false, &options);
        ASSERT_NE(collection, nullptr);
        if (indexed) {
            for (const char* field : kIndexedPaths) {
                const BSONObj spec = DOC("key" << DOC(field << 1) << "ns" << ns << "name" << field);
                const Status status = collection->getIndexCatalog()->createIndex(spec, false, false);
                ASSERT_TRUE(status.isOK()) << status.toString();
            }
        }
        for (const BSONObj& doc : docs)
            ASSERT_TRUE(collection->insertDocument(doc, true).isOK()) << doc.toString();
    }

    // Both collections rebuilt holding docs, the indexed one with its indexes.
    void reload(const std::vector<BSONObj>& docs) {
        load(kNs, docs, false);
        load(kIndexedNs, docs, true);
    }

    // Runs the update on both collections: why they disagree (one refused
    // it, or they hold other documents), or empty. *failed tells whether
    // both refused it.
    std::string disagreement(const std::string& filter, const std::string& update, bool upsert, bool* failed) {
        const std::string before = sortedText(kNs);
        const auto plainFailure =
            thrownException([&] { run(filter.c_str(), update.c_str(), {.upsert = upsert, .multi = true}); });
        const auto indexedFailure = thrownException(
            [&] { run(filter.c_str(), update.c_str(), {.upsert = upsert, .multi = true, .ns = kIndexedNs}); });
        *failed = plainFailure.has_value();
        const std::string what = "update " + filter + " " + update + "\nbefore:\n" + before;
        if (plainFailure.has_value() != indexedFailure.has_value())
            return what + (plainFailure ? plainFailure->message : indexedFailure->message);
        if (!plainFailure && sortedText(kNs) != sortedText(kIndexedNs))
            return what + "plain:\n" + sortedText(kNs) + "indexed:\n" + sortedText(kIndexedNs);
        return "";
    }

    // The documents of ns ordered by _id, as text.
    std::string sortedText(const char* ns) {
        std::vector<BSONObj> docs = documents(ns);
        std::sort(docs.begin(), docs.end(), [](const BSONObj& l, const BSONObj& r) {
            return l.getField("_id").numberInt() < r.getField("_id").numberInt();
        });
        std::string text;
        for (const BSONObj& doc : docs)
            text += doc.toString() + "\n";
        return text;
    }
};

TEST_F(UpdateDifferentialTest, AnUpdateLeavesTheSameDocumentsWithAndWithoutIndexes) {
    const int rounds = unittest::differentialCases(40);
    int agreedChanges = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<BSONObj> docs;
        const int count = integer(3, 25);
        for (int id = 0; id < count; ++id)
            docs.push_back(fromjson(document(id)));
        reload(docs);
        for (int step = 0; step < 40; ++step) {
            bool positional = false;
            const std::string field = path(&positional);
            const std::string update = modifier(field);
            const bool upsert = !positional && chance(10);
            // An upsert names a new _id, so both collections insert the same document.
            const std::string filter = upsert ? "{_id: " + std::to_string(100 + step) + "}" : query(positional);
            const std::string before = sortedText(kNs);
            bool failed = false;
            const std::string why = disagreement(filter, update, upsert, &failed);
            ASSERT_EQ("", why);
            if (failed) {
                // Which document fails first follows the order of the scan,
                // which the index sets: start both again from one state.
                reload(documents(kNs));
                continue;
            }
            if (sortedText(kNs) != before)
                ++agreedChanges;
        }
    }
    // The run changed documents, not only refused updates.
    EXPECT_GT(agreedChanges, rounds * 5);
}

// What one update does to a document through the driver: the document it
// leaves (also in *result), its oplog entry and in-place damages, or why it
// was refused (*result then empty).
std::string driverOutcome(const BSONObj& from, const BSONObj& updateExpr, BSONObj* result) {
    *result = BSONObj();
    try {
        // The document first: on a thread with kept storage, it and the
        // driver's own documents take it.
        MutableDocument doc(from, MutableDocument::kInPlaceOn);
        UpdateDriver::Options opts;
        opts.logOp = true;
        UpdateDriver driver(opts);
        const Status parsed = driver.parse(updateExpr);
        if (!parsed.isOK())
            return "parse: " + parsed.toString();
        BSONObj logObj;
        FieldRefSet updatedFields;
        const Status applied = driver.update(StringData(), &doc, &logObj, &updatedFields);
        if (!applied.isOK())
            return "update: " + applied.toString();
        DamageVector damages;
        const char* damageSource = nullptr;
        const bool inPlace = doc.takeDamages(&damages, &damageSource);
        *result = doc.getObject();
        return result->toString() + "\nlog: " + logObj.toString() + "\nin place: " +
            std::to_string(inPlace) + ", damages: " + std::to_string(damages.size());
    } catch (const DBException& e) {
        return "thrown: " + e.toString();
    }
}

// A thread keeps the storage of the documents it destroyed for the next
// ones it builds. Sequences of random updates give the same documents,
// oplog entries and damages on a thread that has built many documents as
// on a new thread, whose first documents get new storage.
TEST_F(UpdateDifferentialTest, DocumentsOnKeptStorageUpdateAsOnNewStorage) {
    const int rounds = unittest::differentialCases(40);
    int applied = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObj doc = fromjson(document(round));
        for (int step = 0; step < 20; ++step) {
            bool positional = false;
            std::string field = path(&positional);
            if (positional)
                field = "arr";
            const BSONObj update = fromjson(modifier(field));
            BSONObj keptResult;
            const std::string kept = driverOutcome(doc, update, &keptResult);
            std::string fresh;
            std::thread newThread([&] {
                BSONObj freshResult;
                fresh = driverOutcome(doc, update, &freshResult);
            });
            newThread.join();
            ASSERT_EQ(fresh, kept) << "document " << doc.toString() << "\nupdate " << update.toString();
            if (!keptResult.isEmpty()) {
                ++applied;
                doc = keptResult;
            }
        }
    }
    // The sequences changed documents, not only refused updates.
    EXPECT_GT(applied, rounds * 5);
}

// What one statement did: its result, statistics and oplog entries, or its
// failure, with the namespace left out (the roads write to two
// collections) and the copy's name in a failure read as the first
// collection's, firstNs. The documents a multi-update meets come in the
// order of its scan, which two collections of one content need not share:
// its entries are sorted, and of its failure (which document fails first,
// after how many writes) only the code counts.
std::string statementOutcome(const std::function<UpdateResult()>& runStatement, bool multi, const OpDebug& debug,
                             const std::vector<unittest::RecordingWriteListener::Entry>& entries,
                             const char* firstNs) {
    const std::size_t first = entries.size();
    std::string text;
    try {
        const UpdateResult result = runStatement();
        text = "existing: " + std::to_string(result.existing) + " modifiers: " + std::to_string(result.modifiers) +
            " modified: " + std::to_string(result.numDocsModified) + " matched: " + std::to_string(result.numMatched) +
            " upserted: " + result.upserted.toString();
    } catch (const DBException& e) {
        if (multi)
            return "thrown: " + std::to_string(e.getCode());
        text = "thrown: " + std::to_string(e.getCode()) + " " + e.what();
        const std::string cachedNs = kCachedNs;
        for (std::size_t at = text.find(cachedNs); at != std::string::npos; at = text.find(cachedNs, at))
            text.replace(at, cachedNs.size(), firstNs);
    }
    text += "\nnscanned: " + std::to_string(debug.nscanned) + " nModified: " + std::to_string(debug.nModified) +
        " nupdated: " + std::to_string(debug.nupdated) + " fastmod: " + std::to_string(debug.fastmod) +
        " fastmodinsert: " + std::to_string(debug.fastmodinsert) + " upsert: " + std::to_string(debug.upsert);
    std::vector<std::string> written;
    for (std::size_t i = first; i < entries.size(); ++i) {
        const unittest::RecordingWriteListener::Entry& entry = entries[i];
        written.push_back(entry.op + " " + entry.obj.toString() + " o2: " + entry.o2.toString() +
                          " full: " + entry.fullObj.toString() + " fromMigrate: " + std::to_string(entry.fromMigrate));
    }
    if (multi)
        std::sort(written.begin(), written.end());
    for (const std::string& entry : written)
        text += "\n" + entry;
    return text;
}

// A batch's statements are drawn from a few update documents (modifiers,
// some positional, a replacement), so that one often repeats the document
// of the one before, with random queries and random multi and upsert
// flags; a statement that changes one document names it by _id (in
// several forms, on collections with and without their _id index). Each runs
// through the plain entry on one collection and through one driver cache
// for the batch on a copy of it, with and without indexes: each gives the
// same result or failure, the same statistics and the same oplog entries,
// and the two collections hold the same documents.
TEST_F(UpdateDifferentialTest, StatementsRepeatingAnUpdateRunOnTheCachedDriverAsAlone) {
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
    const int rounds = unittest::differentialCases(40);
    int repeatedSuccesses = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool indexed = round % 2 == 1;
        // Some rounds find an _id by scanning.
        const bool idIndexed = round % 4 != 2;
        std::vector<BSONObj> docs;
        const int count = integer(3, 15);
        for (int id = 0; id < count; ++id) {
            // Half hold an array of subdocuments, for the positional updates.
            const std::string withArray = "{_id: " + std::to_string(id) + ", a: " + value(1) + ", arr: [{x: " +
                scalar() + "}, {x: " + scalar() + ", y: {z: " + scalar() + "}}]}";
            docs.push_back(fromjson(chance(50) ? withArray : document(id)));
        }
        load(kNs, docs, indexed, idIndexed);
        load(kCachedNs, docs, indexed, idIndexed);

        struct PooledUpdate {
            std::string update;
            bool positional;
        };
        std::vector<PooledUpdate> pool{{"{a: 7, r: 1}", false}, {"{$inc: {a: 1}}", false}};
        for (int i = 0; i < 3; ++i) {
            bool positional = false;
            const std::string field = path(&positional);
            pool.push_back({modifier(field), positional});
        }

        // The batch's statements, read as views the way a parsed request
        // reads them: their bytes outlive the driver cache, as a request's
        // command outlives the batch.
        std::vector<BSONObj> batch;
        UpdateDriverCache drivers;
        std::size_t previous = pool.size();
        for (int step = 0; step < 30; ++step) {
            const std::size_t chosen =
                previous < pool.size() && chance(50) ? previous : static_cast<std::size_t>(integer(0, 4));
            const PooledUpdate& pooled = pool[chosen];
            const bool upsert = !pooled.positional && chance(15);
            const bool multi = !upsert && chance(50);
            std::string filter;
            if (upsert) {
                filter = "{_id: " + std::to_string(100 + step) + "}";
            } else if (multi) {
                filter = chance(20) ? idQuery(count) : query(pooled.positional);
            } else {
                const std::string byId = idQuery(count);
                // A positional update by _id alone finds no matched position.
                filter = chance(pooled.positional ? 70 : 30) ? "{$and: [" + byId + ", " + query(pooled.positional) + "]}"
                                                             : byId;
            }
            const Flags flags{.upsert = upsert, .multi = multi, .callLogOp = true};
            const std::string plain = statementOutcome(
                [&] { return run(fromjson(filter), fromjson(pooled.update), flags); }, multi, debug,
                replication->entries, kNs);
            Flags cachedFlags = flags;
            cachedFlags.ns = kCachedNs;
            batch.push_back(fromjson("{q: " + filter + ", u: " + pooled.update + "}"));
            BatchedUpdateDocument statement;
            std::string parseError;
            ASSERT_TRUE(statement.parseBSONViews(batch.back(), &parseError)) << parseError;
            const std::string cached = statementOutcome(
                [&] { return runCached(statement.getQuery(), statement.getUpdateExpr(), cachedFlags, &drivers); },
                multi, debug, replication->entries, kNs);
            const std::string what = "update " + filter + " " + pooled.update + " multi: " + std::to_string(multi) +
                " upsert: " + std::to_string(upsert) + " step " + std::to_string(step);
            ASSERT_EQ(plain, cached) << what;
            const bool failed = plain.rfind("thrown", 0) == 0;
            if (failed && multi) {
                // The writes before the failure follow the order of the scan:
                // both start again from one state.
                const std::vector<BSONObj> current = documents(kNs);
                load(kNs, current, indexed, idIndexed);
                load(kCachedNs, current, indexed, idIndexed);
            }
            ASSERT_EQ(sortedText(kNs), sortedText(kCachedNs)) << what;
            if (chosen == previous && !failed)
                ++repeatedSuccesses;
            previous = chosen;
        }
    }
    // Statements ran on a kept driver, not only on new ones.
    EXPECT_GT(repeatedSuccesses, rounds * 3);
}

// A listener that reads the writes of one collection only: the statements
// on that collection are reported, with their entries, and the same
// statements on a copy no listener reads are not, yet give the same result
// or failure, the same statistics and the same documents. Generated
// statements by _id (the batch's road and the plain one), multi and upsert.
TEST_F(UpdateDifferentialTest, StatementsNoListenerReadsWriteAsStatementsThatAreReported) {
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
    replication->readNs = kNs;
    const std::vector<unittest::RecordingWriteListener::Entry> noEntries;
    const int rounds = unittest::differentialCases(20);
    std::size_t reportedEntries = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool indexed = round % 2 == 1;
        std::vector<BSONObj> docs;
        const int count = integer(3, 15);
        for (int id = 0; id < count; ++id)
            docs.push_back(fromjson(document(id)));
        load(kNs, docs, indexed);
        load(kCachedNs, docs, indexed);
        UpdateDriverCache readDrivers;
        UpdateDriverCache unreadDrivers;
        for (int step = 0; step < 30; ++step) {
            bool positional = false;
            const std::string update = chance(10) ? "{a: 7, r: 1}" : modifier(path(&positional));
            const bool upsert = !positional && chance(15);
            const bool multi = !upsert && chance(40);
            const std::string filter = upsert ? "{_id: " + std::to_string(100 + step) + "}"
                : multi && chance(60)        ? query(positional)
                                             : idQuery(count);
            Flags flags{.upsert = upsert, .multi = multi, .callLogOp = true};
            const bool batched = chance(50);
            const auto runOn = [&](const char* ns, UpdateDriverCache* drivers) {
                flags.ns = ns;
                return [&, drivers] {
                    return batched ? runCached(fromjson(filter), fromjson(update), flags, drivers)
                                   : run(fromjson(filter), fromjson(update), flags);
                };
            };
            const std::size_t before = replication->entries.size();
            const std::string read = statementOutcome(runOn(kNs, &readDrivers), multi, debug, noEntries, kNs);
            const std::string unread =
                statementOutcome(runOn(kCachedNs, &unreadDrivers), multi, debug, noEntries, kNs);
            const std::string what = "update " + filter + " " + update + " multi: " + std::to_string(multi) +
                " upsert: " + std::to_string(upsert) + " step " + std::to_string(step);
            ASSERT_EQ(read, unread) << what;
            // An upsert's insert is reported as every insert is.
            for (std::size_t i = before; i < replication->entries.size(); ++i) {
                const unittest::RecordingWriteListener::Entry& entry = replication->entries[i];
                ASSERT_TRUE(entry.ns == kNs || entry.op == "i") << what << " " << entry.ns << " " << entry.op;
                if (entry.ns == kNs && entry.op == "u")
                    ++reportedEntries;
            }
            if (read.rfind("thrown", 0) == 0 && multi) {
                const std::vector<BSONObj> current = documents(kNs);
                load(kNs, current, indexed);
                load(kCachedNs, current, indexed);
            }
            ASSERT_EQ(sortedText(kNs), sortedText(kCachedNs)) << what;
        }
    }
    // The read collection's statements were reported.
    EXPECT_GT(reportedEntries, static_cast<std::size_t>(rounds) * 5);
}

// Updates after which the two collections once held other documents, or
// only one refused.
TEST_F(UpdateDifferentialTest, KnownDisagreementsAgree) {
    const struct {
        const char* docs;
        const char* filter;
        const char* update;
    } cases[] = {
        // A comparison with null over a path into scalar array members,
        // which the index keys as null.
        {"[{_id: 0, arr: [0, -1]}]", "{'arr.y.z': {$gte: null}}", "{$unset: {'arr.$.y.z': 1}}"},
        {"[{_id: 0, arr: [0, {y: {z: 1}}]}]", "{'arr.y.z': {$gte: null}}", "{$unset: {'arr.$.y.z': 1}}"},
    };
    for (const auto& c : cases) {
        const BSONObj wrapped = fromjson(std::string("{d: ") + c.docs + "}");
        std::vector<BSONObj> docs;
        for (BSONObjIterator it(wrapped.getObjectField("d")); it.hasMore();)
            docs.push_back(it.next().embeddedObject().getOwned());
        reload(docs);
        bool failed = false;
        EXPECT_EQ("", disagreement(c.filter, c.update, false, &failed)) << c.docs;
    }
}

}  // namespace
}  // namespace telvo
