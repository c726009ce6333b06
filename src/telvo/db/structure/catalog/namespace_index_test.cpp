#include "telvo/db/structure/catalog/namespace_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "telvo/db/operation/client.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_hash_table.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/present_pages.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"
#include "telvo/platform/memory_map.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

constexpr int kNodeSize = 628;
constexpr int kValueOffset = 132;
constexpr int kOneMegabyteNodes = 1669;

std::string readFile(const std::string& path) {
    return unittest::fileBytes(path);
}

int readStoredInt(const std::string& bytes, std::size_t at) {
    int value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

int homeNode(const std::string& name, int nodes = kOneMegabyteNodes) {
    return Namespace(name).hash() % nodes;
}

// Names "test.<prefix><i>" with one home node, count of them.
std::vector<std::string> namesWithOneHome(const std::string& prefix, std::size_t count) {
    std::map<int, std::vector<std::string>> byHome;
    for (int i = 0;; ++i) {
        const std::string name = "test." + prefix + std::to_string(i);
        auto& names = byHome[homeNode(name)];
        names.push_back(name);
        if (names.size() == count)
            return names;
    }
}

using NamespaceIndexTest = unittest::CatalogTest;

// What a lookup answered: the entry's address, "none", or the refusal.
template <typename Lookup>
std::string lookupOutcome(const Lookup& lookup) {
    try {
        const NamespaceDetails* found = lookup();
        return found ? "entry " + std::to_string(reinterpret_cast<std::uintptr_t>(found)) : "none";
    } catch (const DBException& e) {
        return e.toString();
    }
}

// The probing rule written out, one node after another: from the name's
// home node, wrapping after the last; the node holding the name ends the
// search; a search that meets the home node again, or has passed maxChain
// nodes, ends at the first free node it passed, if any. The node found or
// chosen (-1 for none), and whether it holds the name.
struct ReferenceProbe {
    int node;
    bool found;
};

ReferenceProbe referenceFind(const std::vector<char>& buffer, int nodes, int maxChain, const std::string& name) {
    const Namespace key(name);
    const int h = key.hash();
    int i = h % nodes;
    const int start = i;
    int chain = 0;
    int firstFree = -1;
    for (;;) {
        const char* node = buffer.data() + static_cast<std::size_t>(i) * kNodeSize;
        int hash;
        std::memcpy(&hash, node, sizeof(hash));
        if (hash == 0 && firstFree < 0)
            firstFree = i;
        if (hash == h && std::strncmp(node + 4, key.c_str(), Namespace::MaxNsLen) == 0)
            return {i, true};
        ++chain;
        if (++i == nodes)
            i = 0;
        if (i == start)
            return {-1, false};
        if (chain >= maxChain)
            return {firstFree, false};
    }
}

// Over generated tables of 1 to 61 nodes and of 1669, filled in part with
// names at and after their home nodes, under their own hash or another's,
// some killed, some with bytes after their end: every lookup finds the node
// the rule finds, the same through the copy of the keys that a walk of the
// table made (and through copies of that copy, and the copy made only for
// a dense table), a node the copy says a
// lookup stops at is the node the rule finds, and every put writes where
// the rule chooses, or refuses where it chooses none.
TEST_F(NamespaceIndexTest, TableLookupsAndPutsFollowTheProbingRule) {
    std::mt19937 random(20261218);
    const int sizes[] = {1, 2, 3, 9, 19, 21, 41, 61, 1669};
    const int cases = unittest::differentialCases(120);
    // The found names whose node the copy answered for, so that the rule
    // is known to let it answer.
    int answeredFromTheNode = 0;
    int sparseTables = 0;
    int tablesDenseAfterAWait = 0;
    for (int c = 0; c < cases; ++c) {
        const int wholeNodes = sizes[random() % std::size(sizes)];
        std::vector<char> buffer(static_cast<std::size_t>(wholeNodes) * kNodeSize + random() % kNodeSize, 0);
        NamespaceHashTable table(buffer.data(), static_cast<int>(buffer.size()), "namespace index");
        const int nodes = table.nodeCount();
        std::vector<std::string> pool;
        for (int i = 0; i < 12; ++i)
            pool.push_back("test.c" + std::to_string(random() % 40));
        std::string described = std::to_string(nodes) + " nodes:";
        const int filled = static_cast<int>(random() % (nodes + 1));
        for (int k = 0; k < filled; ++k) {
            const std::string& name = pool[random() % pool.size()];
            const int node = (Namespace(name).hash() % nodes + static_cast<int>(random() % 6)) % nodes;
            const int kind = static_cast<int>(random() % 8);
            const int hash = kind == 0 ? 0 : kind == 1 ? Namespace(pool[random() % pool.size()]).hash()
                                                       : Namespace(name).hash();
            char* at = buffer.data() + static_cast<std::size_t>(node) * kNodeSize;
            std::memcpy(at, &hash, sizeof(hash));
            std::memset(at + 4, 0, Namespace::MaxNsLen);
            std::memcpy(at + 4, name.data(), name.size());
            if (kind == 0)
                at[4] = 0x7f;
            // A lookup reads a stored name up to its first NUL only, and a
            // name without one is no name it looks for.
            if (kind == 2)
                std::memcpy(at + 4 + name.size() + 1, "test.c1", 7);
            if (kind == 3)
                std::memset(at + 4 + name.size(), 'x', Namespace::MaxNsLen - name.size());
            const char* const kindNames[] = {"(killed)", "(hash)", "(tail)", "(unterminated)"};
            described += " " + std::to_string(node) + ":" + name + (kind < 4 ? kindNames[kind] : "");
        }
        NamespaceKeys keys;
        table.iterAll([](const Namespace&, StringData, NamespaceDetails&, void*) {}, nullptr, &keys);
        // A copy of the copy answers as it does; one moved from holds no
        // node and answers through the table.
        const NamespaceKeys copied = keys;
        NamespaceKeys movedFrom = copied;
        const NamespaceKeys movedTo = std::move(movedFrom);
        // The copy made only for a dense table holds the nodes the plain
        // copy holds, made before the walk, part way through it or not at
        // all (the tables of 1669 nodes here are sparse).
        NamespaceKeys whenDense(NamespaceKeys::NodeCopy::kWhenDense);
        table.iterAll([](const Namespace&, StringData, NamespaceDetails&, void*) {}, nullptr, &whenDense);
        int usedNodes = 0;
        for (int node = 0; node < nodes; ++node) {
            int hash;
            std::memcpy(&hash, buffer.data() + static_cast<std::size_t>(node) * kNodeSize, sizeof(hash));
            usedNodes += hash != 0;
        }
        const int denseFrom = nodes / static_cast<int>(NamespaceKeys::kDenseFraction);
        const bool denseCopyHasNodes = usedNodes >= denseFrom;
        sparseTables += denseCopyHasNodes ? 0 : 1;
        tablesDenseAfterAWait += denseCopyHasNodes && denseFrom > 0 ? 1 : 0;
        const NamespaceKeys* const copies[] = {&copied, &movedFrom, &movedTo, &whenDense};
        std::vector<std::string> looked = pool;
        looked.push_back("test.c");
        looked.push_back("test.c1test.c1");
        for (const std::string& name : looked) {
            const ReferenceProbe expected = referenceFind(buffer, nodes, table.maxChain(), name);
            NamespaceDetails* found = table.get(Namespace(name));
            NamespaceDetails* const expectedValue = expected.found
                ? reinterpret_cast<NamespaceDetails*>(buffer.data() + static_cast<std::size_t>(expected.node) * kNodeSize +
                                                      kValueOffset)
                : nullptr;
            EXPECT_EQ(found, expectedValue) << name << " in " << described;
            EXPECT_EQ(table.get(Namespace(name), keys), expectedValue) << "through the copy: " << name << " in "
                                                                       << described;
            EXPECT_EQ(table.get(StringData(name), keys), expectedValue) << "by its bytes through the copy: " << name
                                                                        << " in " << described;
            EXPECT_EQ(table.get(StringData(name), NamespaceKeys()), expectedValue) << "by its bytes: " << name << " in "
                                                                                   << described;
            for (const NamespaceKeys* other : copies) {
                EXPECT_EQ(table.get(StringData(name), *other), expectedValue)
                    << "through a copy of the copy: " << name << " in " << described;
            }
            const int sampled[] = {expected.node, static_cast<int>(random() % nodes),
                                   static_cast<int>(random() % nodes) - 1, nodes};
            for (const int at : sampled) {
                const bool stops = table.lookupStopsAt(at, StringData(name), keys);
                EXPECT_TRUE(!stops || (expected.found && expected.node == at))
                    << "the copy says a lookup of " << name << " stops at node " << at << " in " << described;
                EXPECT_FALSE(table.lookupStopsAt(at, StringData(name), NamespaceKeys())) << name << " " << at;
                EXPECT_EQ(table.lookupStopsAt(at, StringData(name), whenDense), denseCopyHasNodes && stops)
                    << "the copy made when dense, of a lookup of " << name << " at node " << at << " in " << described;
                if (stops) {
                    EXPECT_EQ(&table.valueAt(at), expectedValue) << name << " in " << described;
                    ++answeredFromTheNode;
                }
            }
        }
        const std::string& added = pool[random() % pool.size()];
        const ReferenceProbe chosen = referenceFind(buffer, nodes, table.maxChain(), added);
        std::vector<char> before = buffer;
        const NamespaceDetails value(DiskLoc(0, 16), false);
        const bool put = table.put(Namespace(added), value);
        EXPECT_EQ(put, chosen.node >= 0) << added << " in " << described;
        if (put) {
            const char* at = buffer.data() + static_cast<std::size_t>(chosen.node) * kNodeSize;
            EXPECT_EQ(std::string(at + 4), added) << described;
            int hash;
            std::memcpy(&hash, at, sizeof(hash));
            EXPECT_EQ(hash, Namespace(added).hash()) << described;
            std::memcpy(before.data() + static_cast<std::size_t>(chosen.node) * kNodeSize,
                        at, kNodeSize);
        }
        EXPECT_TRUE(before == buffer) << "a put changed another node: " << described;
        if (HasFailure())
            return;
    }
    EXPECT_GT(answeredFromTheNode, 0);
    EXPECT_GT(sparseTables, 0);
    EXPECT_GT(tablesDenseAfterAWait, 0);
}

TEST(NamespaceHashTable, NodeCountIsOddAndTheChainLimitFivePercent) {
    struct Case {
        int fileLength;
        int nodes;
        int maxChain;
    };
    const Case cases[] = {
        {16 * 1024 * 1024, 26715, 1335},
        {1024 * 1024, 1669, 83},
        {628 * 10, 9, 0},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.fileLength);
        NamespaceHashTable table(buffer.data(), c.fileLength, "namespace index");
        EXPECT_EQ(table.nodeCount(), c.nodes) << c.fileLength;
        EXPECT_EQ(table.maxChain(), c.maxChain) << c.fileLength;
    }
}

