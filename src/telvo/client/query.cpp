/*
 * Builds the one document obj from a filter and chained modifier calls, and reads the same
 * document back. Every modifier except where goes through appendModifier, which wraps a plain
 * filter on first use and then rebuilds obj with one more field at the end. Readers of wrapper
 * fields ask isComplex first, apart from the $queryOptions lookup in hasReadPreference. Nothing is
 * cached, so a direct change to obj shows in the next call.
 */
#include "telvo/client/query.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// extractReadPreference matches incoming mode text against these names as well, so changing one
// changes both what is written and what is accepted.
StringData readPreferenceName(ReadPreference mode) {
    switch (mode) {
        case ReadPreference::PrimaryOnly:
            return "primary";
        case ReadPreference::PrimaryPreferred:
            return "primaryPreferred";
        case ReadPreference::SecondaryOnly:
            return "secondary";
        case ReadPreference::SecondaryPreferred:
            return "secondaryPreferred";
        case ReadPreference::Nearest:
            return "nearest";
    }
    return StringData();
}

Query::Query(const std::string& json) : obj(fromjson(json)) {}

Query::Query(const char* json) : obj(fromjson(json)) {}

// The decision rests on field names alone: {a: 1} becomes {query: {a: 1}}, while {query: 5}
// already counts as wrapped and stays as it is.
void Query::makeComplex() {
    if (isComplex())
        return;
    BSONObjBuilder builder;
    builder.append("query", obj);
    obj = builder.obj();
}

template <class AppendField>
Query& Query::appendModifier(AppendField&& appendField) {
    makeComplex();
    BSONObjBuilder builder;
    builder.appendElements(obj);
    appendField(builder);
    obj = builder.obj();
    return *this;
}

Query& Query::sort(const BSONObj& sortPattern) {
    return appendModifier([&](BSONObjBuilder& b) { b.append("orderby", sortPattern); });
}

Query& Query::sort(const std::string& field, int direction) {
    BSONObjBuilder order;
    order.append(field, direction);
    return sort(order.obj());
}

Query& Query::hint(const BSONObj& keyPattern) {
    return appendModifier([&](BSONObjBuilder& b) { b.append("$hint", keyPattern); });
}

Query& Query::hint(const std::string& jsonKeyPattern) {
    return hint(fromjson(jsonKeyPattern));
}

Query& Query::explain() {
    return appendModifier([](BSONObjBuilder& b) { b.appendBool("$explain", true); });
}

Query& Query::snapshot() {
    return appendModifier([](BSONObjBuilder& b) { b.appendBool("$snapshot", true); });
}

Query& Query::min(const BSONObj& lowerBound) {
    return appendModifier([&](BSONObjBuilder& b) { b.append("$min", lowerBound); });
}

Query& Query::max(const BSONObj& upperBound) {
    return appendModifier([&](BSONObjBuilder& b) { b.append("$max", upperBound); });
}

// Leaves the query plain, so a later sort carries $where into the wrapped filter with the other
// fields. On a wrapped query the field would land beside "query", outside the filter.
Query& Query::where(const std::string& jscode, const BSONObj& scope) {
    // The failure names the expression as written: "! isComplex()".
    verify(! isComplex());
    BSONObjBuilder builder;
    builder.appendElements(obj);
    builder.appendCodeWScope("$where", jscode, scope);
    obj = builder.obj();
    return *this;
}

Query& Query::readPref(ReadPreference mode, const BSONArray& tags) {
    BSONObjBuilder preference;
    preference.append(kReadPrefModeField, readPreferenceName(mode));
    // extractReadPreference reads a missing array as the default [{}], which every member matches;
    // a written empty array would match none.
    if (!tags.isEmpty())
        preference.appendArray(kReadPrefTagsField, tags);
    const BSONObj preferenceDoc = preference.obj();
    return appendModifier([&](BSONObjBuilder& b) { b.append(kReadPrefField, preferenceDoc); });
}

bool Query::isComplex(bool* hasDollar) const {
    if (obj.hasFieldNamed("query")) {
        if (hasDollar)
            *hasDollar = false;
        return true;
    }
    if (obj.hasFieldNamed("$query")) {
        if (hasDollar)
            *hasDollar = true;
        return true;
    }
    return false;
}

BSONObj Query::getFilter() const {
    // Needs no initial value: it is read only after isComplex returned true, and both of its true
    // paths write it.
    bool hasDollar;
    if (!isComplex(&hasDollar))
        return obj;
    return obj.getObjectField(hasDollar ? "$query" : "query");
}

BSONObj Query::getSort() const {
    if (!isComplex())
        return BSONObj();
    const BSONObj sortPattern = obj.getObjectField("orderby");
    return sortPattern.isEmpty() ? obj.getObjectField("$orderby") : sortPattern;
}

BSONObj Query::getHint() const {
    if (!isComplex())
        return BSONObj();
    return obj.getObjectField("$hint");
}

bool Query::isExplain() const {
    if (!isComplex())
        return false;
    const BSONElement explainField = obj.getField("$explain");
    return explainField.type() == Bool && explainField.boolean();
}

bool Query::hasReadPreference() const {
    // Looked up without isComplex, so a plain query can carry its preference here. Only presence
    // is tested: {$query: {a: 1}, $readPreference: 1} gives true, and extractReadPreference later
    // rejects the value.
    const BSONElement queryOptions = obj.getField("$queryOptions");
    if (queryOptions.isABSONObj() && queryOptions.embeddedObject().hasFieldNamed(kReadPrefField))
        return true;
    return isComplex() && obj.hasFieldNamed(kReadPrefField);
}

}  // namespace telvo
