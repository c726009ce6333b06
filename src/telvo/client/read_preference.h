// Read preferences: to which members of a replica set a read may go (a mode)
// and, for the modes that may leave the primary, which members qualify (a
// tag set: an ordered list of tag documents, tried in order, the first that
// some eligible member matches deciding). The replica-set connection builds a
// ReadPreferenceSetting from every query it routes (extractReadPreference);
// the replica-set monitor picks a member for it.
//
// TagSet and ReadPreferenceSetting are values that own their bytes; a
// setting is never changed after construction and may be shared between
// threads through a shared pointer.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/query.h"

namespace telvo {

class TagSet {
public:
    // The default tag set [{}]: one empty tag document, which every member
    // matches. Every default-constructed TagSet shares one buffer.
    TagSet();
    // An owned copy of an array of tag documents; an empty array lists no
    // tag document at all, so nothing matches it.
    explicit TagSet(const BSONArray& tags);

    const BSONArray& getTagBSON() const {
        return _tags;
    }

private:
    BSONArray _tags;
};

struct ReadPreferenceSetting {
    ReadPreferenceSetting(ReadPreference pref, TagSet tags) : pref(pref), tags(std::move(tags)) {}
    explicit ReadPreferenceSetting(ReadPreference pref) : pref(pref) {}

    // Same mode and tag arrays equal field by field (numbers compare across
    // their widths; field order counts).
    bool sameAs(const ReadPreferenceSetting& other) const;

    // {"pref": <display name>, "tags": [...]}, for log lines.
    BSONObj toBSON() const;

    ReadPreference pref;
    TagSet tags;
};

// The display name of a mode for log lines ("primary only", "primary pref",
// "secondary only", "secondary pref", "nearest"); "Unknown" otherwise.
std::string readPrefToString(ReadPreference pref);

// The read preference of a query document sent with the given query option
// bits. A "$readPreference" is read at the top of a wrapped query, else
// inside "$queryOptions"; without one the slave-ok bit (4) gives
// SecondaryPreferred and its absence PrimaryOnly, both with the default tags.
// Throws UserException 16381, 16382, 16383, 16384, 16385 or 10065 and
// MsgAssertionException 13111 for a malformed read preference. The caller
// owns the result.
ReadPreferenceSetting* extractReadPreference(const BSONObj& query, int queryOptions);

}  // namespace telvo