TEST_F(NamespaceIndexTest, NewFileHasTheConfiguredLength) {
    EXPECT_FALSE(index->nsFileMissing());
    EXPECT_EQ(fs::file_size(index->path()), 1024u * 1024);
    EXPECT_EQ(index->path(), dir.file("test.ns"));

    storageGlobalParams.lenForNewNsFiles = 16 * 1024 * 1024;
    NamespaceIndex big(dir.path().string(), "big");
    EXPECT_TRUE(big.nsFileMissing());
    big.add_ns("big.c", DiskLoc(), false);
    EXPECT_EQ(fs::file_size(dir.file("big.ns")), 16u * 1024 * 1024);
}

TEST_F(NamespaceIndexTest, AddedNamesAreStoredAsNodes) {
    index->add_ns("test.foo", DiskLoc(0, 8192), false);
    TelvoFile::flushAll(true);
    const std::string bytes = readFile(index->path());
    const std::size_t node = static_cast<std::size_t>(homeNode("test.foo")) * kNodeSize;
    EXPECT_EQ(readStoredInt(bytes, node), Namespace("test.foo").hash());
    EXPECT_EQ(std::string(bytes.data() + node + 4), "test.foo");
    EXPECT_EQ(bytes.find_first_not_of('\0', node + 4 + 8), node + kValueOffset + 5);
    EXPECT_EQ(readStoredInt(bytes, node + kValueOffset), 0);         // firstExtent file
    EXPECT_EQ(readStoredInt(bytes, node + kValueOffset + 4), 8192);  // firstExtent offset
    double padding;
    std::memcpy(&padding, bytes.data() + node + kValueOffset + 360, sizeof(padding));
    EXPECT_EQ(padding, 1.0);
    // Nothing outside the node was written.
    EXPECT_EQ(bytes.substr(0, node).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(bytes.substr(node + kNodeSize).find_first_not_of('\0'), std::string::npos);
}

// An index namespace looked up by its parts is the one looked up by its
// whole name: the same entry or none, and the same refusal of a name too
// long or holding a NUL byte, through the listing's copy and without one.
TEST_F(NamespaceIndexTest, IndexNamespacesLookedUpByTheirPartsAreTheWholeNames) {
    const std::string longest(Namespace::MaxNsLen - 1 - std::strlen("test.c.$"), 'n');
    for (const std::string& name : std::vector<std::string>{"test.c", "test.c.$_id_", "test.c.$a_1", "test.c.$" + longest})
        index->add_ns(name, DiskLoc(), false);
    NamespaceKeys keys;
    std::vector<std::string> listed;
    index->getNamespaces(listed, true, &keys);
    const std::pair<std::string, std::string> cases[] = {
        {"test.c", "_id_"}, {"test.c", "a_1"}, {"test.c", "b_1"}, {"test.d", "_id_"}, {"test.c", ""},
        {"", "_id_"}, {"", ""}, {"test.c", longest}, {"test.c", longest + "n"}, {"test.c", longest + "nn"},
        {"test.c", std::string("_id_\0", 5)}, {std::string("test\0.c", 7), "_id_"}};
    for (const auto& lookup : cases) {
        const std::string& parent = lookup.first;
        const std::string& name = lookup.second;
        SCOPED_TRACE(parent + " " + name);
        for (const NamespaceKeys& through : {keys, NamespaceKeys()}) {
            EXPECT_EQ(lookupOutcome([&] { return index->details(parent + ".$" + name, through); }),
                      lookupOutcome([&] { return index->indexDetails(parent, name, through); }));
        }
    }
    EXPECT_NE("none", lookupOutcome([&] { return index->indexDetails("test.c", longest, keys); }));
}

// A name looked up through the listing's copy gets the answer, or the
// refusal, of the lookup that builds a Namespace of it: a name of 128 bytes
// or more, then one holding a NUL byte, is refused before it is looked for.
TEST_F(NamespaceIndexTest, NamesLookedUpThroughTheCopyAreRefusedAsNamespacesRefuseThem) {
    const std::string longest = "test." + std::string(Namespace::MaxNsLen - 1 - std::strlen("test."), 'n');
    for (const std::string& name : std::vector<std::string>{"test.c", longest})
        index->add_ns(name, DiskLoc(), false);
    NamespaceKeys keys;
    std::vector<std::string> listed;
    index->getNamespaces(listed, true, &keys);
    const std::string names[] = {"test.c", "test.d", "", longest, longest + "n", longest + std::string("\0", 1),
                                 std::string("test.c\0", 7), std::string("\0", 1)};
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string plain = lookupOutcome([&] { return index->details(StringData(name)); });
        EXPECT_EQ(lookupOutcome([&] { return index->details(StringData(name), keys); }), plain);
        EXPECT_EQ(lookupOutcome([&] { return index->details(StringData(name), NamespaceKeys()); }), plain);
        // By a position of the listing, whichever name it holds, or past it.
        for (std::size_t listedAt = 0; listedAt <= listed.size(); ++listedAt) {
            EXPECT_EQ(lookupOutcome([&] { return index->listedDetails(StringData(name), listedAt, keys); }), plain)
                << "at position " << listedAt;
        }
    }
    EXPECT_NE("none", lookupOutcome([&] { return index->details(StringData(longest), keys); }));
    EXPECT_NE(lookupOutcome([&] { return index->details(StringData(longest + "n"), keys); }),
              lookupOutcome([&] { return index->details(StringData(std::string("test.c\0", 7)), keys); }));
}

