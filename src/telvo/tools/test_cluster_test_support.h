// TestCluster: a handful of telvo_test_server children on loopback, for the
// end-to-end tests of replication. Each member has a data directory of its
// own under the cluster's directory and its own flags; the cluster starts
// them one after another, each on a port the system picks, and waits
// (bounded) for each to listen. A test then drives a member as an operator
// would: kill (SIGKILL, a crash), stop and resume (SIGSTOP and SIGCONT, a
// hung host), shutdown (SIGTERM, an orderly end) and restart over the same
// data directory. A restart asks the new process for the port the member
// had, so that the host other members and a replica-set configuration name
// stays the member's (RestartPort::kAny lets the system pick a new one);
// host(i) always answers the current one, as the "127.0.0.1:<port>" text a
// replica-set configuration names the member by; add starts one more member
// once the earlier ones listen (whose hosts its flags may name as seeds),
// directly or through a launcher (see TestServer), which then also starts
// its restarts; the data directory of a member with a launcher may be
// written by anyone, as the launcher may run the server as another user.
//
// Every child is ended and reaped when the cluster goes, also when the test
// failed half way: a stopped member is killed like a running one.
//
// WriteLedger records the writes a test had acknowledged and checks, at the
// end, that a member holds each of them.
//
// For tests only; a cluster and a ledger are used by one thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_namespace.h"
#include "telvo/tools/test_server_child_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo::unittest {

enum class RestartPort { kSame, kAny };

class TestCluster {
public:
    // One member per entry, each started with the flags of its entry.
    explicit TestCluster(std::vector<std::vector<std::string>> memberArguments) {
        for (std::vector<std::string>& arguments : memberArguments)
            add(std::move(arguments));
    }
    // size members, all with the same flags.
    explicit TestCluster(std::size_t size, const std::vector<std::string>& arguments = {})
        : TestCluster(std::vector<std::vector<std::string>>(size, arguments)) {}

    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    // Starts one more member with its flags; its index. Whether it listens
    // is member(i).port() != 0.
    std::size_t add(std::vector<std::string> arguments, std::vector<std::string> launcher = {}) {
        const std::size_t i = _members.size();
        _arguments.push_back(std::move(arguments));
        _launchers.push_back(std::move(launcher));
        _dbpaths.push_back(_dir.path() / ("member" + std::to_string(i)));
        std::filesystem::create_directories(_dbpaths.back());
        if (!_launchers.back().empty())
            std::filesystem::permissions(_dbpaths.back(), std::filesystem::perms::all);
        _members.push_back(std::make_unique<TestServer>(_dbpaths.back(), _arguments.back(), 0, _launchers.back()));
        _probes.push_back(std::make_unique<Probe>());
        _ports.push_back(_members.back()->port());
        return i;
    }

    std::size_t size() const {
        return _members.size();
    }
    // Whether every member listens.
    bool allListening() const {
        for (const auto& member : _members) {
            if (member->port() == 0)
                return false;
        }
        return true;
    }
    TestServer& member(std::size_t i) {
        return *_members.at(i);
    }
    int port(std::size_t i) const {
        return _members.at(i)->port();
    }
    std::string host(std::size_t i) const {
        return _members.at(i)->host();
    }
    const std::filesystem::path& dbpath(std::size_t i) const {
        return _dbpaths.at(i);
    }
    // The replica-set configuration of every member, in order: {_id:
    // setName, members: [{_id: i, host: host(i)}, ...]}.
    BSONObj replicaSetConfig(const std::string& setName) const {
        BSONObjBuilder config;
        config.append("_id", setName);
        BSONArrayBuilder members(config.subarrayStart("members"));
        for (std::size_t i = 0; i < size(); ++i)
            members.append(BSONObjBuilder().append("_id", static_cast<int>(i)).append("host", host(i)).obj());
        members.done();
        return config.obj();
    }

    // Each answers the member's exit code (128 + the signal for a signal).
    int kill(std::size_t i) {
        return member(i).kill();
    }
    int shutdown(std::size_t i) {
        return member(i).stop();
    }
    // Whether the member stopped, or runs again.
    bool stop(std::size_t i) {
        return member(i).suspend();
    }
    bool resume(std::size_t i) {
        return member(i).resume();
    }

