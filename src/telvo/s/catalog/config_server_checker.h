// The config-server checker: one thread per process that checks every 60
// seconds whether the config servers hold the same catalog
// (ConfigServer::ok with consistency checking) and keeps the last result,
// which the chunk auto-split reads before each split. Until the first check
// has completed the config servers count as consistent.
//
// startConfigServerChecker starts the thread once (the program's start-up
// does not); the thread runs until shutdown begins and is never joined.
// configServersConsistent may be called from any thread; the result's mutex
// "ConfigServerConsistent" is held only for one read or write, never with
// another mutex.
#pragma once

namespace telvo {

// Starts the checker unless it runs already; true when it exists.
bool startConfigServerChecker();
bool configServersConsistent();
// The checker thread's body.
void checkConfigServersThread();

}  // namespace telvo