// The free list alone is the file of a database whose first collection was
// never made: it has entries, but none besides the free list.
TEST_F(NamespaceIndexTest, EntriesBesidesOneName) {
    EXPECT_FALSE(index->hasEntries());
    EXPECT_FALSE(index->hasEntries("test.$freelist"));
    index->add_ns("test.$freelist", DiskLoc(), false);
    EXPECT_TRUE(index->hasEntries());
    EXPECT_FALSE(index->hasEntries("test.$freelist"));
    index->add_ns("test.c", DiskLoc(), false);
    EXPECT_TRUE(index->hasEntries("test.$freelist"));
    EXPECT_TRUE(index->hasEntries("test.c"));
}

TEST_F(NamespaceIndexTest, NodesBuiltByHandAreFoundAndListed) {
    // A namespace file image made from the stored layout alone.
    std::string image(1024 * 1024, '\0');
    const auto putNode = [&](const std::string& name, long long datasize) {
        const std::size_t node = static_cast<std::size_t>(homeNode(name)) * kNodeSize;
        const int hash = Namespace(name).hash();
        std::memcpy(&image[node], &hash, 4);
        std::memcpy(&image[node + 4], name.data(), name.size());
        std::memcpy(&image[node + kValueOffset + 168], &datasize, 8);
    };
    putNode("hand.alpha", 1234);
    putNode("hand.alpha.$_id_", 5);
    putNode("hand.$freelist", 6);
    putNode("hand.alpha$extra", 7);
    putNode("hand.system.indexes", 8);
    std::ofstream(dir.file("hand.ns"), std::ios::binary) << image;

    NamespaceIndex hand(dir.path().string(), "hand");
    EXPECT_FALSE(hand.nsFileMissing());
    EXPECT_EQ(hand.details("hand.alpha"), nullptr);  // not open yet
    std::list<std::string> none;
    hand.getNamespaces(none);
    EXPECT_TRUE(none.empty());

    hand.init();
    ASSERT_NE(hand.details("hand.alpha"), nullptr);
    EXPECT_EQ(hand.details("hand.alpha")->dataSize(), 1234);
    EXPECT_EQ(hand.details("hand.beta"), nullptr);
    std::list<std::string> collections;
    hand.getNamespaces(collections);
    collections.sort();
    EXPECT_EQ(collections, std::list<std::string>({"hand.alpha", "hand.system.indexes"}));
}

