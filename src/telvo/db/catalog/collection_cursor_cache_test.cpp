/*
 * Exercises the packing of cursor ids, the registry that numbers the caches and the cache of a
 * single collection. A typical test opens cursors through the fixture, takes a read lock to reach
 * the cache, acts on it, and then checks lookups, the count of open cursors or what the recording
 * runners noted. The static kill and timeout calls are made with no lock held, so the locks before
 * them sit in short inner blocks. A runner that a test registers itself must leave the cache
 * before it is destroyed, since the cache holds a bare pointer to it.
 */
#include "telvo/db/catalog/collection_cursor_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/cursor_test_fixture.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::CursorTest;
using unittest::RecordingRunner;

// The chosen pairs sit at the edges of both halves: a full lower half, and upper halves with the
// sign bit clear and set. A sign-extending shift or a carry between the halves would show up here.
TEST(CursorIdTest, TheCacheNumberRoundTripsThroughTheUpperHalf) {
    const struct {
        std::uint32_t cacheNumber;
        std::uint32_t random;
    } cases[] = {{1, 0}, {1, 0xffffffff}, {0x7fffffff, 5}, {0x80000000, 0}, {0xffffffff, 0}};
    for (const auto& c : cases) {
        const CursorId id = cursorIdFromParts(c.cacheNumber, c.random);
        EXPECT_EQ(idFromCursorId(id), c.cacheNumber);
        EXPECT_EQ(static_cast<std::uint32_t>(id), c.random);
        // For a random part of 0xffffffff the sum wraps to 0, so {1, 0xffffffff} is compared with
        // the id of {1, 0}; the wrap does not spill into the cache number.
        EXPECT_NE(id, cursorIdFromParts(c.cacheNumber, c.random + 1));
    }
    // A cache number with its top bit set makes the whole id negative, so a negative id can be a
    // valid one.
    EXPECT_LT(cursorIdFromParts(0xffffffff, 0), 0);
}

TEST(GlobalCursorIdCacheTest, NumbersIncreaseAndAreNeverZeroOrShared) {
    GlobalCursorIdCache registry;
    const std::uint32_t first = registry.created("a.b");
    const std::uint32_t second = registry.created("a.c");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    registry.destroyed(first, "a.b");
    // Number 1 is free again here, yet 3 is handed out: the search goes on from the last number
    // given, so ids issued by a dropped cache do not soon lead to a new one.
    EXPECT_EQ(registry.created("a.d"), 3u);
}

TEST(GlobalCursorIdCacheTest, DestroyingUnderAnotherNamespaceIsFatal) {
    // The statement runs in a child process, so the broken invariant ends that process and not the
    // test run.
    EXPECT_DEATH(
        {
            GlobalCursorIdCache registry;
            registry.destroyed(registry.created("a.b"), "a.other");
        },
        "");
}

TEST_F(CursorTest, IdsAreUniqueCarryTheCacheNumberAndLeadBackToTheCursor) {
    std::set<CursorId> ids;
    std::vector<ClientCursor*> cursors;
    for (int i = 0; i < 50; ++i)
        cursors.push_back(openCursor());
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    for (ClientCursor* cc : cursors) {
        // The upper half is a cache number, which starts at 1, so no id can be 0 even when its
        // random half is.
        EXPECT_NE(cc->cursorid(), 0);
        EXPECT_EQ(idFromCursorId(cc->cursorid()), cache->runtimeId());
        EXPECT_EQ(cache->find(cc->cursorid()), cc);
        ids.insert(cc->cursorid());
    }
    EXPECT_EQ(ids.size(), cursors.size());
    std::set<CursorId> listed;
    cache->getCursorIds(&listed);
    EXPECT_EQ(listed, ids);
    for (ClientCursor* cc : cursors)
        delete cc;
    // Deleting a cursor also takes it out of the table. The ids were copied into the set earlier,
    // so one can still be looked up without touching a deleted cursor.
    EXPECT_EQ(cache->find(*ids.begin()), nullptr);
}

