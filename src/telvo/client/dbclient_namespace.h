// How the client's command helpers split a namespace "<database>.<collection>"
// into the database they run a command on and the collection they name.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {

// The text before the first '.', the whole text when there is none.
inline std::string nsDatabasePart(const std::string& ns) {
    return ns.substr(0, ns.find('.'));
}

// nsDatabasePart, refusing a database part of 128 characters or more:
// message assertion 10088 "nsToDatabase: db too long" (10078 when ns has no
// '.').
inline std::string nsStrictDatabasePart(const std::string& ns) {
    constexpr std::string::size_type kMaxDatabaseNameSize = 127;
    const std::string::size_type dot = ns.find('.');
    massert(dot == std::string::npos ? 10078 : 10088, "nsToDatabase: db too long",
            (dot == std::string::npos ? ns.size() : dot) <= kMaxDatabaseNameSize);
    return ns.substr(0, dot);
}

// The text after the first '.', empty when there is none.
inline std::string nsCollectionPart(const std::string& ns) {
    const std::string::size_type dot = ns.find('.');
    return dot == std::string::npos ? std::string() : ns.substr(dot + 1);
}

// nsCollectionPart, refusing a namespace without '.': message assertion
// 16886 "nsToCollectionSubstring: no .".
inline std::string nsStrictCollectionPart(const std::string& ns) {
    massert(16886, "nsToCollectionSubstring: no .", ns.find('.') != std::string::npos);
    return nsCollectionPart(ns);
}

// The database's index collection: the database part and ".system.indexes"
// (".system.indexes" alone when ns has no '.').
inline std::string nsIndexNamespace(const std::string& ns) {
    const std::string::size_type dot = ns.find('.');
    return (dot == std::string::npos ? std::string() : ns.substr(0, dot)) + ".system.indexes";
}

}  // namespace telvo