TEST_F(NamespaceIndexTest, AUsedNodeWithoutANamespaceOfTheDatabaseIsACorruptEntry) {
    // Node 7, away from the sound entry's home node.
    constexpr int kNode = 7;
    const std::string sound = "hand.alpha";
    ASSERT_NE(homeNode(sound), kNode);
    const struct {
        const char* what;
        std::string name;
        std::string reason;  // empty: listed
    } cases[] = {
        {"empty name", "", "its name is empty"},
        {"empty database part", ".alpha", "its database part is empty"},
        {"no dot", "hand", "its name has no '.'"},
        {"another database", "other.alpha", "its name is not in database hand"},
        {"empty collection part", "hand.", "its collection part is empty"},
        {"not terminated", std::string(Namespace::MaxNsLen, 'h'), "its name is not terminated"},
        {"a collection", "hand.beta", ""},
    };
    for (const auto& c : cases) {
        std::string image(1024 * 1024, '\0');
        const auto putNode = [&](std::size_t node, const std::string& name) {
            const int hash = Namespace::MaxNsLen;  // any used mark
            std::memcpy(&image[node * kNodeSize], &hash, 4);
            std::memcpy(&image[node * kNodeSize + 4], name.data(), name.size());
        };
        putNode(static_cast<std::size_t>(homeNode(sound)), sound);
        putNode(kNode, c.name);
        std::ofstream(dir.file("hand.ns"), std::ios::binary) << image;

        NamespaceIndex hand(dir.path().string(), "hand");
        hand.init();
        std::list<std::string> collections;
        if (c.reason.empty()) {
            hand.getNamespaces(collections);
            collections.sort();
            EXPECT_EQ(collections, std::list<std::string>({"hand.alpha", "hand.beta"})) << c.what;
            continue;
        }
        try {
            hand.getNamespaces(collections);
            ADD_FAILURE() << c.what << ": listed";
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), NamespaceIndex::kCorruptEntryCode) << c.what;
            EXPECT_EQ(std::string(e.what()), "corrupt namespace entry at offset " + std::to_string(kNode * kNodeSize) +
                                                 " of " + hand.path() + ": " + c.reason)
                << c.what;
        }
    }
}

// Whatever a used node's name and the database's own name, the listing
// takes or refuses the node as the rules of a namespace of the database say:
// names drawn from pieces of the database's name, dots, dollars and other
// bytes, and names of the longest lengths, under databases with and without
// a dot of their own.
TEST_F(NamespaceIndexTest, AUsedNodeIsJudgedByTheRulesOfANamespaceWhateverTheDatabase) {
    constexpr int kNode = 7;
    const auto expectedReason = [](const std::string& name, const std::string& database) -> std::string {
        if (name.size() == static_cast<std::size_t>(Namespace::MaxNsLen))
            return "its name is not terminated";
        if (name.empty())
            return "its name is empty";
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos)
            return "its name has no '.'";
        if (dot == 0)
            return "its database part is empty";
        if (name.substr(0, dot) != database)
            return "its name is not in database " + database;
        if (dot + 1 == name.size())
            return "its collection part is empty";
        return std::string();
    };
    const std::vector<std::string> databases = {"hand", "ha.nd", "h"};
    const std::vector<std::string> pieces = {"hand", "ha", "nd", "h", ".", ".", "$", "x"};
    std::mt19937 random(87);
    for (int round = 0; round < 18; ++round) {
        const bool longest = round % 6 == 5;
        const std::string& database = databases[(longest ? round / 6 : round) % databases.size()];
        std::string name;
        if (longest) {
            // The longest names: one short of the room, and the whole room.
            name = database + "." +
                std::string(static_cast<std::size_t>(Namespace::MaxNsLen) - database.size() - 1 - (random() % 2), 'x');
        } else {
            // Most names begin as the database's or a near miss of it.
            const std::string starts[] = {database + ".", database, "hand.", "ha.", ""};
            name = starts[random() % std::size(starts)];
            for (int count = static_cast<int>(random() % 3); count > 0; --count)
                name += pieces[random() % pieces.size()];
        }
        std::string image(1024 * 1024, '\0');
        const int hash = Namespace::MaxNsLen;  // any used mark
        std::memcpy(&image[kNode * kNodeSize], &hash, 4);
        std::memcpy(&image[kNode * kNodeSize + 4], name.data(), name.size());
        std::ofstream(dir.file(database + ".ns"), std::ios::binary) << image;

        NamespaceIndex index(dir.path().string(), database);
        index.init();
        std::vector<std::string> listed;
        const std::string reason = expectedReason(name, database);
        const std::string what = "database " + database + ", name " + name;
        try {
            index.getNamespaces(listed, true);
            EXPECT_EQ(reason, "") << what;
            const bool collection = name.find('$') == std::string::npos;
            EXPECT_EQ(listed, collection ? std::vector<std::string>{name} : std::vector<std::string>{}) << what;
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), NamespaceIndex::kCorruptEntryCode) << what;
            EXPECT_EQ(std::string(e.what()), "corrupt namespace entry at offset " + std::to_string(kNode * kNodeSize) +
                                                 " of " + index.path() + ": " + reason)
                << what;
        }
    }
}