TEST_F(CursorTest, KillByIdDeletesOwnCursorsAndRefusesUnknownIds) {
    ClientCursor* cc = openCursor();
    const CursorId id = cc->cursorid();
    // The counter covers more than this test's cursor, so the checks compare with its value
    // beforehand and not with a fixed number.
    const long long openBefore = cursorStatsOpen.load();

    // Unknown cache number, and a known cache with an unused lower half.
    EXPECT_FALSE(globalCursorIdCache.eraseCursor(cursorIdFromParts(0xfffffff0, 7), false));
    // Flipping the lowest bit keeps the upper half, so the right cache is reached and the refusal
    // comes from its table. The fixture's one open cursor has the other value.
    EXPECT_FALSE(globalCursorIdCache.eraseCursor(id ^ 1, false));

    CollectionCursorCache::eraseCursorGlobal(id);
    EXPECT_EQ(cursorStatsOpen.load(), openBefore - 1);
    // Taken only after the kill, which is meant for callers that hold no lock.
    Lock::DBRead lk(kNs);
    EXPECT_EQ(collection()->cursorCache()->find(id), nullptr);
}

TEST_F(CursorTest, TheAuthorizedKillNeedsTheRightAndCountsOnlyRealKills) {
    ClientCursor* cursor = openCursor();
    // One id that can be killed and one whose upper half belongs to no cache, so the batch's count
    // can differ from the number of ids passed.
    const CursorId ids[] = {cursor->cursorid(), cursorIdFromParts(0xfffffff0, 1)};

    // Answers with a switchable verdict and notes each question as "namespace action", so the test
    // sees both the outcome and who was asked about what.
    struct KillRight : CatalogAuthorization {
        bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) override {
            asked.push_back(ns.toString() + " " + action.toString());
            return granted;
        }
        bool granted = false;
        std::vector<std::string> asked;
    };
    const unittest::ScopedHook<CatalogAuthorization, KillRight> authorization;

    // Without the right, the first id is refused after one question and the second before any, so
    // the count is 0 and the cursor must still be found.
    EXPECT_EQ(CollectionCursorCache::eraseCursorGlobalIfAuthorized(2, ids), 0);
    {
        Lock::DBRead lk(kNs);
        EXPECT_EQ(collection()->cursorCache()->find(ids[0]), cursor);
    }
    authorization->granted = true;
    // Only the first id leads to a cursor, so 1 of 2 is counted. Over both batches four ids were
    // passed but two questions were asked, both for the real cursor.
    EXPECT_EQ(CollectionCursorCache::eraseCursorGlobalIfAuthorized(2, ids), 1);
    // The id of no collection is refused before anyone is asked.
    EXPECT_EQ(authorization->asked, (std::vector<std::string>{std::string(kNs) + " killCursors",
                                                               std::string(kNs) + " killCursors"}));
    Lock::DBRead lk(kNs);
    EXPECT_EQ(collection()->cursorCache()->find(ids[0]), nullptr);
}

