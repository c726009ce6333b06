// FakeReplicaSet: members of a replica set for tests of the clients of a
// set, each a LoopbackTestServer on 127.0.0.1. Every member answers ismaster
// with the set's name, every member's host, the current primary, its own
// role and tags. Every other request goes to the member's reply rule first;
// when it has none or it declines, authentication commands succeed and a
// query or get-more gets one document {"member": <its host>} (other
// requests get no reply). Roles,
// tags and rules may change while the servers run: the state is guarded by
// one mutex. The set name is unique per object, and the destructor removes
// the set's monitor, so tests do not see each other's sets. Test code only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/client/replica_set_monitor_test_support.h"

namespace telvo::client_test {

class FakeReplicaSet {
public:
    enum class Role { Primary, Secondary, Down };
    // The answer to a request other than ismaster, or nullopt to leave it
    // to the defaults.
    using ReplyRule = std::function<std::optional<LoopbackAnswer>(const Asked& request)>;

    explicit FakeReplicaSet(int members, const std::string& prefix = "fakeSet") {
        static std::atomic<int> sets{0};
        _name = prefix + std::to_string(sets.fetch_add(1));
        for (int i = 0; i < members; ++i) {
            _members.push_back(std::make_unique<Member>());
            _members.back()->role = i == 0 ? Role::Primary : Role::Secondary;
        }
        // A member serves from its construction on, and a connection left
        // over from an earlier test may reach its port then: the set is
        // published to the handlers under the mutex once it is whole.
        std::vector<std::unique_ptr<LoopbackTestServer>> servers;
        for (int i = 0; i < members; ++i)
            servers.push_back(std::make_unique<LoopbackTestServer>(
                [this, i](const LoopbackRequest& request) { return answer(i, request); }));
        std::lock_guard<std::mutex> lk(_mutex);
        _servers = std::move(servers);
    }
    ~FakeReplicaSet() {
        ReplicaSetMonitor::remove(_name, true);
    }

    const std::string& name() const {
        return _name;
    }
    HostAndPort host(int i) const {
        return _servers.at(i)->hostAndPort();
    }
    std::vector<HostAndPort> hosts() const {
        std::vector<HostAndPort> out;
        for (const auto& s : _servers)
            out.push_back(s->hostAndPort());
        return out;
    }
    // "<set>/<host>,<host>...".
    std::string connectionText() const {
        std::string text = _name + "/";
        for (std::size_t i = 0; i < _servers.size(); ++i)
            text += (i ? "," : "") + _servers[i]->hostText();
        return text;
    }
    // Brings the set's monitor up to date with every member's answer.
    void refreshMonitor() const {
        if (ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(_name))
            monitor->startOrContinueRefresh().refreshFully();
    }
    LoopbackTestServer& server(int i) {
        return *_servers.at(i);
    }
    // The requests member i received other than ismaster.
    std::vector<Asked> received(int i) const {
        std::vector<Asked> out;
        for (const Asked& a : asked(*_servers.at(i)))
            if (a.command() != "ismaster" && a.command() != "isMaster")
                out.push_back(a);
        return out;
    }
    // How many received requests of member i are commands named name.
    int commandsReceived(int i, const std::string& name) const {
        int n = 0;
        for (const Asked& a : received(i))
            n += a.command() == name;
        return n;
    }

    void setRole(int i, Role role) {
        std::lock_guard<std::mutex> lk(_mutex);
        _members.at(i)->role = role;
    }
    void setTags(int i, const BSONObj& tags) {
        std::lock_guard<std::mutex> lk(_mutex);
        _members.at(i)->tags = tags.getOwned();
    }
    void setReplyRule(int i, ReplyRule rule) {
        std::lock_guard<std::mutex> lk(_mutex);
        _members.at(i)->rule = std::move(rule);
    }

private:
    struct Member {
        Role role = Role::Secondary;
        BSONObj tags;
        ReplyRule rule;
    };

    LoopbackAnswer answer(int i, const LoopbackRequest& request) {
        const Asked a = readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer out;
        if (_servers.size() != _members.size()) {
            out.close = true;
            return out;
        }
        const Member& member = *_members.at(i);
        const std::string command = a.ns.size() > 5 && a.ns.ends_with(".$cmd") ? a.command() : "";
        if (command == "ismaster" || command == "isMaster") {
            if (member.role == Role::Down) {
                out.close = true;
                return out;
            }
            out.replies.push_back(replyFrame({isMasterReply(i)}));
            return out;
        }
        if (member.rule)
            if (std::optional<LoopbackAnswer> ruled = member.rule(a))
                return *ruled;
        if (command == "getnonce") {
            out.replies.push_back(commandReply("{nonce: 'abcdef', ok: 1}"));
            return out;
        }
        if (command == "authenticate" || command == "logout") {
            out.replies.push_back(commandReply("{ok: 1}"));
            return out;
        }
        if (request.op == dbQuery || request.op == dbGetMore) {
            BSONObjBuilder b;
            b.append("member", _servers.at(i)->hostText());
            out.replies.push_back(replyFrame({b.obj()}));
        }
        return out;
    }

    BSONObj isMasterReply(int i) const {
        HostAndPort primary;
        for (std::size_t m = 0; m < _members.size(); ++m)
            if (_members[m]->role == Role::Primary)
                primary = _servers[m]->hostAndPort();
        const Role role = _members.at(i)->role;
        return FakeReplicaSetMember::memberReply(_name, role == Role::Primary, role == Role::Secondary, hosts(),
                                                 primary, _members.at(i)->tags);
    }

    std::string _name;
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<Member>> _members;
    std::vector<std::unique_ptr<LoopbackTestServer>> _servers;
};

}  // namespace telvo::client_test