TEST_F(NamespaceIndexTest, TheOplogOfMasterSlaveIsACollection) {
    NamespaceIndex local(dir.path().string(), "local");
    local.add_ns("local.oplog.$main", DiskLoc(), true);
    local.add_ns("local.oplog.$other", DiskLoc(), false);
    local.add_ns("local.me", DiskLoc(), false);
    std::list<std::string> collections;
    local.getNamespaces(collections);
    collections.sort();
    EXPECT_EQ(collections, std::list<std::string>({"local.me", "local.oplog.$main"}));
    EXPECT_TRUE(unittest::failsVerify([&] { local.getNamespaces(collections, false); }, "onlyCollections"));
}

TEST_F(NamespaceIndexTest, KilledNodesKeepTheirBytesButHashAndFirstByte) {
    index->add_ns("test.gone", DiskLoc(0, 8192), false);
    const std::size_t node = static_cast<std::size_t>(homeNode("test.gone")) * kNodeSize;
    const std::string before = readFile(index->path());
    index->kill_ns("test.gone");
    EXPECT_EQ(index->details("test.gone"), nullptr);
    const std::string after = readFile(index->path());
    EXPECT_EQ(readStoredInt(after, node), 0);
    EXPECT_EQ(static_cast<unsigned char>(after[node + 4]), 0x7f);
    EXPECT_EQ(after.substr(node + 5, kNodeSize - 5), before.substr(node + 5, kNodeSize - 5));
}

TEST_F(NamespaceIndexTest, ProbingPassesHolesAndReusesThem) {
    const std::vector<std::string> names = namesWithOneHome("c", 2);
    const std::size_t home = static_cast<std::size_t>(homeNode(names[0])) * kNodeSize;
    index->add_ns(names[0], DiskLoc(0, 1), false);
    index->add_ns(names[1], DiskLoc(0, 2), false);
    std::string bytes = readFile(index->path());
    EXPECT_EQ(std::string(bytes.data() + home + 4), names[0]);
    EXPECT_EQ(std::string(bytes.data() + home + kNodeSize + 4), names[1]);

    index->kill_ns(names[0]);
    ASSERT_NE(index->details(names[1]), nullptr);
    EXPECT_EQ(index->details(names[1])->firstExtent(), DiskLoc(0, 2));

    index->add_ns(names[0], DiskLoc(0, 3), false);
    bytes = readFile(index->path());
    EXPECT_EQ(std::string(bytes.data() + home + 4), names[0]);
    EXPECT_EQ(index->details(names[0])->firstExtent(), DiskLoc(0, 3));

    // Adding a present name overwrites its value in place.
    index->add_ns(names[0], DiskLoc(0, 4), false);
    EXPECT_EQ(index->details(names[0])->firstExtent(), DiskLoc(0, 4));
}

TEST_F(NamespaceIndexTest, AChainFromTheLastNodeGoesOnAtTheFirst) {
    std::vector<std::string> names;
    for (int i = 0; names.size() < 3; ++i) {
        const std::string name = "test.w" + std::to_string(i);
        if (homeNode(name) == kOneMegabyteNodes - 1)
            names.push_back(name);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        index->add_ns(names[i], DiskLoc(0, static_cast<int>(i + 1)), false);
    const std::string bytes = readFile(index->path());
    EXPECT_EQ(std::string(bytes.data() + static_cast<std::size_t>(kOneMegabyteNodes - 1) * kNodeSize + 4), names[0]);
    EXPECT_EQ(std::string(bytes.data() + 4), names[1]);
    EXPECT_EQ(std::string(bytes.data() + kNodeSize + 4), names[2]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_NE(index->details(names[i]), nullptr) << names[i];
        EXPECT_EQ(index->details(names[i])->firstExtent(), DiskLoc(0, static_cast<int>(i + 1)));
    }
    EXPECT_EQ(index->details("test.w_absent"), nullptr);
}

TEST_F(NamespaceIndexTest, AFullChainRefusesTheNextName) {
    const std::vector<std::string> names = namesWithOneHome("t", 84);
    for (int i = 0; i < 83; ++i)
        index->add_ns(names[i], DiskLoc(), false);
    unittest::LogCapture logs;
    try {
        index->add_ns(names[83], DiskLoc(), false);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 10081);
        EXPECT_EQ(std::string(e.what()), "too many namespaces/collections");
    }
    EXPECT_EQ(logs.count("error: hashtable namespace index max chain reached:83"), 1);
    EXPECT_NE(index->details(names[82]), nullptr);
}

TEST_F(NamespaceIndexTest, KillingALongNameLeavesOtherNamesAlone) {
    const std::string longName = "test." + std::string(116, 'l');
    ASSERT_EQ(longName.size(), 121u);
    index->add_ns(longName, DiskLoc(), false);
    index->add_ns(longName + "$extra", DiskLoc(), false);
    index->kill_ns(longName);
    EXPECT_EQ(index->details(longName), nullptr);
    EXPECT_NE(index->details(longName + "$extra"), nullptr);

    const std::string name = "test.short";
    index->add_ns(name, DiskLoc(), false);
    index->add_ns(name + "$extra", DiskLoc(), false);
    index->add_ns(name + "$extrb", DiskLoc(), false);
    index->kill_ns(name);
    EXPECT_EQ(index->details(name + "$extra"), nullptr);
    EXPECT_EQ(index->details(name + "$extrb"), nullptr);
}