TEST_F(CursorTest, APinnedCursorCannotBeKilledUntilThePinIsReleased) {
    const CursorId id = openCursor()->cursorid();
    {
        // An optional lets the pin be made under one lock, outlive it, and be released at a chosen
        // point under another.
        std::optional<ClientCursorPin> pin;
        {
            Lock::DBRead lk(kNs);
            pin.emplace(collection(), id);
        }
        ASSERT_NE(pin->c(), nullptr);
        // The kill must run without the lock, while the pin is still in place. It throws and
        // leaves the cursor in the table, as the lookup below confirms.
        const auto thrown = unittest::thrownException([&] { CollectionCursorCache::eraseCursorGlobal(id); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 16089);
        EXPECT_EQ(thrown->message, "Cannot kill active cursor " + std::to_string(id));
        Lock::DBRead lk(kNs);
        EXPECT_EQ(collection()->cursorCache()->find(id), pin->c());
        // Released by hand while the lock is held. Locals are destroyed in reverse order, so at
        // the end of the block the lock would go first and the pin would be released without it.
        pin.reset();
    }
    EXPECT_TRUE(globalCursorIdCache.eraseCursor(id, false));
}

TEST_F(CursorTest, AfterTheCollectionIsRebuiltOldIdsFindNothing) {
    const CursorId id = openCursor()->cursorid();
    const long long openBefore = cursorStatsOpen.load();
    dropCollectionObject();
    // The unpinned cursor went with its collection.
    EXPECT_EQ(cursorStatsOpen.load(), openBefore - 1);
    // The upper half of the old id names a number that went with the old cache, so the kill fails
    // at the registry and does not reach the rebuilt collection.
    EXPECT_FALSE(globalCursorIdCache.eraseCursor(id, false));
    Lock::DBRead lk(kNs);
    EXPECT_EQ(collection()->cursorCache()->find(id), nullptr);
    // The rebuilt collection has a cache with a new number, so even an equal random half could not
    // make an old id match.
    EXPECT_NE(collection()->cursorCache()->runtimeId(), idFromCursorId(id));
}

TEST_F(CursorTest, DroppingTheCollectionLeavesAPinnedCursorToItsPin) {
    RecordingRunner* runner = nullptr;
    const CursorId id = openCursor(0, &runner)->cursorid();
    const long long openBefore = cursorStatsOpen.load();
    {
        std::optional<ClientCursorPin> pin;
        {
            Lock::DBRead lk(kNs);
            pin.emplace(collection(), id);
        }
        // The cache goes away while the pin is held. It kills the runner and cuts the cursor's
        // link to the collection, but leaves the cursor object alive, so the pin's pointer stays
        // usable.
        dropCollectionObject();
        ASSERT_NE(pin->c(), nullptr);
        EXPECT_EQ(pin->c()->collection(), nullptr);
        EXPECT_TRUE(runner->killed());
        EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
        EXPECT_EQ(cursorStatsOpen.load(), openBefore);
    }
    // With no collection left to return to, the cursor is deleted when its pin goes, and only then
    // does the count fall.
    EXPECT_EQ(cursorStatsOpen.load(), openBefore - 1);
}

TEST_F(CursorTest, IdleUnpinnedCursorsTimeOutAndOthersDoNot) {
    ClientCursor* idle = openCursor();
    ClientCursor* noTimeout = openCursor(ClientCursor::kQueryOptionNoCursorTimeout);
    ClientCursor* pinned = openCursor();
    // Copied now because the second pass deletes this cursor, after which its pointer must not be
    // read.
    const CursorId idleId = idle->cursorid();
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    // Declared after the lock, so it is destroyed first and the cursor is unpinned while the lock
    // is still held.
    ClientCursorPin pin(collection(), pinned->cursorid());

    // Being idle for exactly the limit is not enough; the one millisecond added by the next pass
    // takes the cursor over it.
    EXPECT_EQ(cache->timeoutCursors(ClientCursor::kIdleTimeoutMillis), 0);
    EXPECT_EQ(cache->find(idleId), idle);
    EXPECT_EQ(cache->timeoutCursors(1), 1);
    EXPECT_EQ(cache->find(idleId), nullptr);
    EXPECT_EQ(cache->find(noTimeout->cursorid()), noTimeout);
    EXPECT_EQ(cache->timeoutCursors(ClientCursor::kIdleTimeoutMillis * 10), 0);
    // A pin prevents the deletion, not the ageing: the passes add 1 limit, 1 millisecond and 10
    // limits, which makes 11 limits and 1 millisecond.
    EXPECT_EQ(pinned->idleTime(), ClientCursor::kIdleTimeoutMillis * 11 + 1);
    delete noTimeout;
}

TEST_F(CursorTest, TheGlobalTimeoutPassReachesEveryCollection) {
    appendDocuments("test.d", {idDocument(1)});
    openCursor();
    {
        Lock::DBRead lk("test.d");
        Collection* d = collection("test.d");
        // The constructor enters the cursor in the collection's cache, so the pointer need not be
        // kept; the timeout pass below deletes it.
        new ClientCursor(d, new RecordingRunner("test.d", d));
    }
    // One cursor in each of two databases' or collections' caches is over the limit by a
    // millisecond, so the pass answers 2.
    EXPECT_EQ(CollectionCursorCache::timeoutCursorsGlobal(ClientCursor::kIdleTimeoutMillis + 1), 2);
}

TEST_F(CursorTest, DocumentNoticesReachRunnersAndCursors) {
    RecordingRunner* parked = nullptr;
    ClientCursor* cc = openCursor(0, &parked);
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    // Belongs to no cursor, unlike the parked one, so the notice has to reach it through the
    // cache's registered runners.
    RecordingRunner loose(kNs, collection());
    cache->registerRunner(&loose);

    const DiskLoc loc(0, 8192);
    cache->invalidateDocument(loc, INVALIDATION_MUTATION);
    for (RecordingRunner* r : {parked, &loose}) {
        ASSERT_EQ(r->notices.size(), 1u);
        EXPECT_EQ(r->notices[0].loc, loc);
        EXPECT_EQ(r->notices[0].type, INVALIDATION_MUTATION);
    }
    // The runner lives on the stack; left registered, it would be a dangling pointer in the cache.
    cache->deregisterRunner(&loose);
    delete cc;
}

TEST_F(CursorTest, DocumentNoticesReachExactlyTheRunnersStillRegistered) {
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    std::vector<std::unique_ptr<RecordingRunner>> runners;
    for (int i = 0; i < 4; ++i) {
        runners.push_back(std::make_unique<RecordingRunner>(kNs, collection()));
        // The first runner finds the cache empty and takes the lone slot; the other three go to
        // the vector.
        cache->registerRunner(runners.back().get());
    }
    // From the middle, from the end, then one that was never registered.
    cache->deregisterRunner(runners[1].get());
    cache->deregisterRunner(runners[3].get());
    RecordingRunner stranger(kNs, collection());
    // Must change nothing: the runners still registered have to be told exactly as before.
    cache->deregisterRunner(&stranger);

    cache->invalidateDocument(DiskLoc(0, 8192), INVALIDATION_DELETION);
    // Runners 0 and 2 are left, one in the slot and one in the vector, so both places are covered
    // by a single notice.
    const std::vector<std::size_t> expectedNotices = {1, 0, 1, 0};
    for (std::size_t i = 0; i < runners.size(); ++i)
        EXPECT_EQ(runners[i]->notices.size(), expectedNotices[i]) << i;
    cache->deregisterRunner(runners[0].get());
    cache->deregisterRunner(runners[2].get());
}

// The runner registered while nothing else is takes a slot of its own; the
// others go to the table. Over generated sequences of registrations,
// deregistrations and an index drop, a notice reaches exactly the runners a
// plain set of the registered ones holds, and the drop kills exactly them.
TEST_F(CursorTest, NoticesReachExactlyTheRegisteredRunnersWhicheverWayTheyWereKept) {
    constexpr int kRunners = 4;
    constexpr int kSteps = 120;
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    std::vector<std::unique_ptr<RecordingRunner>> runners;
    for (int i = 0; i < kRunners; ++i)
        runners.push_back(std::make_unique<RecordingRunner>(kNs, collection()));
    std::set<int> registered;
    std::vector<std::size_t> expectedNotices(kRunners, 0);
    // A fixed seed makes the sequence the same on every run, so a failing step can be reproduced.
    unsigned state = 12345;
    // Unsigned arithmetic wraps, as the generator needs. The result comes from the upper bits
    // because the low bits of such a generator repeat after short periods.
    const auto draw = [&state](unsigned bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE(step);
        const int i = static_cast<int>(draw(kRunners));
        RecordingRunner* runner = runners[i].get();
        // Of 16 values, 0 is the index drop, 1 to 8 register the runner if it is not registered
        // yet, and everything else deregisters it. That includes runners that are not registered,
        // where the call must do nothing.
        const unsigned action = draw(16);
        if (action == 0) {
            cache->invalidateAll(false);
            for (int r = 0; r < kRunners; ++r) {
                EXPECT_EQ(runners[r]->killed(), registered.count(r) == 1) << r;
                if (runners[r]->killed()) {
                    // A killed runner stays killed, so it is replaced before it can be registered
                    // again; the new one has no notices, hence the expected count of 0.
                    runners[r] = std::make_unique<RecordingRunner>(kNs, collection());
                    expectedNotices[r] = 0;
                }
            }
            // Cleared only after the loop, which still needs to know who was registered when the
            // drop came.
            registered.clear();
        } else if (action < 9 && !registered.count(i)) {
            cache->registerRunner(runner);
            registered.insert(i);
        } else {
            cache->deregisterRunner(runner);
            registered.erase(i);
        }
        // Each step uses its own location, so the last notice of a runner proves that it came from
        // this step.
        cache->invalidateDocument(DiskLoc(0, 8192 + step), INVALIDATION_MUTATION);
        for (int r : registered)
            ++expectedNotices[r];
        for (int r = 0; r < kRunners; ++r) {
            // An assertion that stops the test, because the check below reads the last notice and
            // needs the list to be non-empty.
            ASSERT_EQ(runners[r]->notices.size(), expectedNotices[r]) << r;
            if (registered.count(r))
                EXPECT_EQ(runners[r]->notices.back().loc, DiskLoc(0, 8192 + step)) << r;
        }
    }
    for (int r : registered)
        cache->deregisterRunner(runners[r].get());
}

TEST_F(CursorTest, RegisteringARunnerTwiceIsFatalWhereverItIsKept) {
    // Alone, the runner sits in the slot and is registered twice there; otherwise the first holds
    // the slot and the second is registered twice in the vector.
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone);
        EXPECT_DEATH(
            {
                Lock::DBRead lk(kNs);
                CollectionCursorCache* cache = collection()->cursorCache();
                RecordingRunner first(kNs, collection());
                RecordingRunner second(kNs, collection());
                cache->registerRunner(&first);
                RecordingRunner* twice = &first;
                if (!alone) {
                    cache->registerRunner(&second);
                    twice = &second;
                }
                cache->registerRunner(twice);
            },
            "");
    }
}

