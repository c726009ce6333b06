#include "telvo/foundation/initializer_dependency_graph.h"

#include <algorithm>

namespace telvo {

Status InitializerDependencyGraph::addInitializer(const std::string& name,
                                                  const InitializerFunction& fn,
                                                  const std::vector<std::string>& prerequisites,
                                                  const std::vector<std::string>& dependents) {
    if (!fn)
        return Status(ErrorCode::BadValue, "Illegal to supply a NULL function");

    InitializerNode& node = _nodes[name];
    if (node.fn)
        return Status(ErrorCode::DuplicateKey, name);

    node.fn = fn;
    node.prerequisites.insert(prerequisites.begin(), prerequisites.end());
    for (const std::string& dependent : dependents)
        _nodes[dependent].prerequisites.insert(name);
    return Status::OK();
}

InitializerFunction InitializerDependencyGraph::getInitializerFunction(const std::string& name) const {
    NodeMap::const_iterator it = _nodes.find(name);
    if (it == _nodes.end())
        return InitializerFunction();
    return it->second.fn;
}

Status InitializerDependencyGraph::topSort(std::vector<std::string>* sortedNames) const {
    NamePath inProgressNodeNames;
    // A sort that ended early leaves marks of its own number behind, which
    // no later sort reads as its own.
    const unsigned sort = ++_sorts;

    sortedNames->clear();
    sortedNames->reserve(_nodes.size());
    for (const NodeMap::value_type& entry : _nodes) {
        Status status = visit(entry.first, entry.second, sort, &inProgressNodeNames, sortedNames);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status InitializerDependencyGraph::visit(const std::string& name,
                                         const InitializerNode& node,
                                         unsigned sort,
                                         NamePath* inProgressNodeNames,
                                         std::vector<std::string>* sortedNames) const {
    if (node.finishedBySort == sort)
        return Status::OK();

    if (!node.fn)
        return Status(ErrorCode::BadValue, name);

    if (node.enteredBySort == sort) {
        // Entered and not finished: the node is on the path, which leads
        // back to it.
        const NamePath::iterator firstOccurrence =
            std::find(inProgressNodeNames->begin(), inProgressNodeNames->end(), &name);
        sortedNames->clear();
        for (NamePath::iterator it = firstOccurrence; it != inProgressNodeNames->end(); ++it)
            sortedNames->push_back(**it);
        sortedNames->push_back(name);
        std::string reason = "Cycle in dependendcy graph: " + sortedNames->front();
        for (std::size_t i = 1; i < sortedNames->size(); ++i)
            reason += " -> " + (*sortedNames)[i];
        return Status(ErrorCode::GraphContainsCycle, reason);
    }
    node.enteredBySort = sort;
    inProgressNodeNames->push_back(&name);

    for (const std::string& prerequisite : node.prerequisites) {
        NodeMap::const_iterator it = _nodes.find(prerequisite);
        if (it == _nodes.end())
            return Status(ErrorCode::BadValue, prerequisite);
        Status status = visit(it->first, it->second, sort, inProgressNodeNames, sortedNames);
        if (!status.isOK())
            return status;
    }

    sortedNames->push_back(name);
    if (inProgressNodeNames->back() != &name)
        return Status(ErrorCode::InternalError, "inProgressNodeNames stack corrupt");
    inProgressNodeNames->pop_back();
    node.finishedBySort = sort;
    return Status::OK();
}

}  // namespace telvo