TEST_F(NamespaceIndexTest, NamesNeedADotAndTheWriteLock) {
    try {
        index->add_ns("nodot", DiskLoc(), false);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 17315);
        EXPECT_EQ(std::string(e.what()), "no . in ns");
    }
    std::thread([&] {
        Client::initThread("unlocked");
        try {
            index->add_ns("test.x", DiskLoc(), false);
            ADD_FAILURE();
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), 16105);
        }
        Client::detachThread(std::string());
    }).join();
}

TEST_F(NamespaceIndexTest, FilesOfTheWrongLengthAreRefused) {
    for (const std::uintmax_t length : {std::uintmax_t{16 * 1024 * 1024 + 4096}, std::uintmax_t{0}}) {
        SCOPED_TRACE(length);
        std::ofstream(dir.file("odd.ns"), std::ios::binary).close();
        fs::resize_file(dir.file("odd.ns"), length);
        NamespaceIndex odd(dir.path().string(), "odd");
        unittest::LogCapture logs;
        try {
            odd.init();
            ADD_FAILURE();
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), 10079);
            EXPECT_EQ(std::string(e.what()), "bad .ns file length, cannot open database");
        }
        EXPECT_EQ(logs.count("bad .ns file: " + dir.file("odd.ns")), 1);
    }

    storageGlobalParams.lenForNewNsFiles = 1024 * 1024 - 1;
    NamespaceIndex tiny(dir.path().string(), "tiny");
    try {
        tiny.init();
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 10343);
    }
}

// What listing a namespace file gives: the collections in node order, or
// the failure's code and text; and whether any node is used.
struct NamespaceListing {
    std::list<std::string> collections;
    std::string failure;
    // "yes", "no", or the failure's code and text.
    std::string hasEntries;

    bool operator==(const NamespaceListing&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NamespaceListing& listing) {
    out << "entries: " << listing.hasEntries << ", ";
    if (!listing.failure.empty())
        return out << "fails: " << listing.failure;
    out << "lists:";
    for (const std::string& name : listing.collections)
        out << ' ' << name;
    return out;
}

// Opens database "hand" with journaling on or off, lets change alter the
// open index, and lists it.
NamespaceListing listHand(const std::string& dir,
                          bool journaling,
                          const std::function<void(NamespaceIndex&)>& change = nullptr) {
    NamespaceListing listing;
    const bool savedJournaling = storageGlobalParams.dur;
    storageGlobalParams.dur = journaling;
    {
        NamespaceIndex hand(dir, "hand");
        hand.init();
        if (change)
            change(hand);
        const auto failureOf = [](const DBException& e) { return std::to_string(e.getCode()) + " " + e.what(); };
        try {
            hand.getNamespaces(listing.collections);
        } catch (const DBException& e) {
            listing.failure = failureOf(e);
        }
        try {
            listing.hasEntries = hand.hasEntries() ? "yes" : "no";
        } catch (const DBException& e) {
            listing.hasEntries = failureOf(e);
        }
    }
    storageGlobalParams.dur = savedJournaling;
    return listing;
}

// A node written into a namespace file image: its index and its name; a
// killed node has hash 0 and a first byte 0x7F.
struct ImageNode {
    int node;
    std::string name;
    bool killed;
};

void putImageNode(std::string& image, const ImageNode& n) {
    const std::size_t at = static_cast<std::size_t>(n.node) * kNodeSize;
    const int hash = n.killed ? 0 : (n.name.empty() ? 1 : Namespace(n.name.substr(0, Namespace::MaxNsLen - 1)).hash());
    std::memcpy(&image[at], &hash, sizeof(hash));
    std::memset(&image[at + 4], 0, Namespace::MaxNsLen);
    std::memcpy(&image[at + 4], n.name.data(), std::min<std::size_t>(n.name.size(), Namespace::MaxNsLen));
    if (n.killed)
        image[at + 4] = 0x7f;
}

std::string describeImage(std::size_t length, const std::vector<ImageNode>& nodes) {
    std::string text = std::to_string(length) + "-byte file:";
    for (const ImageNode& n : nodes)
        text += "\n    node " + std::to_string(n.node) + (n.killed ? " killed " : " ") + "'" + n.name + "'";
    return text;
}

// Journaling off, the listing walks the view that is the file; on, the
// private view. Over generated files both give the same answer: the same
// names in the same order, the same failure for a corrupt entry, nodes past
// the table's odd node count ignored.
TEST_F(NamespaceIndexTest, ListingTheFileAndWalkingTheViewAgree) {
    std::mt19937 random(20261216);
    const int cases = unittest::differentialCases(60);
    for (int c = 0; c < cases; ++c) {
        // 4 MB holds an even number of whole nodes: the last is not the
        // table's.
        const std::size_t length = (random() % 2 == 0 ? 1 : 4) * 1024 * 1024;
        const int wholeNodes = static_cast<int>(length / kNodeSize);
        const int candidates[] = {0, 1, 199, 200, 201, 399, 400, wholeNodes - 2, wholeNodes - 1};
        std::vector<ImageNode> nodes;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            const int node = random() % 3 == 0 ? candidates[random() % std::size(candidates)]
                                               : static_cast<int>(random() % wholeNodes);
            const int kind = static_cast<int>(random() % 40);
            const std::string collection = "hand.c" + std::to_string(random() % 50);
            std::string name = collection;
            if (kind < 4)
                name += ".$_id_";
            else if (kind < 5)
                name += "$extra";
            else if (kind < 6)
                name = "hand.$freelist";
            else if (kind == 6)
                name = random() % 2 == 0 ? "other.c" : "hand.";
            else if (kind == 7)
                name = std::string(Namespace::MaxNsLen, 'h');
            nodes.push_back({node, name, kind == 8});
        }
        // Whether the roads disagree over a file of these nodes.
        const auto disagree = [&](const std::vector<ImageNode>& written) {
            std::string image(length, '\0');
            for (const ImageNode& n : written)
                putImageNode(image, n);
            std::ofstream(dir.file("hand.ns"), std::ios::binary | std::ios::trunc) << image;
            return listHand(dir.path().string(), true) != listHand(dir.path().string(), false);
        };
        if (!disagree(nodes))
            continue;
        // The fewest nodes that still show it.
        for (std::size_t i = nodes.size(); i-- > 0;) {
            std::vector<ImageNode> fewer = nodes;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            if (disagree(fewer))
                nodes = fewer;
        }
        disagree(nodes);
        ADD_FAILURE() << describeImage(length, nodes) << "\n  from the view: " << listHand(dir.path().string(), true)
                      << "\n  from the file: " << listHand(dir.path().string(), false);
        return;
    }
}

