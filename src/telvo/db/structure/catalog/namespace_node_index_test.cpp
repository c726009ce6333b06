#include "telvo/db/structure/catalog/namespace_node_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "telvo/db/structure/catalog/namespace_hash_table.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
// Named, so that the unity batch that compiles this file beside others
// keeps their helpers apart.
namespace node_index_test {
namespace {

constexpr int kNodeSize = static_cast<int>(sizeof(NamespaceHashTable::Node));

// A table laid over a buffer of nodeCount nodes, written node by node as a
// damaged file could hold them.
class TableImage {
public:
    explicit TableImage(int nodeCount)
        : _bytes(static_cast<std::size_t>(nodeCount) * kNodeSize, '\0'),
          _table(_bytes.data(), static_cast<int>(_bytes.size()), "namespace index") {}

    // Writes name into node i with storedHash (0: a killed node, its first
    // byte 0x7F). A name of 128 bytes fills the buffer without a NUL.
    void put(int i, const std::string& name, int storedHash) {
        char* node = _bytes.data() + static_cast<std::size_t>(i) * kNodeSize;
        std::memcpy(node, &storedHash, sizeof(storedHash));
        std::memset(node + 4, 0, Namespace::MaxNsLen);
        std::memcpy(node + 4, name.data(), std::min<std::size_t>(name.size(), Namespace::MaxNsLen));
        if (storedHash == 0)
            node[4] = 0x7f;
    }

    // What a walk over the used nodes sees, as the listing records it.
    void walk(NamespaceNodeIndex& nodes) {
        nodes.beginWalk(_table.stamp(), _table.nodeCount());
        for (int i = 0; i < _table.nodeCount(); ++i) {
            const char* node = _bytes.data() + static_cast<std::size_t>(i) * kNodeSize;
            int storedHash;
            std::memcpy(&storedHash, node, sizeof(storedHash));
            if (storedHash != 0)
                nodes.addUsedNode(i, storedHash, StringData(node + 4, strnlen(node + 4, Namespace::MaxNsLen)));
        }
        nodes.endWalk();
    }

    NamespaceHashTable& table() {
        return _table;
    }
    // The node number of a value the table answered, or -1 for none.
    int nodeOf(const NamespaceDetails* value) const {
        if (!value)
            return -1;
        return static_cast<int>((reinterpret_cast<const char*>(value) - _bytes.data()) / kNodeSize);
    }

private:
    std::vector<char> _bytes;
    NamespaceHashTable _table;
};

// One lookup by both roads: the node found (or -1) and what was logged.
struct Answer {
    int node;
    std::vector<std::string> log;

