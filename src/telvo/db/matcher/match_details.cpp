/*
 * Stores a match's outputs, keeping a position only if it was requested beforehand, so the request
 * has to come before the match.
 */
#include "telvo/db/matcher/match_details.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

void MatchDetails::resetOutput() {
    _loadedRecord = false;
    _elemMatchKey.reset();
}

void MatchDetails::setElemMatchKey(const std::string& key) {
    if (_elemMatchKeyRequested)
        _elemMatchKey = key;
}

std::string MatchDetails::elemMatchKey() const {
    // Dereferencing an empty optional is undefined, so callers check hasElemMatchKey() first.
    verify(hasElemMatchKey());
    return *_elemMatchKey;
}

std::string MatchDetails::toString() const {
    return std::string("loadedRecord: ") + (_loadedRecord ? "1" : "0") + " elemMatchKeyRequested: " +
           (_elemMatchKeyRequested ? "1" : "0") + " elemMatchKey: " + (_elemMatchKey ? *_elemMatchKey : "NONE") +
           " ";
}

}  // namespace telvo