// A listed name's entry is the node the listing stood on only where a
// lookup of the name stops there: a second node of the name in its chain
// answers with the first, a node under another name's hash or beyond the
// chain's reach answers none, as the lookup does.
TEST_F(NamespaceIndexTest, AListedNamesEntryIsTheOneItsLookupFinds) {
    const std::size_t length = 1024 * 1024;
    const int home = homeNode("hand.c");
    const int reach = NamespaceHashTable(nullptr, static_cast<int>(length), "namespace index").maxChain();
    struct Case {
        std::vector<ImageNode> nodes;
        std::string otherHash;  // written as the hash of the last node when not empty
    };
    const Case cases[] = {
        {{{home, "hand.c", false}}, ""},
        {{{home + 1, "hand.c", false}}, ""},
        {{{home, "hand.c", false}, {home + 2, "hand.c", false}}, ""},
        {{{home, "hand.c", true}, {home + 1, "hand.c", false}}, ""},
        {{{home, "hand.d", false}, {home + 1, "hand.c", false}}, ""},
        {{{home + 1, "hand.c", false}}, "hand.d"},
        {{{home, "hand.c", false}, {home + 1, "hand.c", false}}, "hand.d"},
        {{{(home + reach) % kOneMegabyteNodes, "hand.c", false}}, ""},
        {{{(home + reach - 1) % kOneMegabyteNodes, "hand.c", false}}, ""},
    };
    for (const Case& c : cases) {
        std::string image(length, '\0');
        for (const ImageNode& n : c.nodes)
            putImageNode(image, n);
        if (!c.otherHash.empty()) {
            const int hash = Namespace(c.otherHash).hash();
            std::memcpy(&image[static_cast<std::size_t>(c.nodes.back().node) * kNodeSize], &hash, sizeof(hash));
        }
        std::ofstream(dir.file("hand.ns"), std::ios::binary | std::ios::trunc) << image;
        NamespaceIndex hand(dir.path().string(), "hand");
        hand.init();
        NamespaceKeys keys;
        std::vector<std::string> listed;
        hand.getNamespaces(listed, true, &keys);
        SCOPED_TRACE(describeImage(length, c.nodes) + (c.otherHash.empty() ? "" : ", the last under another hash"));
        for (std::size_t at = 0; at < listed.size(); ++at) {
            EXPECT_EQ(lookupOutcome([&] { return hand.listedDetails(listed[at], at, keys); }),
                      lookupOutcome([&] { return hand.details(StringData(listed[at])); }))
                << listed[at] << " at position " << at;
        }
    }
}

// A walk that has written part of its output asks for the pages that the
// rest of the walk, at the same rate, will write: from the end of what it
// wrote to that rate's reach over the whole table, within the room; never
// for a walk that has walked nothing or everything.
TEST(NamespaceKeys, APrefaultReachesAsFarAsTheWalksRateOverTheTable) {
    const std::size_t page = platform::systemPageSize();
    constexpr std::size_t kPages = 12;
    const struct {
        std::size_t writtenPages;
        std::size_t capacityPages;
        std::size_t walked;
        std::size_t total;
        const char* present;
    } cases[] = {
        {1, 12, 1, 4, "111100000000"},
        {2, 12, 10, 40, "111111110000"},
        {1, 3, 1, 4, "111000000000"},
        {2, 12, 3, 4, "110000000000"},
        {1, 12, 0, 4, "100000000000"},
        {2, 12, 4, 4, "110000000000"},
    };
    void* probe = nullptr;
    ASSERT_EQ(0, platform::allocateAnonymousBlock(page, page, &probe));
    const int probed = platform::prefaultForWriting(probe, page);
    EXPECT_EQ(0, platform::freeAnonymousBlock(probe, page));
    if (probed == EINVAL)
        GTEST_SKIP() << "this kernel cannot make pages present on request";
    for (const auto& c : cases) {
        void* block = nullptr;
        ASSERT_EQ(0, platform::allocateAnonymousBlock(kPages * page, page, &block));
        char* bytes = static_cast<char*>(block);
        std::memset(bytes, 'n', c.writtenPages * page);
        NamespaceKeys::prefaultExpectedOutput(bytes, c.writtenPages * page, c.capacityPages * page, c.walked,
                                              c.total);
        EXPECT_EQ(unittest::presentPages(bytes, kPages), c.present) << c.writtenPages << " of " << c.capacityPages << " pages after " << c.walked
                                      << " of " << c.total << " nodes";
        EXPECT_EQ(std::string(c.writtenPages * page, 'n'), std::string(bytes, c.writtenPages * page));
        EXPECT_EQ(std::string((kPages - c.writtenPages) * page, '\0'),
                  std::string(bytes + c.writtenPages * page, (kPages - c.writtenPages) * page));
        EXPECT_EQ(0, platform::freeAnonymousBlock(block, kPages * page));
    }
}

