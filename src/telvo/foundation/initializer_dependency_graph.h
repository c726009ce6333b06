// InitializerDependencyGraph: the named start-up steps and their
// prerequisite edges. A node can exist without a function: naming a step as
// somebody's dependent creates its node; prerequisite names only go into the
// set and create nothing. topSort orders the nodes so that every node follows
// all its prerequisites; beyond that the order is the hash table's.
// No lock: the graph is filled and run on the process's initial thread.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telvo/foundation/initializer_function.h"
#include "telvo/foundation/status.h"

namespace telvo {

class InitializerDependencyGraph {
public:
    InitializerDependencyGraph() = default;
    InitializerDependencyGraph(const InitializerDependencyGraph&) = delete;
    InitializerDependencyGraph& operator=(const InitializerDependencyGraph&) = delete;

    // BadValue "Illegal to supply a NULL function" for an empty function,
    // DuplicateKey with the name when the name already has a function.
    Status addInitializer(const std::string& name,
                          const InitializerFunction& fn,
                          const std::vector<std::string>& prerequisites,
                          const std::vector<std::string>& dependents);

    // Empty when no node has that name or the node has no function.
    InitializerFunction getInitializerFunction(const std::string& name) const;

    // Fills sortedNames with every node, prerequisites first. A cycle gives
    // GraphContainsCycle and leaves the cycle's names (first and last the
    // same) in sortedNames; a name without a registered function gives
    // BadValue with that name.
    Status topSort(std::vector<std::string>* sortedNames) const;

private:
    struct InitializerNode {
        InitializerFunction fn;
        std::unordered_set<std::string> prerequisites;
        // The sort that entered the node, and the one that finished it
        // (numbers of _sorts; 0 for none): the sort's marks, kept in the
        // node so that a sort looks no name up but its prerequisites'.
        mutable unsigned enteredBySort = 0;
        mutable unsigned finishedBySort = 0;
    };

    using NodeMap = std::unordered_map<std::string, InitializerNode>;

    // The names on the path of the search, the map's own keys: a name's
    // node is entered once per sort, so its key stands for it.
    using NamePath = std::vector<const std::string*>;

    Status visit(const std::string& name,
                 const InitializerNode& node,
                 unsigned sort,
                 NamePath* inProgressNodeNames,
                 std::vector<std::string>* sortedNames) const;

    NodeMap _nodes;
    // The sorts made so far.
    mutable unsigned _sorts = 0;
};

}  // namespace telvo
