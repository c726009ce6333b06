// The identities that distributed locks name their holders by:
// - the process identity, "<host>:<port>:<seconds>:<unique>", written as a
//   lock's "process" and as the _id of the process's config.lockpings
//   document; built on first use and fixed for the life of the process;
// - the thread lock identity, "<process identity>:<thread name>:<draw>",
//   written as a lock's "who"; built on a thread's first request (with the
//   thread's name at that moment, possibly empty) and fixed for the life of
//   the thread.
//
// <host> is the machine's host name (empty when it cannot be read), <port>
// the server port setting, <seconds> the time in whole seconds since 1970
// when the identity was built. <unique> and <draw> are non-negative numbers
// from the operating system's secure random source: two processes started
// in the same second on one host with one port setting still differ.
//
// Both functions may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

namespace telvo {

// A copy of the process identity.
std::string getProcessIdentity();

// The calling thread's lock identity.
std::string getThreadLockIdentity();

// The two forms, from their parts.
std::string composeProcessIdentity(const std::string& host, int port, long long seconds, std::int64_t unique);
std::string composeThreadLockIdentity(const std::string& processIdentity, const std::string& threadName,
                                      std::int64_t draw);

}  // namespace telvo
