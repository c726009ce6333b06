/*
 * Checks what the dependency graph accepts, the order it sorts into and what it reports and leaves
 * behind when a sort fails. Small hand-made graphs pin down single rules; generated ones are
 * sorted both by the graph and by PlainGraph, a simple depth-first search over sets of names, and
 * the two results must agree exactly. That comparison needs both sides to receive the same
 * registrations in the same sequence, because the order among unrelated nodes comes from the hash
 * tables. Nothing here runs an initializer: the functions are only stored, looked up and tested
 * for being non-empty.
 */
#include "telvo/foundation/initializer_dependency_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace telvo {
namespace {

Status doNothing(InitializerContext*) {
    return Status::OK();
}

using Names = std::vector<std::string>;

class InitializerDependencyGraphTest : public ::testing::Test {
protected:
    // The ASSERT leaves only this helper when a registration is refused; the calling test goes on
    // with its next statement.
    void add(const std::string& name, const Names& prerequisites, const Names& dependents = {}) {
        ASSERT_TRUE(graph.addInitializer(name, doNothing, prerequisites, dependents).isOK())
            << name;
    }

    // A name that is not in the list gives sorted.size(), one past the last valid position.
    std::size_t positionOf(const Names& sorted, const std::string& name) {
        return std::find(sorted.begin(), sorted.end(), name) - sorted.begin();
    }

    InitializerDependencyGraph graph;
};

TEST_F(InitializerDependencyGraphTest, EmptyGraphSortsToNothing) {
    // The leftover name shows that the sort clears its output even when there is no node to list.
    Names sorted{"stale"};
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_TRUE(sorted.empty());
}

TEST_F(InitializerDependencyGraphTest, AddRejectsEmptyAndDuplicateFunctions) {
    Status empty = graph.addInitializer("a", InitializerFunction(), {}, {});
    EXPECT_EQ(ErrorCode::BadValue, empty.code());
    EXPECT_EQ("Illegal to supply a NULL function", empty.reason());
    EXPECT_FALSE(graph.getInitializerFunction("a"));

    // This succeeds only because the refused registration above did not use up the name "a".
    add("a", {});
    Status duplicate = graph.addInitializer("a", doNothing, {}, {});
    EXPECT_EQ(ErrorCode::DuplicateKey, duplicate.code());
    EXPECT_EQ("a", duplicate.reason());
    EXPECT_TRUE(graph.getInitializerFunction("a"));
    EXPECT_FALSE(graph.getInitializerFunction("missing"));
}

// D is registered before the nodes it needs, so registration order does not matter. B and C have
// no edge between them and may come out either way round; only positions 0 and 3 are fixed.
TEST_F(InitializerDependencyGraphTest, DiamondSortsPrerequisitesFirst) {
    add("D", {"B", "C"});
    add("B", {"A"});
    add("C", {"A"});
    add("A", {});
    Names sorted;
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    ASSERT_EQ(4u, sorted.size());
    EXPECT_EQ(0u, positionOf(sorted, "A"));
    EXPECT_EQ(3u, positionOf(sorted, "D"));
}

TEST_F(InitializerDependencyGraphTest, DependentsAndPrerequisitesMakeTheSameEdge) {
    // "second" gets its node and the edge from "first" here, before it has a function; its own
    // registration must add "zeroth" to that edge and not replace it.
    add("first", {}, {"second"});
    add("second", {"zeroth"});
    add("zeroth", {});
    Names sorted;
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_LT(positionOf(sorted, "zeroth"), positionOf(sorted, "second"));
    EXPECT_LT(positionOf(sorted, "first"), positionOf(sorted, "second"));
}

TEST_F(InitializerDependencyGraphTest, UnregisteredNamesFailTheSort) {
    // This name has a node without a function, while "neverRegistered" below has no node at all;
    // both must end in the same error.
    add("a", {}, {"onlyADependent"});
    Names sorted;
    Status status = graph.topSort(&sorted);
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ("onlyADependent", status.reason());

    InitializerDependencyGraph other;
    ASSERT_TRUE(other.addInitializer("b", doNothing, {"neverRegistered"}, {}).isOK());
    status = other.topSort(&sorted);
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ("neverRegistered", status.reason());
}

TEST_F(InitializerDependencyGraphTest, CyclesAreReportedWithTheirPath) {
    struct Case {
        std::vector<std::pair<std::string, Names>> nodes;
        Names cycle;  // as found when the search enters at cycle[0]
    };
    const Case cases[] = {
        {{{"A", {"A"}}}, {"A", "A"}},
        {{{"A", {"B"}}, {"B", {"A"}}}, {"A", "B", "A"}},
        {{{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}}, {"A", "B", "C", "A"}},
    };
    for (const Case& c : cases) {
        InitializerDependencyGraph cyclic;
        for (const auto& [name, prerequisites] : c.nodes)
            ASSERT_TRUE(cyclic.addInitializer(name, doNothing, prerequisites, {}).isOK());
        Names sorted;
        Status status = cyclic.topSort(&sorted);
        ASSERT_EQ(ErrorCode::GraphContainsCycle, status.code());
        // The search may enter the cycle at any member: the reported path is
        // a rotation of the expected one.
        ASSERT_EQ(c.cycle.size(), sorted.size());
        EXPECT_EQ(sorted.front(), sorted.back());
        // The closing repeat is dropped before rotating, since only the distinct members may turn:
        // A, B, C, A rotated whole to start at B would give B, C, A, A.
        Names ring(c.cycle.begin(), c.cycle.end() - 1);
        // For a search that entered at B, the ring A, B, C becomes B, C, A and the next line
        // closes it to B, C, A, B. A front name outside the ring leaves the ring unrotated, and
        // the comparison then fails.
        std::rotate(ring.begin(), std::find(ring.begin(), ring.end(), sorted.front()), ring.end());
        ring.push_back(ring.front());
        EXPECT_EQ(ring, sorted);
        std::string text = "Cycle in dependendcy graph: " + sorted[0];
        for (std::size_t i = 1; i < sorted.size(); ++i)
            text += " -> " + sorted[i];
        EXPECT_EQ(text, status.reason());
    }
}

// With a single edge only one order is possible, so the whole list can be compared. The empty
// prerequisite list given with "late" must not wipe out the edge "early" made.
TEST_F(InitializerDependencyGraphTest, LaterRegistrationKeepsEdgesFromEarlierDependents) {
    add("early", {}, {"late"});
    add("late", {});
    Names sorted;
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_EQ((Names{"early", "late"}), sorted);
}


// The plain sort: the same containers filled by the same steps, so that
// they iterate alike, searched with sets of names. The graph's sort must
// give its order, its failures and the names it leaves behind.
class PlainGraph {
public:
    void add(const std::string& name, const Names& prerequisites, const Names& dependents) {
        // The node is made before its dependents' nodes. Insertion order can affect how a hash
        // table iterates, so moving this step could change the expected order.
        Node& node = _nodes[name];
        node.registered = true;
        node.prerequisites.insert(prerequisites.begin(), prerequisites.end());
        // A dependent not yet registered gets a node here with registered still false, which the
        // search reports as BadValue until that name's own add.
        for (const std::string& dependent : dependents)
            _nodes[dependent].prerequisites.insert(name);
    }

