#include "telvo/db/commands/server_status.h"

#include <ctime>
#include <iostream>

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/stats/network_counter.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/platform/process_id.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/version.h"

namespace telvo {

namespace {

SectionMap* sections = nullptr;
std::atomic<bool> runCalled{false};

// How recent the warnings log must be for the reply to show it.
constexpr std::time_t kRecentWarningsSeconds = 600;
// An assembly slower than this is reported with its timings.
constexpr long long kSlowAssemblyMillis = 1000;

void addSection(ServerStatusSection* section) {
    verify(!runCalled.load());
    if (!sections)
        sections = new SectionMap;
    (*sections)[section->getSectionName()] = section;
}

// The milliseconds since this process's first serverStatus clock read: the
// command's coarse clock for its timing breakdown.
long long elapsedMillis(unsigned long long since) {
    return static_cast<long long>(curTimeMillis64() - since);
}

class CmdServerStatus final : public Command {
public:
    CmdServerStatus()
        : Command("serverStatus", {.lock = LockType::kNone, .slaveOk = true, .webUI = true}),
          _started(curTimeMillis64()) {}

    void help(std::ostream& help) const override {
        help << "returns lots of administrative server statistics";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::serverStatus));
    }

    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result, bool) override {
        runCalled.store(true);
        const unsigned long long start = curTimeMillis64();
        BSONObjBuilder timeBuilder(256);
        AuthorizationSession* session = cc().getAuthorizationSession();

        result.append("host", prettyHostName());
        result.append("version", releaseVersion);
        result.append("process", serverGlobalParams.binaryName);
        result.append("pid", static_cast<long long>(platform::currentProcessId()));
        result.append("uptime", static_cast<double>(std::time(nullptr) - serverGlobalParams.startTime));
        result.append("uptimeMillis", static_cast<long long>(curTimeMillis64() - _started));
        result.append("uptimeEstimate", static_cast<double>((curTimeMillis64() - _started) / 1000));
        result.appendDate("localTime", jsTime());
        timeBuilder.appendFittingNumber("after basic", elapsedMillis(start));

        for (const auto& [sectionName, section] : *sections) {
            std::vector<Privilege> required;
            section->addRequiredPrivileges(&required);
            if (!session->isAuthorizedForPrivileges(required))
                continue;
            const BSONElement config = cmdObj.getField(sectionName);
            const bool include = config.eoo() ? section->includeByDefault() : config.trueValue();
            if (!include)
                continue;
            const BSONObj data = section->generateSection(config);
            if (data.isEmpty())
                continue;
            result.append(sectionName, data);
            timeBuilder.appendFittingNumber("after " + sectionName, elapsedMillis(start));
        }

        const BSONElement metrics = cmdObj.getField("metrics");
        if (MetricTree::theMetricTree && (metrics.eoo() || metrics.trueValue()))
            MetricTree::theMetricTree->appendTo(result);

        appendRecentWarnings(result);

        timeBuilder.appendFittingNumber("at end", elapsedMillis(start));
        if (elapsedMillis(start) > kSlowAssemblyMillis) {
            const BSONObj timing = timeBuilder.obj();
            log() << "serverStatus was very slow: " << timing.toString();
            result.append("timing", timing);
        }
        return true;
    }

private:
    static void appendRecentWarnings(BSONObjBuilder& result) {
        RamLog* const warnings = RamLog::get("warnings");
        RamLog::LineIterator lines(warnings);
        if (lines.lastWrite() < std::time(nullptr) - kRecentWarningsSeconds)
            return;
        BSONArrayBuilder array(result.subarrayStart("warnings"));
        while (lines.more())
            array.append(lines.next());
        array.done();
    }

    const unsigned long long _started;
} cmdServerStatus;

class Connections final : public ServerStatusSection {
public:
    Connections() : ServerStatusSection("connections") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b(512);
        b.append("current", connTicketHolder.used());
        b.append("available", connTicketHolder.available());
        b.append("totalCreated", globalConnectionNumber.load());
        return b.obj();
    }
} connections;

class ExtraInfo final : public ServerStatusSection {
public:
    ExtraInfo() : ServerStatusSection("extra_info") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b(512);
        b.append("note", "fields vary by platform");
        ProcessInfo().getExtraInfo(b);
        return b.obj();
    }
} extraInfo;

class Asserts final : public ServerStatusSection {
public:
    Asserts() : ServerStatusSection("asserts") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b(512);
        b.append("regular", assertionCount.regular.load());
        b.append("warning", assertionCount.warning.load());
        b.append("msg", assertionCount.msg.load());
        b.append("user", assertionCount.user.load());
        b.append("rollovers", assertionCount.rollovers.load());
        return b.obj();
    }
} asserts;

class Network final : public ServerStatusSection {
public:
    Network() : ServerStatusSection("network") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b(512);
        globalNetworkCounter.append(b);
        return b.obj();
    }
} network;

OpCounterServerStatusSection opCounters("opcounters", &globalOpCounters);

class MemBase final : public ServerStatusMetric {
public:
    MemBase() : ServerStatusMetric(".mem.bits") {}
    void appendAtLeaf(BSONObjBuilder& b) const override {
        b.append("bits", 64);
        const ProcessInfo process;
        if (process.supported()) {
            b.append("resident", process.getResidentSize());
            b.append("virtual", process.getVirtualMemorySize());
        } else {
            b.append("note", "not all mem info support on this platform");
        }
        b.append("supported", process.supported());
    }
} memBase;

}  // namespace

MetricTree* MetricTree::theMetricTree = nullptr;

SectionMap* serverStatusSections() {
    return sections;
}

ServerStatusSection::ServerStatusSection(const std::string& sectionName) : _sectionName(sectionName) {
    addSection(this);
}

ServerStatusMetric::ServerStatusMetric(const std::string& name) : _name(name), _leafName(parseLeafName(name)) {
    if (!MetricTree::theMetricTree)
        MetricTree::theMetricTree = new MetricTree;
    MetricTree::theMetricTree->add(this);
}

std::string ServerStatusMetric::parseLeafName(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

void MetricTree::add(ServerStatusMetric* metric) {
    const std::string& name = metric->getMetricName();
    if (!name.empty() && name[0] == '.')
        addPath(std::string_view(name).substr(1), metric);
    else
        subtreeFor("metrics")->addPath(name, metric);
}

void MetricTree::addPath(std::string_view path, ServerStatusMetric* metric) {
    MetricTree* tree = this;
    for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
        tree = tree->subtreeFor(path.substr(0, dot));
        path.remove_prefix(dot + 1);
    }
    tree->_metrics.insert_or_assign(std::string(path), metric);
}

MetricTree* MetricTree::subtreeFor(std::string_view component) {
    if (_metrics.find(component) != _metrics.end()) {
        std::cerr << "metric conflict on: " << component << std::endl;
        fassertFailed(16461);
    }
    auto place = _subtrees.lower_bound(component);
    if (place == _subtrees.end() || place->first != component)
        place = _subtrees.emplace_hint(place, std::string(component), new MetricTree);
    return place->second;
}

void MetricTree::appendTo(BSONObjBuilder& b) const {
    for (const auto& [leaf, metric] : _metrics)
        metric->appendAtLeaf(b);
    for (const auto& [component, subtree] : _subtrees) {
        BSONObjBuilder sub(b.subobjStart(component));
        subtree->appendTo(sub);
        sub.done();
    }
}

BSONObj OpCounterServerStatusSection::generateSection(const BSONElement&) const {
    return _counters->getObj();
}

}  // namespace telvo
