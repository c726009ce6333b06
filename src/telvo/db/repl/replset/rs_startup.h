// Replica-set start-up: the command-line text "<setname>[/<seed>,<seed>...]"
// parsed into the set name and its seeds, and the thread "rsStart", which
// builds the replica-set object, blocks until a configuration is installed,
// publishes the object for the process (rs_view.h) and starts the member's
// threads. The
// replication start-up (startReplication) runs it through the starter this
// file registers.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "telvo/util/net/hostandport.h"

namespace telvo {

// Parses text: setname is the text before the first "/" (or all of it),
// the seeds the comma-separated hosts after it, up to the end or an empty
// segment. Every seed given goes to seedSet; seeds receives those that are
// not this server, in order. User errors: 13093 an empty set name, 13114 a
// seed that is not a host with an optional port, 13096 a seed given twice.
void parseReplSetCmdLine(const std::string& text,
                         std::string& setname,
                         std::vector<HostAndPort>& seeds,
                         std::set<HostAndPort>& seedSet);

// The parsed replica-set text, kept for the life of the process: the
// replica-set object reads its seeds.
struct ReplSetCmdline {
    // Parses text with parseReplSetCmdLine; its user errors pass on.
    explicit ReplSetCmdline(const std::string& text) {
        parseReplSetCmdLine(text, setname, seeds, seedSet);
    }

    std::string setname;
    std::vector<HostAndPort> seeds;
    std::set<HostAndPort> seedSet;
};

// The body of the thread "rsStart": builds the replica-set object for
// cmdline, publishes it and finishes its start-up. Without a command line
// it only checks that replica-set mode is off. An exception is logged and
// makes an object already published FATAL.
void startReplSets(const ReplSetCmdline* cmdline);

}  // namespace telvo