    Status topSort(Names* sorted) const {
        // The path and the visited set start empty for each sort, so an earlier failure cannot
        // influence a later one. The search may therefore return on failure without unwinding
        // them.
        Names inProgress;
        std::unordered_set<std::string> visited;
        sorted->clear();
        for (const auto& [name, node] : _nodes) {
            Status status = visit(name, node, &inProgress, &visited, sorted);
            if (!status.isOK())
                return status;
        }
        return Status::OK();
    }

private:
    struct Node {
        bool registered = false;
        std::unordered_set<std::string> prerequisites;
    };

    Status visit(const std::string& name,
                 const Node& node,
                 Names* inProgress,
                 std::unordered_set<std::string>* visited,
                 Names* sorted) const {
        if (visited->count(name))
            return Status::OK();
        if (!node.registered)
            return Status(ErrorCode::BadValue, name);
        inProgress->push_back(name);
        // The name was just pushed, so it is always found. If the first match is the last element
        // the name is new to the path; an earlier match closes a cycle: with A, B, A the match is
        // at 0 and all three names are reported.
        auto first = std::find(inProgress->begin(), inProgress->end(), name);
        if (first + 1 != inProgress->end()) {
            sorted->assign(first, inProgress->end());
            std::string reason = "Cycle in dependendcy graph: " + sorted->front();
            for (std::size_t i = 1; i < sorted->size(); ++i)
                reason += " -> " + (*sorted)[i];
            return Status(ErrorCode::GraphContainsCycle, reason);
        }
        for (const std::string& prerequisite : node.prerequisites) {
            auto it = _nodes.find(prerequisite);
            if (it == _nodes.end())
                return Status(ErrorCode::BadValue, prerequisite);
            Status status = visit(it->first, it->second, inProgress, visited, sorted);
            if (!status.isOK())
                return status;
        }
        sorted->push_back(name);
        // Keeps the path to the nodes still open. If A needs X and B, and B needs A, a finished X
        // left on the path would turn the cycle A, B, A into A, X, B, A.
        inProgress->pop_back();
        // Marked only once finished: marking on entry would make the check at the top return OK
        // for a node still on the path, and no cycle would be found.
        visited->insert(name);
        return Status::OK();
    }

