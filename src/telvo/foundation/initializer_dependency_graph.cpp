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
    std::vector<std::string> inProgressNodeNames;
    std::unordered_set<std::string> visitedNodeNames;

    sortedNames->clear();
    for (const NodeMap::value_type& entry : _nodes) {
        Status status =
            visit(entry.first, entry.second, &inProgressNodeNames, &visitedNodeNames, sortedNames);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status InitializerDependencyGraph::visit(const std::string& name,
                                         const InitializerNode& node,
                                         std::vector<std::string>* inProgressNodeNames,
                                         std::unordered_set<std::string>* visitedNodeNames,
                                         std::vector<std::string>* sortedNames) const {
    if (visitedNodeNames->count(name))
        return Status::OK();

    if (!node.fn)
        return Status(ErrorCode::BadValue, name);

    inProgressNodeNames->push_back(name);

    std::vector<std::string>::iterator firstOccurrence =
        std::find(inProgressNodeNames->begin(), inProgressNodeNames->end(), name);
    if (firstOccurrence + 1 != inProgressNodeNames->end()) {
        sortedNames->assign(firstOccurrence, inProgressNodeNames->end());
        std::string reason = "Cycle in dependendcy graph: " + sortedNames->front();
        for (std::size_t i = 1; i < sortedNames->size(); ++i)
            reason += " -> " + (*sortedNames)[i];
        return Status(ErrorCode::GraphContainsCycle, reason);
    }

    for (const std::string& prerequisite : node.prerequisites) {
        NodeMap::const_iterator it = _nodes.find(prerequisite);
        if (it == _nodes.end())
            return Status(ErrorCode::BadValue, prerequisite);
        Status status =
            visit(it->first, it->second, inProgressNodeNames, visitedNodeNames, sortedNames);
        if (!status.isOK())
            return status;
    }

    sortedNames->push_back(name);
    if (inProgressNodeNames->back() != name)
        return Status(ErrorCode::InternalError, "inProgressNodeNames stack corrupt");
    inProgressNodeNames->pop_back();
    visitedNodeNames->insert(name);
    return Status::OK();
}

}  // namespace telvo
