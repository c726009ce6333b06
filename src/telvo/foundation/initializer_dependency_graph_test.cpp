#include "telvo/foundation/initializer_dependency_graph.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace telvo {
namespace {

Status doNothing(InitializerContext*) {
    return Status::OK();
}

using Names = std::vector<std::string>;

class InitializerDependencyGraphTest : public ::testing::Test {
protected:
    void add(const std::string& name, const Names& prerequisites, const Names& dependents = {}) {
        ASSERT_TRUE(graph.addInitializer(name, doNothing, prerequisites, dependents).isOK())
            << name;
    }

    std::size_t positionOf(const Names& sorted, const std::string& name) {
        return std::find(sorted.begin(), sorted.end(), name) - sorted.begin();
    }

    InitializerDependencyGraph graph;
};

TEST_F(InitializerDependencyGraphTest, EmptyGraphSortsToNothing) {
    Names sorted{"stale"};
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_TRUE(sorted.empty());
}

TEST_F(InitializerDependencyGraphTest, AddRejectsEmptyAndDuplicateFunctions) {
    Status empty = graph.addInitializer("a", InitializerFunction(), {}, {});
    EXPECT_EQ(ErrorCode::BadValue, empty.code());
    EXPECT_EQ("Illegal to supply a NULL function", empty.reason());
    EXPECT_FALSE(graph.getInitializerFunction("a"));

    add("a", {});
    Status duplicate = graph.addInitializer("a", doNothing, {}, {});
    EXPECT_EQ(ErrorCode::DuplicateKey, duplicate.code());
    EXPECT_EQ("a", duplicate.reason());
    EXPECT_TRUE(graph.getInitializerFunction("a"));
    EXPECT_FALSE(graph.getInitializerFunction("missing"));
}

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
    add("first", {}, {"second"});
    add("second", {"zeroth"});
    add("zeroth", {});
    Names sorted;
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_LT(positionOf(sorted, "zeroth"), positionOf(sorted, "second"));
    EXPECT_LT(positionOf(sorted, "first"), positionOf(sorted, "second"));
}

TEST_F(InitializerDependencyGraphTest, UnregisteredNamesFailTheSort) {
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
        Names ring(c.cycle.begin(), c.cycle.end() - 1);
        std::rotate(ring.begin(), std::find(ring.begin(), ring.end(), sorted.front()), ring.end());
        ring.push_back(ring.front());
        EXPECT_EQ(ring, sorted);
        std::string text = "Cycle in dependendcy graph: " + sorted[0];
        for (std::size_t i = 1; i < sorted.size(); ++i)
            text += " -> " + sorted[i];
        EXPECT_EQ(text, status.reason());
    }
}

TEST_F(InitializerDependencyGraphTest, LaterRegistrationKeepsEdgesFromEarlierDependents) {
    add("early", {}, {"late"});
    add("late", {});
    Names sorted;
    ASSERT_TRUE(graph.topSort(&sorted).isOK());
    EXPECT_EQ((Names{"early", "late"}), sorted);
}

}  // namespace
}  // namespace telvo