// A notice skips the cache's mutex while nothing is registered: whatever
// emptied the cache before, the next registration, of either kind, is told.
TEST_F(CursorTest, NoticesReachWhatIsRegisteredAfterTheCacheWasEmptied) {
    const DiskLoc loc(0, 8192);
    // Gives one notice under a lock of its own and answers the runner's running total, not the
    // number from this call.
    const auto noticesOf = [&loc](RecordingRunner* r) {
        Lock::DBRead lk(kNs);
        collection()->cursorCache()->invalidateDocument(loc, INVALIDATION_DELETION);
        return r->notices.size();
    };
    struct Emptying {
        const char* name;
        void (*empty)(ClientCursor* cc);
    };
    // Each row takes the only cursor out by a different path, and each path has to bring the
    // stored entry count back in step with the tables.
    const Emptying emptyings[] = {
        {"deleted", [](ClientCursor* cc) { delete cc; }},
        {"killed by id", [](ClientCursor* cc) { CollectionCursorCache::eraseCursorGlobal(cc->cursorid()); }},
        {"index drop",
         [](ClientCursor*) {
             Lock::DBRead lk(kNs);
             collection()->cursorCache()->invalidateAll(false);
         }},
        {"timed out",
         [](ClientCursor*) {
             Lock::DBRead lk(kNs);
             EXPECT_EQ(collection()->cursorCache()->timeoutCursors(ClientCursor::kIdleTimeoutMillis + 1), 1);
         }},
    };
    for (const Emptying& e : emptyings) {
        SCOPED_TRACE(e.name);
        e.empty(openCursor());

        Collection* c = nullptr;
        {
            Lock::DBRead lk(kNs);
            c = collection();
        }
        RecordingRunner loose(kNs, c);
        // Not registered yet, so the notice must pass it by; the total then goes to 1 while
        // registered and stays at 1 after deregistration.
        EXPECT_EQ(noticesOf(&loose), 0u);
        {
            Lock::DBRead lk(kNs);
            collection()->cursorCache()->registerRunner(&loose);
        }
        EXPECT_EQ(noticesOf(&loose), 1u);
        {
            Lock::DBRead lk(kNs);
            collection()->cursorCache()->deregisterRunner(&loose);
        }
        EXPECT_EQ(noticesOf(&loose), 1u);

        RecordingRunner* parked = nullptr;
        // The same check for the other kind of entry: the cursor's own runner must be told,
        // although the cache was empty just before.
        ClientCursor* again = openCursor(0, &parked);
        EXPECT_EQ(noticesOf(parked), 1u);
        delete again;
    }
}