    // Starts member i again over its data directory, with its flags; a
    // member still running is shut down in order first. Whether it listens.
    // The same port may be held for a while by a connection that another
    // test's client made from it (the system hands out connecting and
    // listening ports from one range), so a member that could not bind it
    // tries again until the bounded wait ends.
    bool restart(std::size_t i, RestartPort port = RestartPort::kSame) {
        if (!member(i).hasEnded())
            shutdown(i);
        const int previousPort = _ports.at(i);
        const auto start = [&] {
            _members.at(i).reset();
            _members.at(i) = std::make_unique<TestServer>(
                _dbpaths.at(i), _arguments.at(i), port == RestartPort::kSame ? previousPort : 0, _launchers.at(i));
            return _members.at(i)->port() != 0;
        };
        bool listening = start();
        if (!listening && port == RestartPort::kSame)
            waitUntilPaced([&] {
                if (member(i).log().find("addr already in use") == std::string::npos)
                    return true;
                listening = start();
                return listening;
            });
        if (listening)
            _ports.at(i) = _members.at(i)->port();
        return listening;
    }

    // A connection to member i, whose calls give up after the bounded wait
    // (a stopped member never answers); a failed connect fails the test.
    std::unique_ptr<DBClientConnection> connect(std::size_t i) const {
        auto connection = std::make_unique<DBClientConnection>(
            false, nullptr, std::chrono::duration<double>(kBoundedWait).count());
        std::string errmsg;
        EXPECT_TRUE(connection->connect(HostAndPort("127.0.0.1", port(i)), errmsg)) << errmsg;
        return connection;
    }

    // Runs command on database db of member i until reached holds for its
    // reply or the limit passes; a connection that fails is made anew for
    // the next try. The last reply goes to *lastReply when given. A working
    // connection is kept for the member's next call (one call at a time
    // uses it; a call that finds it in use makes its own), so that polling
    // a member costs it a request rather than a connection.
    bool commandReaches(std::size_t i, const std::string& db, const BSONObj& command,
                        const std::function<bool(const BSONObj&)>& reached, BSONObj* lastReply = nullptr,
                        std::chrono::milliseconds limit = kBoundedWait) const {
        const double timeout = std::chrono::duration<double>(limit).count();
        Probe& probe = *_probes.at(i);
        std::unique_lock<std::mutex> kept(probe.lock, std::try_to_lock);
        std::unique_ptr<DBClientConnection> connection;
        if (kept && probe.port == port(i))
            connection = std::move(probe.connection);
        if (connection)
            connection->setSoTimeout(timeout);
        BSONObj reply;
        const bool done = waitUntilPaced(
            [&] {
                try {
                    if (!connection) {
                        connection = std::make_unique<DBClientConnection>(false, nullptr, timeout);
                        std::string errmsg;
                        if (!connection->connect(HostAndPort("127.0.0.1", port(i)), errmsg)) {
                            connection.reset();
                            return false;
                        }
                    }
                    connection->runCommand(db, command, reply);
                    return reached(reply);
                } catch (const DBException&) {
                    connection.reset();
                    return false;
                }
            },
            limit);
        if (lastReply)
            *lastReply = reply.getOwned();
        if (kept) {
            probe.port = port(i);
            probe.connection = std::move(connection);
        }
        return done;
    }

private:
    TempDir _dir{"cluster"};
    std::vector<std::vector<std::string>> _arguments;
    std::vector<std::vector<std::string>> _launchers;
    std::vector<std::filesystem::path> _dbpaths;
    std::vector<int> _ports;
    std::vector<std::unique_ptr<TestServer>> _members;
    // The connection commandReaches keeps to each member, with the port it
    // was made to: one made to a port the member no longer has is not used.
    struct Probe {
        std::mutex lock;
        int port = 0;
        std::unique_ptr<DBClientConnection> connection;
    };
    mutable std::vector<std::unique_ptr<Probe>> _probes;
};

// The write concern of a write that must survive its member's SIGKILL.
inline const BSONObj kJournaled = BSONObjBuilder().append("j", true).obj();