    std::unordered_map<std::string, Node> _nodes;
};

// Generated graphs, acyclic (edges lead to earlier nodes only) or not, with
// names that some never register: each sorted after every registration, so
// that a later sort of the same graph runs over the marks of the earlier
// ones, failed ones included.
TEST(InitializerDependencyGraphGeneratedTest, SortsAsThePlainSort) {
    std::mt19937 random(20261220);
    int cycles = 0;
    int missing = 0;
    int sorts = 0;
    for (int round = 0; round < 300; ++round) {
        const int nodeCount = 1 + static_cast<int>(random() % 40);
        const bool acyclic = round % 2 == 0;
        // Takes effect only in cyclic rounds, as acyclic ones draw from the earlier nodes alone.
        // In round 3 with 10 nodes the range is 12, so node10 and node11 can be named but are
        // never registered.
        const int unregistered = round % 3 == 0 ? 2 : 0;
        InitializerDependencyGraph graph;
        PlainGraph plain;
        std::vector<int> order(nodeCount);
        for (int i = 0; i < nodeCount; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        auto nameOf = [](int i) { return "node" + std::to_string(i); };
        for (int i : order) {
            Names prerequisites;
            Names dependents;
            const int edges = static_cast<int>(random() % 4);
            for (int e = 0; e < edges; ++e) {
                // In an acyclic round node 5 draws from 0 to 4, and node 0 has nothing to draw
                // from, hence the break that also avoids a remainder by zero. In a cyclic round a
                // node may draw itself.
                const int range = acyclic ? i : nodeCount + unregistered;
                if (range == 0)
                    break;
                const int other = static_cast<int>(random() % range);
                if (!acyclic && random() % 2 == 0)
                    dependents.push_back(nameOf(other));
                else
                    prerequisites.push_back(nameOf(other));
            }
            ASSERT_TRUE(graph.addInitializer(nameOf(i), doNothing, prerequisites, dependents).isOK());
            plain.add(nameOf(i), prerequisites, dependents);
            Names sorted{"stale"};
            Names expected;
            const Status status = graph.topSort(&sorted);
            const Status expectedStatus = plain.topSort(&expected);
            ASSERT_EQ(expectedStatus.code(), status.code()) << round;
            ASSERT_EQ(expectedStatus.reason(), status.reason()) << round;
            // Compared after failures too: a cycle leaves its path, and a missing name leaves the
            // nodes finished before it was met.
            ASSERT_EQ(expected, sorted) << round;
            cycles += status.code() == ErrorCode::GraphContainsCycle;
            missing += status.code() == ErrorCode::BadValue;
            sorts += status.isOK();
            // The listing of the nodes themselves, once the round's graph is
            // whole: the same names, each with its function.
            if (i != order.back())
                continue;
            std::vector<InitializerDependencyGraph::SortedNode> nodes;
            const Status nodeStatus = graph.topSort(&nodes);
            ASSERT_EQ(status.toString(), nodeStatus.toString()) << round;
            ASSERT_EQ(sorted.size(), nodes.size()) << round;
            for (std::size_t n = 0; n < nodes.size(); ++n) {
                ASSERT_EQ(sorted[n], nodes[n].name) << round;
                ASSERT_TRUE(*nodes[n].fn) << round;
            }
        }
    }
    // Both kinds of failure were met, and sorts that succeed.
    EXPECT_GT(cycles, 0);
    EXPECT_GT(missing, 0);
    EXPECT_GT(sorts, 0);
}

// Names too long to be held inside a string take the graph's arena: they
// sort as the plain sort sorts them, and the listing of the nodes names
// them alike.
TEST(InitializerDependencyGraphGeneratedTest, LongNamesSortAsThePlainSort) {
    std::mt19937 random(20261221);
    InitializerDependencyGraph graph;
    PlainGraph plain;
    // The fixed part alone has 32 characters, more than common standard libraries store inside the
    // string object.
    auto nameOf = [](int i) { return "an-initializer-with-a-long-name-" + std::to_string(i); };
    for (int i = 0; i < 40; ++i) {
        Names prerequisites;
        Names dependents;
        // Node 0 gets no edges, which keeps the remainder below from dividing by zero. Edges may
        // run both ways between two nodes, so the result can be a cycle; the test asks for equal
        // results, not for success.
        for (int e = 0; e < 3 && i > 0; ++e)
            (random() % 2 ? prerequisites : dependents).push_back(nameOf(random() % i));
        ASSERT_TRUE(graph.addInitializer(nameOf(i), doNothing, prerequisites, dependents).isOK());
        plain.add(nameOf(i), prerequisites, dependents);
    }
    Names sorted;
    Names expected;
    const Status status = graph.topSort(&sorted);
    ASSERT_EQ(plain.topSort(&expected).toString(), status.toString());
    EXPECT_EQ(expected, sorted);
    std::vector<InitializerDependencyGraph::SortedNode> nodes;
    ASSERT_EQ(status.toString(), graph.topSort(&nodes).toString());
    ASSERT_EQ(sorted.size(), nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n)
        EXPECT_EQ(sorted[n], nodes[n].name);
}

}  // namespace
}  // namespace telvo