TEST_F(CursorTest, AnIndexDropKeepsOnlyAggregationRunnerlessAndPinnedCursors) {
    RecordingRunner* plainRunner = nullptr;
    RecordingRunner* aggRunner = nullptr;
    RecordingRunner* pinnedRunner = nullptr;
    // Only the id is kept, because the index drop deletes this cursor.
    const CursorId plain = openCursor(0, &plainRunner)->cursorid();
    ClientCursor* agg = openCursor(0, &aggRunner);
    agg->isAggCursor = true;
    ClientCursor* pinned = openCursor(0, &pinnedRunner);
    Lock::DBRead lk(kNs);
    CollectionCursorCache* cache = collection()->cursorCache();
    ClientCursor* runnerless = new ClientCursor(collection());
    ClientCursorPin pin(collection(), pinned->cursorid());

    cache->invalidateAll(false);
    EXPECT_EQ(cache->find(plain), nullptr);
    EXPECT_EQ(cache->find(agg->cursorid()), agg);
    EXPECT_FALSE(aggRunner->killed());
    EXPECT_EQ(cache->find(runnerless->cursorid()), runnerless);
    EXPECT_EQ(cache->find(pinned->cursorid()), pinned);
    // The pinned cursor survives but its runner does not: it is killed in place, and the cursor
    // keeps its link to the collection, which still exists.
    EXPECT_TRUE(pinnedRunner->killed());
    EXPECT_EQ(pinned->collection(), collection());
    // The two unpinned survivors are deleted by hand; the pinned one is left alone because its pin
    // is still in force.
    delete agg;
    delete runnerless;
}

}  // namespace
}  // namespace telvo
