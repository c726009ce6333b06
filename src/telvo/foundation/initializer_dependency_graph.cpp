#include "telvo/foundation/initializer_dependency_graph.h"

#include <algorithm>
#include <utility>

namespace telvo {

InitializerDependencyGraph::InitializerNode& InitializerDependencyGraph::nodeNamed(
    std::string_view name) {
    // One search, as operator[] makes; the key is made in the arena first,
    // and the node and its set take the arena too.
    return _nodes.try_emplace(std::pmr::string(name, &_arena)).first->second;
}

Status InitializerDependencyGraph::addInitializer(std::string_view name,
                                                  InitializerFunction fn,
                                                  const std::vector<std::string>& prerequisites,
                                                  const std::vector<std::string>& dependents) {
    if (!fn)
        return Status(ErrorCode::BadValue, "Illegal to supply a NULL function");

    InitializerNode& node = nodeNamed(name);
    if (node.fn)
        return Status(ErrorCode::DuplicateKey, std::string(name));

    node.fn = std::move(fn);
    node.prerequisites.insert(prerequisites.begin(), prerequisites.end());
    for (const std::string& dependent : dependents)
        nodeNamed(dependent).prerequisites.emplace(name);
    return Status::OK();
}

InitializerFunction InitializerDependencyGraph::getInitializerFunction(const std::string& name) const {
    NodeMap::const_iterator it = _nodes.find(std::string_view(name));
    if (it == _nodes.end())
        return InitializerFunction();
    return it->second.fn;
}

Status InitializerDependencyGraph::topSort(std::vector<std::string>* sortedNames) const {
    std::vector<SortedNode> sorted;
    Status status = topSort(&sorted);
    sortedNames->clear();
    sortedNames->reserve(sorted.size());
    for (const SortedNode& node : sorted)
        sortedNames->emplace_back(node.name);
    return status;
}

Status InitializerDependencyGraph::topSort(std::vector<SortedNode>* sorted) const {
    NodePath inProgressNodes;
    // A sort that ended early leaves marks of its own number behind, which
    // no later sort reads as its own.
    const unsigned sort = ++_sorts;

    sorted->clear();
    sorted->reserve(_nodes.size());
    for (const NodeMap::value_type& entry : _nodes) {
        Status status = visit(entry, sort, &inProgressNodes, sorted);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status InitializerDependencyGraph::visit(const NodeMap::value_type& entry,
                                         unsigned sort,
                                         NodePath* inProgressNodes,
                                         std::vector<SortedNode>* sorted) const {
    const InitializerNode& node = entry.second;
    if (node.finishedBySort == sort)
        return Status::OK();

    if (!node.fn)
        return Status(ErrorCode::BadValue, std::string(entry.first));

    if (node.enteredBySort == sort) {
        // Entered and not finished: the node is on the path, which leads
        // back to it.
        const NodePath::iterator firstOccurrence =
            std::find(inProgressNodes->begin(), inProgressNodes->end(), &entry);
        sorted->clear();
        for (NodePath::iterator it = firstOccurrence; it != inProgressNodes->end(); ++it)
            sorted->push_back({(*it)->first, &(*it)->second.fn});
        sorted->push_back({entry.first, &node.fn});
        std::string reason = "Cycle in dependendcy graph: ";
        reason += sorted->front().name;
        for (std::size_t i = 1; i < sorted->size(); ++i)
            reason.append(" -> ").append((*sorted)[i].name);
        return Status(ErrorCode::GraphContainsCycle, reason);
    }
    node.enteredBySort = sort;
    inProgressNodes->push_back(&entry);

    for (const std::pmr::string& prerequisite : node.prerequisites) {
        NodeMap::const_iterator it = _nodes.find(std::string_view(prerequisite));
        if (it == _nodes.end())
            return Status(ErrorCode::BadValue, std::string(prerequisite));
        Status status = visit(*it, sort, inProgressNodes, sorted);
        if (!status.isOK())
            return status;
    }

    sorted->push_back({entry.first, &node.fn});
    if (inProgressNodes->back() != &entry)
        return Status(ErrorCode::InternalError, "inProgressNodeNames stack corrupt");
    inProgressNodes->pop_back();
    node.finishedBySort = sort;
    return Status::OK();
}

}  // namespace telvo
