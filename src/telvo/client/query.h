// Query: the value a client passes wherever a query is expected (query,
// findOne, remove, update, count, the command helpers). It wraps one document,
// obj, which is sent as the query document of a query message.
//
// A plain query is the filter document itself. Adding a modifier (sort, hint,
// explain, snapshot, key bounds, read preference) turns it into the wrapped
// form: {"query": filter, <modifier fields in the order added>}. Documents
// built elsewhere may use "$query" and "$orderby" instead; the readers accept
// both, the modifiers never write them. A modifier applied twice is appended
// twice, and the readers see the first. "$where" goes only on a plain query.
//
// A plain value, copied freely; modifiers return the same Query for chaining.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// The read preference modes, by their values in requests.
enum class ReadPreference : int {
    PrimaryOnly = 0,
    PrimaryPreferred = 1,
    SecondaryOnly = 2,
    SecondaryPreferred = 3,
    Nearest = 4,
};

// The field names of a read preference: {"$readPreference": {"mode": <name>,
// "tags": [<tag document>, ...]}}.
inline constexpr StringData kReadPrefField = StringData("$readPreference");
inline constexpr StringData kReadPrefModeField = StringData("mode");
inline constexpr StringData kReadPrefTagsField = StringData("tags");

// The mode's name in "mode" ("primary", "primaryPreferred", "secondary",
// "secondaryPreferred", "nearest"); the empty text for a value outside the
// enumeration.
StringData readPreferenceName(ReadPreference mode);

class Query {
public:
    Query() = default;
    Query(const BSONObj& b) : obj(b) {}  // NOLINT: a document is a query
    // The document of an extended-JSON text; its parse errors propagate.
    Query(const std::string& json);  // NOLINT
    Query(const char* json);         // NOLINT

    // Appends "orderby".
    Query& sort(const BSONObj& sortPattern);
    // Appends "orderby": {field: direction}.
    Query& sort(const std::string& field, int direction = 1);
    // Appends "$hint": the key pattern, or the document of an extended-JSON
    // text (whose parse errors propagate).
    Query& hint(const BSONObj& keyPattern);
    Query& hint(const std::string& jsonKeyPattern);
    // Append "$explain": true and "$snapshot": true.
    Query& explain();
    Query& snapshot();
    // Append "$min" and "$max", the key bounds.
    Query& min(const BSONObj& lowerBound);
    Query& max(const BSONObj& upperBound);
    // Appends "$where": the code with its scope (type 15) after the filter's
    // own fields. Only on a plain query: verify "! isComplex()" otherwise.
    Query& where(const std::string& jscode, const BSONObj& scope);
    Query& where(const std::string& jscode) {
        return where(jscode, BSONObj());
    }
    // Appends "$readPreference": {"mode": <name>}, with "tags" only when the
    // tag array is not empty.
    Query& readPref(ReadPreference mode, const BSONArray& tags);

    // Whether obj has "query" (*hasDollar set false) or, failing that,
    // "$query" (*hasDollar set true); *hasDollar is untouched when neither.
    bool isComplex(bool* hasDollar = nullptr) const;

    // The "query" document, else the "$query" document, else obj; a wrapper
    // field that is not an object or array gives the empty document.
    BSONObj getFilter() const;
    // Empty unless complex; then "orderby", or "$orderby" when that is empty.
    BSONObj getSort() const;
    // Empty unless complex; then the "$hint" document.
    BSONObj getHint() const;
    // Complex, and "$explain" is the Bool true (a number does not count).
    bool isExplain() const;
    // A "$readPreference" inside a "$queryOptions" document, or at the top of
    // a complex query; one on a plain query is not seen.
    bool hasReadPreference() const;

    BSONObj obj;

private:
    // Wraps a plain query as {"query": obj}; a complex one stays as it is.
    void makeComplex();
    // makeComplex, then obj's fields followed by the field appendField adds.
    template <class AppendField>
    Query& appendModifier(AppendField&& appendField);
};

}  // namespace telvo
