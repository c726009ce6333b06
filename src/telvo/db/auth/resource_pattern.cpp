/*
 * Turns resource patterns into bracketed text for messages and streams, taking the database part
 * from the stored namespace text.
 */
#include "telvo/db/auth/resource_pattern.h"

#include <ostream>

namespace telvo {

StringData ResourcePattern::databaseToMatch() const {
    const StringData ns = _ns.ns();
    // The first dot decides: "test.foo.bar" and "test." both give "test", ".c" gives an empty
    // text, and a text without a dot is returned whole.
    const StringData::size_type dot = ns.find('.');
    return dot == StringData::npos ? ns : ns.substr(0, dot);
}

std::string ResourcePattern::toString() const {
    switch (_matchType) {
        case MatchType::matchNever:
            return "<no resources>";
        case MatchType::matchClusterResource:
            return "<system resource>";
        case MatchType::matchDatabaseName:
            return "<database " + databaseToMatch().toString() + ">";
        case MatchType::matchCollectionName:
            return "<collection " + collectionToMatch().toString() + " in any database>";
        case MatchType::matchExactNamespace:
            return "<" + _ns.ns().toString() + ">";
        case MatchType::matchAnyNormalResource:
            return "<all normal resources>";
        case MatchType::matchAnyResource:
            return "<all resources>";
    }
    // Reached when the stored value is none of the enumerators, so the function still returns a
    // text.
    return "<unknown resource pattern type>";
}

std::ostream& operator<<(std::ostream& stream, const ResourcePattern& pattern) {
    return stream << pattern.toString();
}

}  // namespace telvo
