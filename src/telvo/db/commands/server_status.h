// The parts of the serverStatus reply, registered by the subsystems next to
// the data they report: ServerStatusSection, a named sub-document made on
// request, and ServerStatusMetric, one named value placed by its dotted name
// into the MetricTree that the command renders after the sections ("metrics"
// for plain names, the top level for names that start with a ".").
//
// Sections and metrics are static objects; their constructors register them
// on the start-up thread, and the registries are only read afterwards, so
// any number of threads may run serverStatus at once. A section registered
// after the first serverStatus run is refused (verify "! _runCalled").
// Registries and tree nodes are never freed; nothing is unregistered.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/stats/timer_stats.h"
#include "telvo/util/counter.h"

namespace telvo {

class OpCounters;

class ServerStatusSection {
public:
    explicit ServerStatusSection(const std::string& sectionName);
    virtual ~ServerStatusSection() = default;
    ServerStatusSection(const ServerStatusSection&) = delete;
    ServerStatusSection& operator=(const ServerStatusSection&) = delete;

    const std::string& getSectionName() const {
        return _sectionName;
    }

    // Shown when the request has no field of the section's name.
    virtual bool includeByDefault() const = 0;
    // What a caller must hold to see the section; the base asks nothing.
    virtual void addRequiredPrivileges(std::vector<Privilege>* out) {
        (void)out;
    }
    // The section's document; configElement is the request's field of the
    // section's name (end-of-object without one). Empty: nothing to show.
    virtual BSONObj generateSection(const BSONElement& configElement) const = 0;

private:
    const std::string _sectionName;
};

class ServerStatusMetric {
public:
    explicit ServerStatusMetric(const std::string& name);
    virtual ~ServerStatusMetric() = default;
    ServerStatusMetric(const ServerStatusMetric&) = delete;
    ServerStatusMetric& operator=(const ServerStatusMetric&) = delete;

    const std::string& getMetricName() const {
        return _name;
    }
    // Appends the metric's value (normally one field named by the leaf name)
    // to the document of the tree node that holds it.
    virtual void appendAtLeaf(BSONObjBuilder& b) const = 0;

    // The text after the last '.', the whole name without one.
    static std::string parseLeafName(const std::string& name);

protected:
    const std::string _name;
    const std::string _leafName;
};

// A metric over a variable of its owner: Counter64 and an atomic 64-bit
// counter as a 64-bit integer, int as a 32-bit one, TimerStats as its
// report document ({num, totalMillis}).
template <typename T>
class ServerStatusMetricField : public ServerStatusMetric {
public:
    ServerStatusMetricField(const std::string& name, const T* t) : ServerStatusMetric(name), _t(t) {}
    void appendAtLeaf(BSONObjBuilder& b) const override;

private:
    const T* const _t;  // not owned
};

template <>
inline void ServerStatusMetricField<Counter64>::appendAtLeaf(BSONObjBuilder& b) const {
    b.append(_leafName, _t->get());
}
template <>
inline void ServerStatusMetricField<std::atomic<long long>>::appendAtLeaf(BSONObjBuilder& b) const {
    b.append(_leafName, _t->load());
}
template <>
inline void ServerStatusMetricField<int>::appendAtLeaf(BSONObjBuilder& b) const {
    b.append(_leafName, *_t);
}
template <>
inline void ServerStatusMetricField<TimerStats>::appendAtLeaf(BSONObjBuilder& b) const {
    b.append(_leafName, _t->getReport());
}

class MetricTree {
public:
    // Places a metric by its name: from the root without a leading '.',
    // else below "metrics".
    void add(ServerStatusMetric* metric);
    // Places a metric at path below this node; a component that names a
    // leaf metric ends the process ("metric conflict on: ", fatal
    // assertion 16461).
    void addPath(std::string_view path, ServerStatusMetric* metric);
    // This node's metrics, then its subtrees, each in name order.
    void appendTo(BSONObjBuilder& b) const;

    static MetricTree* theMetricTree;

private:
    // The node below this one named component, made when there is none; a
    // leaf metric of that name here ends the process as addPath says.
    MetricTree* subtreeFor(std::string_view component);

    // Ordered as std::string orders; a component is looked up without being
    // copied.
    std::map<std::string, MetricTree*, std::less<>> _subtrees;  // owned, never freed
    std::map<std::string, ServerStatusMetric*, std::less<>> _metrics;
};

// The section of a set of op counters ("opcounters" over globalOpCounters).
class OpCounterServerStatusSection : public ServerStatusSection {
public:
    OpCounterServerStatusSection(const std::string& sectionName, OpCounters* counters)
        : ServerStatusSection(sectionName), _counters(counters) {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement& configElement) const override;

private:
    const OpCounters* const _counters;
};

// The registry of sections, by name; null before the first.
using SectionMap = std::map<std::string, ServerStatusSection*>;
SectionMap* serverStatusSections();

}  // namespace telvo
