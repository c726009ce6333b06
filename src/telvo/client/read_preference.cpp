/*
 * Turns a query document and its option bits into a ReadPreferenceSetting, and supplies the
 * default tag set, comparison and log text for such settings. extractReadPreference falls back to
 * the option bits when Query sees no preference; otherwise it validates the object, then the mode,
 * then the tags, and the first failed check throws.
 */
#include "telvo/client/read_preference.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// [{}], built before the entry point and shared by every default tag set.
const BSONArray& defaultTagArray() {
    // Being local to the function, the array is built on first use, so a TagSet constructed during
    // another file's static initialization still finds it ready.
    static const BSONArray tags = [] {
        BSONArrayBuilder builder;
        builder.append(BSONObj());
        return BSONArray(builder.obj());
    }();
    return tags;
}

const BSONArray& defaultTagArrayAtStart = defaultTagArray();

constexpr int kSlaveOkOption = 4;

}  // namespace

TagSet::TagSet() : _tags(defaultTagArray()) {}

// getOwned keeps the tags valid after the buffer of the query they were read from is gone.
TagSet::TagSet(const BSONArray& tags) : _tags(tags.getOwned()) {}

bool ReadPreferenceSetting::sameAs(const ReadPreferenceSetting& other) const {
    return pref == other.pref && tags.getTagBSON().equal(other.tags.getTagBSON());
}

BSONObj ReadPreferenceSetting::toBSON() const {
    BSONObjBuilder builder;
    // Writes the display name, such as "primary pref", which extractReadPreference would not
    // accept as a mode.
    builder.append("pref", readPrefToString(pref));
    builder.appendArray("tags", tags.getTagBSON());
    return builder.obj();
}

std::string readPrefToString(ReadPreference pref) {
    switch (pref) {
        case ReadPreference::PrimaryOnly:
            return "primary only";
        case ReadPreference::PrimaryPreferred:
            return "primary pref";
        case ReadPreference::SecondaryOnly:
            return "secondary only";
        case ReadPreference::SecondaryPreferred:
            return "secondary pref";
        case ReadPreference::Nearest:
            return "nearest";
    }
    return "Unknown";
}

ReadPreferenceSetting* extractReadPreference(const BSONObj& query, int queryOptions) {
    if (!Query(query).hasReadPreference()) {
        // Only bit 4 matters: options 6 gives SecondaryPreferred, options 2 gives PrimaryOnly.
        const ReadPreference mode = (queryOptions & kSlaveOkOption) ? ReadPreference::SecondaryPreferred
                                                                    : ReadPreference::PrimaryOnly;
        return new ReadPreferenceSetting(mode, TagSet());
    }

    BSONElement readPrefElement = query.getField(kReadPrefField);
    // With no field at the top, hasReadPreference can only have found it in $queryOptions, and it
    // checked there that the value is an object.
    if (readPrefElement.eoo())
        readPrefElement = query.getField("$queryOptions").embeddedObject().getField(kReadPrefField);

    uassert(16381, "$readPreference should be an object", readPrefElement.isABSONObj());
    const BSONObj prefDoc = readPrefElement.embeddedObject();

    uassert(16382, "mode not specified for read preference", prefDoc.hasFieldNamed(kReadPrefModeField));
    const std::string modeName = prefDoc.getField(kReadPrefModeField).String();

    static constexpr ReadPreference kModes[] = {ReadPreference::PrimaryOnly, ReadPreference::PrimaryPreferred,
                                                ReadPreference::SecondaryOnly,
                                                ReadPreference::SecondaryPreferred, ReadPreference::Nearest};
    const ReadPreference* found = nullptr;
    // Iterates by reference because found keeps the element's address after the loop. A mode
    // missing from kModes is rejected as unknown even if readPreferenceName knows it.
    for (const ReadPreference& mode : kModes) {
        if (readPreferenceName(mode) == StringData(modeName)) {
            found = &mode;
            break;
        }
    }
    uassert(16383, "Unknown read preference mode: " + modeName, found != nullptr);
    const ReadPreference mode = *found;

    if (!prefDoc.hasFieldNamed(kReadPrefTagsField))
        return new ReadPreferenceSetting(mode, TagSet());

    const BSONElement tagsElement = prefDoc.getField(kReadPrefTagsField);
    uassert(16385, "tags for read preference should be an array", tagsElement.type() == Array);
    const BSONArray tagArray(tagsElement.embeddedObject());
    // For primary, [] and [{}] pass, while [{dc: 'ny'}] throws.
    if (mode == ReadPreference::PrimaryOnly && !tagArray.isEmpty()) {
        uassert(16384, "Only empty tags are allowed with primary read preference",
                tagArray.firstElement().Obj().isEmpty());
    }
    return new ReadPreferenceSetting(mode, TagSet(tagArray));
}

}  // namespace telvo
