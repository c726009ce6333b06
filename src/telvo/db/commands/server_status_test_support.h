// For the tests of the server-status sections, metrics and the commands the
// subsystems register: a command fixture that asks for the server status
// and checks metrics against their counters, the field names of a document
// in order, and the privileges a registered command asks for. For tests
// only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/util/counter.h"

namespace telvo::unittest {

class ServerStatusTest : public WriteCommandTest {
protected:
    // The reply of the request on "admin"; a failed reply fails the test.
    BSONObj status(const char* request = "{serverStatus: 1}") {
        const BSONObj reply = run(request, "admin");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
        return reply;
    }
    // The named section of that reply, owned; empty when absent.
    BSONObj section(const char* name, const char* request = "{serverStatus: 1}") {
        return status(request).getObjectField(name).getOwned();
    }

    // Adds 1, 2, 3 ... to the counters in turn, so that no two move alike,
    // then expects the reply to show each counter's value at its dotted
    // path as a 64-bit integer.
    template <typename Counter>
    void expectMetricsShowTheirCounters(const std::vector<std::pair<const char*, Counter*>>& metrics) {
        long long bump = 1;
        for (const auto& [path, counter] : metrics)
            add(*counter, bump++);
        const BSONObj reply = status();
        for (const auto& [path, counter] : metrics) {
            const BSONElement shown = reply.getFieldByDottedPath(path);
            EXPECT_EQ(NumberLong, shown.type()) << path;
            EXPECT_EQ(value(*counter), shown.numberLong()) << path;
        }
    }

private:
    static void add(Counter64& counter, long long n) {
        counter.increment(n);
    }
    static void add(std::atomic<long long>& counter, long long n) {
        counter.fetch_add(n);
    }
    static long long value(const Counter64& counter) {
        return counter.get();
    }
    static long long value(const std::atomic<long long>& counter) {
        return counter.load();
    }
};

inline std::vector<std::string> fieldNames(const BSONObj& obj) {
    std::vector<std::string> names;
    for (const BSONElement& e : elementsOf(obj))
        names.push_back(e.fieldName());
    return names;
}

// What the registered command of that name asks for to run cmd on db; a
// name without a command fails the test and asks for nothing.
inline std::vector<Privilege> requiredPrivileges(const char* name, const std::string& db, const char* cmd) {
    std::vector<Privilege> privileges;
    Command* const command = Command::findCommand(name);
    EXPECT_NE(nullptr, command) << name;
    if (command)
        command->addRequiredPrivileges(db, fromjson(cmd), &privileges);
    return privileges;
}

}  // namespace telvo::unittest