// The acknowledged writes of a test: for each, the namespace and the
// document it left (found again by its _id). heldBy lists every recorded
// write that a member lacks or holds otherwise.
class WriteLedger {
public:
    // Records a write the server acknowledged; doc must carry an _id.
    void record(const std::string& ns, const BSONObj& doc) {
        EXPECT_FALSE(doc.getField("_id").eoo()) << "a ledger entry needs an _id: " << doc;
        _writes.push_back({ns, doc.getOwned()});
    }

    // Inserts doc into ns and asks getLastError with the options (a write
    // concern); records the write and answers true when it was acknowledged
    // without an error and in time, else answers false. The reply goes to
    // *reply when given.
    bool insert(DBClientBase& connection, const std::string& ns, const BSONObj& doc,
                const BSONObj& writeConcern = BSONObj(), BSONObj* reply = nullptr) {
        return acknowledged(connection, ns, {doc}, [&] { connection.insert(ns, doc); }, writeConcern, reply);
    }
    // The same for docs sent as one batch: all are recorded, or none.
    bool insertBatch(DBClientBase& connection, const std::string& ns, const std::vector<BSONObj>& docs,
                     const BSONObj& writeConcern = BSONObj(), BSONObj* reply = nullptr) {
        return acknowledged(connection, ns, docs, [&] { connection.insert(ns, docs); }, writeConcern, reply);
    }

    std::size_t size() const {
        return _writes.size();
    }

    // Success when connection finds every recorded document as recorded;
    // otherwise each one missing or different, with what was found. The
    // query options (QueryOption_SlaveOk to read a secondary) go with each
    // read.
    ::testing::AssertionResult heldBy(DBClientBase& connection, int queryOptions = 0) const {
        std::string faults;
        for (const Write& write : _writes) {
            BSONObj found;
            try {
                BSONObjBuilder byId;
                byId.append(write.doc.getField("_id"));
                found = connection.findOne(write.ns, Query(byId.obj()), nullptr, queryOptions);
            } catch (const DBException& e) {
                faults += "\n  " + write.ns + " " + write.doc.toString() + ": " + e.toString();
                continue;
            }
            if (found.isEmpty())
                faults += "\n  missing from " + write.ns + ": " + write.doc.toString();
            else if (!found.binaryEqual(write.doc))
                faults += "\n  " + write.ns + " holds " + found.toString() + " instead of " + write.doc.toString();
        }
        if (faults.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << connection.getServerAddress() << " lacks acknowledged writes:"
                                             << faults;
    }

private:
    template <typename Send>
    bool acknowledged(DBClientBase& connection, const std::string& ns, const std::vector<BSONObj>& docs,
                      const Send& send, const BSONObj& writeConcern, BSONObj* reply) {
        BSONObj answer;
        // The server may wait the write concern's wtimeout before it
        // answers: a plain connection's own time-out is lengthened to
        // outlast it for the one call.
        auto* const plain = dynamic_cast<DBClientConnection*>(&connection);
        const double previousTimeout = plain ? plain->getSoTimeout() : 0;
        const double answerWithin = writeConcern.getField("wtimeout").numberDouble() / 1000 +
            std::chrono::duration<double>(kBoundedWait).count();
        const bool lengthen = plain && previousTimeout != 0 && previousTimeout < answerWithin;
        try {
            send();
            BSONObjBuilder command;
            command.append("getLastError", 1);
            command.appendElements(writeConcern);
            if (lengthen)
                plain->setSoTimeout(answerWithin);
            connection.runCommand(nsDatabasePart(ns), command.obj(), answer);
            if (lengthen)
                plain->setSoTimeout(previousTimeout);
        } catch (const DBException& e) {
            if (lengthen)
                plain->setSoTimeout(previousTimeout);
            BSONObjBuilder failure;
            failure.append("exception", e.toString());
            answer = failure.obj();
        }
        if (reply)
            *reply = answer.getOwned();
        const bool acknowledged = answer.getField("ok").trueValue() && answer.getField("err").type() == Null &&
            !answer.getField("wtimeout").trueValue();
        if (acknowledged) {
            for (const BSONObj& doc : docs)
                record(ns, doc);
        }
        return acknowledged;
    }

    struct Write {
        std::string ns;
        BSONObj doc;
    };
    std::vector<Write> _writes;
};

}  // namespace telvo::unittest
