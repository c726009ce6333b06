// InitializerDependencyGraph: the named start-up steps and their
// prerequisite edges. A node can exist without a function: naming a step as
// somebody's dependent creates its node; prerequisite names only go into the
// set and create nothing. topSort orders the nodes so that every node follows
// all its prerequisites; beyond that the order is the hash table's.
// No lock: the graph is filled and run on the process's initial thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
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
    Status addInitializer(std::string_view name,
                          InitializerFunction fn,
                          const std::vector<std::string>& prerequisites,
                          const std::vector<std::string>& dependents);

    // Empty when no node has that name or the node has no function.
    InitializerFunction getInitializerFunction(const std::string& name) const;

    // Fills sortedNames with every node, prerequisites first. A cycle gives
    // GraphContainsCycle and leaves the cycle's names (first and last the
    // same) in sortedNames; a name without a registered function gives
    // BadValue with that name.
    Status topSort(std::vector<std::string>* sortedNames) const;

    // A node as the sort lists it: its name and its function, both the
    // graph's own, valid while the graph lives.
    struct SortedNode {
        std::string_view name;
        const InitializerFunction* fn;
    };

    // The sort above, listing the nodes themselves: the same nodes in the
    // same order, the same failures, the same cycle left behind.
    Status topSort(std::vector<SortedNode>* sorted) const;

private:
    // Hashes a name as std::hash<std::string> does, so that the tables
    // below place and iterate their names exactly as tables of
    // std::string would; a name is looked up without being copied. Not
    // marked noexcept, so that the tables keep each name's hash beside it
    // as they do for std::string, instead of hashing again whenever they
    // walk a bucket or grow.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>()(name);
        }
    };
    struct NameEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept {
            return a == b;
        }
    };

    // The names, sets and nodes live in the graph's own arena, given back
    // all at once with the graph: a graph only grows.
    using NameSet = std::pmr::unordered_set<std::pmr::string, NameHash, NameEqual>;

    struct InitializerNode {
        using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
        explicit InitializerNode(const allocator_type& allocator) : prerequisites(allocator) {}

        InitializerFunction fn;
        NameSet prerequisites;
        // The sort that entered the node, and the one that finished it
        // (numbers of _sorts; 0 for none): the sort's marks, kept in the
        // node so that a sort looks no name up but its prerequisites'.
        mutable unsigned enteredBySort = 0;
        mutable unsigned finishedBySort = 0;
    };

    using NodeMap = std::pmr::unordered_map<std::pmr::string, InitializerNode, NameHash, NameEqual>;

    // The named node, made without a function when there is none.
    InitializerNode& nodeNamed(std::string_view name);

    // The nodes on the path of the search: a node is entered once per sort,
    // so its entry stands for it.
    using NodePath = std::vector<const NodeMap::value_type*>;

    Status visit(const NodeMap::value_type& entry,
                 unsigned sort,
                 NodePath* inProgressNodes,
                 std::vector<SortedNode>* sorted) const;

    std::pmr::monotonic_buffer_resource _arena;
    NodeMap _nodes{NodeMap::allocator_type(&_arena)};
    // The sorts made so far.
    mutable unsigned _sorts = 0;
};

}  // namespace telvo