// The listing of the collections is getNamespaces' list, and its cursor
// walks it in order, each name with the entry its lookup finds, whether it
// reads the index specs ahead or not; a listing of no collection is walked
// at once.
TEST_F(NamespaceIndexTest, TheListingsCursorGivesEachListedNameWithItsEntry) {
    const NamespaceIndex::Listing none = index->listCollections();
    EXPECT_TRUE(none.names.empty());
    EXPECT_TRUE(NamespaceIndex::ListingCursor(*index, none.names, none.keys, extents.get()).atEnd());
    for (const std::string& name : {"test.b", "test.a", "test.a.$_id_", "test.c", "test.d", "test.e"})
        index->add_ns(name, DiskLoc(), false);
    std::vector<std::string> listed;
    index->getNamespaces(listed, true);
    const NamespaceIndex::Listing listing = index->listCollections();
    EXPECT_EQ(listing.names, listed);
    for (const ExtentManager* records : {static_cast<const ExtentManager*>(extents.get()),
                                         static_cast<const ExtentManager*>(nullptr)}) {
        std::vector<std::string> walked;
        for (NamespaceIndex::ListingCursor entry(*index, listing.names, listing.keys, records); !entry.atEnd();
             entry.next()) {
            walked.push_back(entry.name());
            EXPECT_EQ(entry.details(), index->details(StringData(entry.name()))) << entry.name();
            EXPECT_NE(entry.details(), nullptr) << entry.name();
        }
        EXPECT_EQ(walked, listed);
    }
}

// The listing for the lookups that follow it gives getNamespaces' names
// into a list, the plain road, over generated files sparse and dense (a
// dense one has its copy's room made present ahead of the walk), and each
// listed name's entry is the one its lookup finds.
TEST_F(NamespaceIndexTest, TheListingForLookupsIsThePlainListingSparseOrDense) {
    std::mt19937 random(20270101);
    const int cases = unittest::differentialCases(12);
    for (int c = 0; c < cases; ++c) {
        std::string image(1024 * 1024, '\0');
        const int used = static_cast<int>(c % 3 == 0 ? random() % 100 : random() % 1400);
        for (int i = 0; i < used; ++i) {
            std::string name = "hand.c" + std::to_string(random() % 5000);
            if (random() % 3 == 0)
                name += ".$_id_";
            putImageNode(image, {static_cast<int>(random() % kOneMegabyteNodes), name, random() % 9 == 0});
        }
        std::ofstream(dir.file("hand.ns"), std::ios::binary | std::ios::trunc) << image;
        NamespaceIndex hand(dir.path().string(), "hand");
        hand.init();
        std::list<std::string> plain;
        hand.getNamespaces(plain);
        const NamespaceIndex::Listing listing = hand.listCollections();
        ASSERT_EQ(std::vector<std::string>(plain.begin(), plain.end()), listing.names) << used << " nodes written";
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            const std::string& name = listing.names[i];
            ASSERT_EQ(hand.listedDetails(name, i, listing.keys), hand.details(StringData(name))) << name;
        }
    }
}

// Whatever the road, the listing shows what the view holds: with
// journaling on, a change in the private view that the file does not have.
TEST_F(NamespaceIndexTest, TheListingShowsTheViewsChanges) {
    std::string image(1024 * 1024, '\0');
    putImageNode(image, {homeNode("hand.alpha"), "hand.alpha", false});
    for (const bool journaling : {false, true}) {
        SCOPED_TRACE(journaling);
        std::ofstream(dir.file("hand.ns"), std::ios::binary | std::ios::trunc) << image;
        const NamespaceListing listing = listHand(dir.path().string(), journaling, [&](NamespaceIndex& hand) {
            char* const node = reinterpret_cast<char*>(hand.details("hand.alpha")) - kValueOffset;
            if (journaling)
                MemoryMappedFile::makeRangeWritable(node, kNodeSize);
            std::memcpy(node + 4, "hand.gamma", sizeof("hand.gamma"));
        });
        EXPECT_EQ(listing.collections, std::list<std::string>({"hand.gamma"}));
        EXPECT_EQ(readFile(dir.file("hand.ns")).substr(static_cast<std::size_t>(homeNode("hand.alpha")) * kNodeSize + 4, 10),
                  journaling ? "hand.alpha" : "hand.gamma");
    }
}

// A file cut short under its view, shared or private, is refused with its
// name, not read past its end.
TEST_F(NamespaceIndexTest, AFileCutShortUnderItsViewIsRefused) {
    for (const bool journaling : {false, true}) {
        SCOPED_TRACE(journaling);
        std::string image(1024 * 1024, '\0');
        putImageNode(image, {homeNode("hand.alpha"), "hand.alpha", false});
        std::ofstream(dir.file("hand.ns"), std::ios::binary | std::ios::trunc) << image;
        const std::string path = dir.file("hand.ns");
        const NamespaceListing listing =
            listHand(dir.path().string(), journaling, [&](NamespaceIndex&) { fs::resize_file(path, 512 * 1024); });
        const std::string refusal = std::to_string(NamespaceIndex::kUnreadableFileCode) +
            " cannot read namespace file " + path +
            " at offset 524288: the file is shorter than its mapped length 1048576";
        EXPECT_EQ(listing.failure, refusal);
        EXPECT_EQ(listing.hasEntries, refusal);
    }
}

TEST_F(NamespaceIndexTest, DirectoryPerDatabase) {
    storageGlobalParams.directoryperdb = true;
    NamespaceIndex own(dir.path().string(), "own");
    EXPECT_EQ(own.path(), (dir.path() / "own" / "own.ns").string());
    own.add_ns("own.c", DiskLoc(), false);
    EXPECT_TRUE(fs::exists(dir.path() / "own" / "own.ns"));
}

}  // namespace
}  // namespace telvo