    bool operator==(const Answer&) const = default;
};

Answer lookUp(TableImage& image, const std::string& name, const NamespaceNodeIndex* nodes) {
    unittest::LogCapture capture;
    const Namespace key(name);
    const NamespaceDetails* value = nodes ? image.table().get(key, *nodes) : image.table().get(key);
    return {image.nodeOf(value), capture.lines()};
}

std::string describe(const Answer& answer) {
    std::string text = "node " + std::to_string(answer.node);
    for (const std::string& line : answer.log)
        text += " [" + line + "]";
    return text;
}

// Over generated tables, damaged as files can be, the index gives the
// search's answer for every name: the first match in probe order within
// the chain limit, by stored hash and name. The tables hold duplicate
// names, stored hashes of other names or of none, killed and empty nodes,
// names of 127 bytes and unterminated ones, matches on both sides of the
// chain limit and of the long-chain warning, chains that wrap at the end,
// and tables with no free node.
TEST(NamespaceNodeIndex, AnswersAsTheSearchOverDamagedTables) {
    std::mt19937 random(20261218);
    // Node counts with a chain limit of 0 (one node examined), 2, 83 and
    // 221 (past the long-chain warning at 200).
    const int nodeCounts[] = {9, 41, 1669, 4421};
    const std::string longName = "test." + std::string(Namespace::MaxNsLen - 6, 'n');
    const int cases = unittest::differentialCases(40);
    for (int c = 0; c < cases; ++c) {
        const int nodeCount = nodeCounts[random() % std::size(nodeCounts)];
        TableImage image(nodeCount);
        const int window = std::max(1, image.table().maxChain());
        std::vector<std::string> names;
        for (int k = 0; k < 12; ++k)
            names.push_back("test.c" + std::to_string(random() % 1000));
        names.push_back(longName);
        names.push_back(longName.substr(0, longName.size() - 1) + "m");
        const bool full = random() % 8 == 0;
        const int used = full ? nodeCount : static_cast<int>(random() % (nodeCount / 2 + 2));
        for (int u = 0; u < used; ++u) {
            const std::string& name = names[random() % names.size()];
            const int hash = Namespace(name).hash();
            const int home = hash % nodeCount;
            int node;
            switch (random() % 4) {
                case 0:  // anywhere
                    node = static_cast<int>(random() % nodeCount);
                    break;
                case 1:  // near either edge of the chain window or of the warning
                    node = (home + window - 2 + static_cast<int>(random() % 4)) % nodeCount;
                    if (random() % 2 == 0)
                        node = (home + 198 + static_cast<int>(random() % 4)) % nodeCount;
                    break;
                default:  // within the window
                    node = (home + static_cast<int>(random() % window)) % nodeCount;
            }
            if (full)
                node = u;
            int storedHash = hash;
            std::string stored = name;
            switch (random() % 10) {
                case 0:
                    storedHash = Namespace(names[random() % names.size()]).hash();
                    break;
                case 1:
                    storedHash = static_cast<int>(random()) | 1;
                    break;
                case 2:
                    storedHash = full ? hash : 0;
                    break;
                case 3:
                    stored = std::string(Namespace::MaxNsLen, 'u');
                    break;
                default:
                    break;
            }
            image.put(node, stored, storedHash);
        }
        // Names stored once, at a distance from their home node about the
        // chain limit or the long-chain warning, or twice, the nearer node
        // written last.
        std::vector<std::string> queries = names;
        for (int k = 0; k < 6 && !full; ++k) {
            const std::string name = "test.far" + std::to_string(random() % 1000);
            const int hash = Namespace(name).hash();
            const int distances[] = {window - 1, window, 199, 200, 201, static_cast<int>(random() % nodeCount)};
            const int distance = distances[random() % std::size(distances)];
            if (k % 3 == 2)
                image.put((hash % nodeCount + distance + 1) % nodeCount, name, hash);
            image.put((hash % nodeCount + distance) % nodeCount, name, hash);
            queries.push_back(name);
        }
        NamespaceNodeIndex nodes;
        image.walk(nodes);
        queries.push_back("test.absent");
        queries.push_back("test.c");
        for (const std::string& name : queries) {
            const Answer plain = lookUp(image, name, nullptr);
            const Answer indexed = lookUp(image, name, &nodes);
            ASSERT_EQ(indexed, plain) << "case " << c << ", " << nodeCount << " nodes, name " << name
                                      << ": indexed " << describe(indexed) << ", plain " << describe(plain);
        }
    }
}

// An index describes its table only once its walk is complete, and only the
// table it walked: otherwise the search answers.
TEST(NamespaceNodeIndex, DescribesOnlyTheTableItWalkedToTheEnd) {
    TableImage image(41);
    const std::string name = "test.a";
    const int home = Namespace(name).hash() % 41;
    image.put(home, name, Namespace(name).hash());
    TableImage other(41);

    NamespaceNodeIndex nodes;
    EXPECT_FALSE(nodes.describes(image.table().stamp()));
    nodes.beginWalk(image.table().stamp(), 41);
    nodes.addUsedNode(home, Namespace(name).hash(), name);
    EXPECT_FALSE(nodes.describes(image.table().stamp()));
    nodes.endWalk();
    EXPECT_TRUE(nodes.describes(image.table().stamp()));
    EXPECT_FALSE(nodes.describes(other.table().stamp()));
    EXPECT_EQ(image.nodeOf(image.table().get(Namespace(name), nodes)), home);

    // Whatever the index says, a table it does not describe is searched.
    other.put(3, name, Namespace(name).hash());
    EXPECT_EQ(other.nodeOf(other.table().get(Namespace(name), nodes)), -1);
}

using NamespaceNodeIndexFileTest = unittest::CatalogTest;

// Every lookup through the listing's index answers as the plain lookup,
// whether the listing read the file (journaling off) or walked the view
// (on), and goes on doing so once names are added and removed after the
// listing was made.
TEST_F(NamespaceNodeIndexFileTest, LookupsThroughTheListingAnswerAsThePlainLookup) {
    std::vector<std::string> names;
    {
        NamespaceIndex file(dir.path().string(), "walked");
        for (int i = 0; i < 300; ++i) {
            names.push_back("walked.c" + std::to_string(i));
            names.push_back("walked.c" + std::to_string(i) + ".$_id_");
        }
        for (const std::string& name : names)
            file.add_ns(name, DiskLoc(), false);
        for (std::size_t i = 0; i < names.size(); i += 7)
            file.kill_ns(names[i]);
    }
    std::vector<std::string> queries = names;
    queries.push_back("walked.absent");
    queries.push_back("walked.added");
    for (const bool journaling : {true, false}) {
        SCOPED_TRACE(journaling);
        const bool savedJournaling = storageGlobalParams.dur;
        storageGlobalParams.dur = journaling;
        {
            NamespaceIndex file(dir.path().string(), "walked");
            file.init();
            NamespaceNodeIndex nodes;
            std::list<std::string> collections;
            file.getNamespaces(collections, true, &nodes);
            for (const std::string& name : queries)
                EXPECT_EQ(file.details(name, &nodes), file.details(name)) << name;
            if (!journaling) {
                file.add_ns("walked.added", DiskLoc(), false);
                file.kill_ns(names[1]);
                for (const std::string& name : queries)
                    EXPECT_EQ(file.details(name, &nodes), file.details(name)) << name;
                EXPECT_NE(file.details("walked.added", &nodes), nullptr);
                EXPECT_EQ(file.details(names[1], &nodes), nullptr);
            }
        }
        storageGlobalParams.dur = savedJournaling;
    }
}

}  // namespace
}  // namespace node_index_test
}  // namespace telvo
