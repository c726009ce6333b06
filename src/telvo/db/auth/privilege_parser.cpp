/*
 * Turns privilege documents into Privilege values and back, through two intermediate types that
 * record for each field both a value and whether it was set. Parsing checks only field types and
 * accepts absent fields; isValid then decides whether the combination makes sense. Going to a
 * Privilege validates first and then picks a pattern from the fields, while going back fills the
 * fields from the pattern and validates at the end. The first failure ends the work, and its
 * reason goes to the caller's message string.
 */
#include "telvo/db/auth/privilege_parser.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"
#include "telvo/db/namespace_string.h"

namespace telvo {

const BSONField<bool> ParsedResource::anyResource("anyResource");
const BSONField<bool> ParsedResource::cluster("cluster");
const BSONField<std::string> ParsedResource::db("db");
const BSONField<std::string> ParsedResource::collection("collection");

const BSONField<std::vector<std::string>> ParsedPrivilege::actions("actions");
const BSONField<ParsedResource> ParsedPrivilege::resource("resource");

namespace {

// Reads one field into value and flag; false on a wrong type.
template <typename T>
bool extractInto(const BSONObj& source, const BSONField<T>& field, T* value, bool* isSet, std::string* errMsg) {
    // An absent field is not an error: the call succeeds with the flag false, and isValid later
    // judges whether the field was needed.
    const FieldParser::FieldState state = FieldParser::extract(source, field, value, errMsg);
    if (state == FieldParser::FieldInvalid)
        return false;
    *isSet = state == FieldParser::FieldSet;
    return true;
}

// The result is false in every case, so callers can store the reason and return in one statement.
// A null errMsg just drops the text.
bool fail(std::string* errMsg, const std::string& message) {
    if (errMsg)
        *errMsg = message;
    return false;
}

}  // namespace

// The db/collection pairing is tested first, so that below this point _isDbSet speaks for both
// fields and the pair can be counted as one kind.
bool ParsedResource::isValid(std::string* errMsg) const {
    if (_isDbSet != _isCollectionSet)
        return fail(errMsg, "resource must set both " + db.name() + " and " + collection.name() +
                        " or neither, but not exactly one.");
    // An empty document counts 0 and {cluster: true, anyResource: true} counts 2; both are
    // refused. The count looks at the flags and not the values, so {cluster: false} passes here
    // and is refused below.
    const int kinds = int(_isAnyResourceSet) + int(_isClusterSet) + int(_isDbSet);
    if (kinds != 1) {
        return fail(errMsg, "resource must have exactly " + db.name() + " and " + collection.name() +
                        " set, or have only " + cluster.name() + " set  or have only " + anyResource.name() +
                        " set");
    }
    if (_isAnyResourceSet && !_anyResource)
        return fail(errMsg, anyResource.name() + " must be true when specified");
    if (_isClusterSet && !_cluster)
        return fail(errMsg, cluster.name() + " must be true when specified");
    // An empty db is let through because it stands for every database and is not a name to check.
    if (_isDbSet && !_db.empty() && !NamespaceString::isValidDatabaseName(_db))
        return fail(errMsg, _db + " is not a valid database name");
    // A leading dot is refused here rather than left to make a namespace
    // that cannot be named; stored documents with one are skipped as
    // invalid. The oplogs are namespaces as they stand, "local.oplog.$main"
    // with its '$' too, so that a grant may name them.
    const bool namesAnOplog = _isDbSet && NamespaceString::isOplogNamespace(_db + "." + _collection);
    // With db "local", collection "oplog.$main" joins to a known oplog and skips the name check.
    // With db "a" it joins to "a.oplog.$main", is checked as an ordinary name and is refused for
    // its '$'.
    if (_isCollectionSet && !_collection.empty() && !namesAnOplog &&
        (!NamespaceString::isValidCollectionName(_collection) || _collection[0] == '.'))
        return fail(errMsg, _collection + " is not a valid collection name");
    return true;
}

// Writes whichever fields are flagged, without validating, so an incomplete resource can still be
// printed.
BSONObj ParsedResource::toBSON() const {
    BSONObjBuilder builder;
    if (_isAnyResourceSet)
        builder.append(anyResource.name(), _anyResource);
    if (_isClusterSet)
        builder.append(cluster.name(), _cluster);
    if (_isDbSet)
        builder.append(db.name(), _db);
    if (_isCollectionSet)
        builder.append(collection.name(), _collection);
    return builder.obj();
}

// Fields under other names are ignored. The chain stops at the first field of a wrong type,
// leaving the fields read before it set, so the object is not to be used after a false result.
bool ParsedResource::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    std::string scratch;
    // Gives the extractor a real string to write to even when the caller passed null.
    std::string* message = errMsg ? errMsg : &scratch;
    return extractInto(source, anyResource, &_anyResource, &_isAnyResourceSet, message) &&
        extractInto(source, cluster, &_cluster, &_isClusterSet, message) &&
        extractInto(source, db, &_db, &_isDbSet, message) &&
        extractInto(source, collection, &_collection, &_isCollectionSet, message);
}

// Resets values as well as flags, unlike the unset methods, which drop the flag and keep the old
// value readable through the getter.
void ParsedResource::clear() {
    *this = ParsedResource();
}

std::string ParsedResource::toString() const {
    return toBSON().toString();
}

void ParsedResource::cloneTo(ParsedResource* other) const {
    *other = *this;
}

bool ParsedPrivilege::isValid(std::string* errMsg) const {
    // An empty list counts as missing: parsing "actions: []" sets the flag, yet the privilege is
    // refused here.
    if (!_isActionsSet || _actions.empty())
        return fail(errMsg, "missing " + actions.name() + " field");
    if (!_isResourceSet)
        return fail(errMsg, "missing " + resource.name() + " field");
    return _resource.isValid(errMsg);
}

BSONObj ParsedPrivilege::toBSON() const {
    BSONObjBuilder builder;
    if (_isResourceSet)
        builder.append(resource.name(), _resource.toBSON());
    if (_isActionsSet)
        builder.appendArrayOfStrings(actions.name(), _actions);
    return builder.obj();
}

bool ParsedPrivilege::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    const BSONElement actionsElement = source.getField(actions.name());
    if (!actionsElement.eoo()) {
        if (actionsElement.type() != Array) {
            return fail(errMsg, MessageStream() << "wrong type for '" << actions.name()
                                                << "' field, expected vector array, found " << actionsElement);
        }
        int position = 0;
        BSONObjIterator it(actionsElement.embeddedObject());
        while (it.hasMore()) {
            const BSONElement action = it.next();
            std::string name;
            std::string elementMessage;
            // The field is named after the position so that the extractor's message points at the
            // element: for ['find', 1] it reads "wrong type for '1' field".
            const BSONField<std::string> elementField(std::to_string(position));
            if (FieldParser::extract(action, elementField, &name, &elementMessage) != FieldParser::FieldSet) {
                return fail(errMsg, MessageStream() << "error parsing element " << std::to_string(position)
                                                    << " of field " << actions.name() << " :: caused by :: "
                                                    << elementMessage);
            }
            _actions.push_back(name);
            ++position;
        }
        // Set only after the whole array has been read. A bad element leaves the flag false,
        // although the names before it are already in _actions.
        _isActionsSet = true;
    }
    const BSONElement resourceElement = source.getField(resource.name());
    if (!resourceElement.eoo()) {
        // An array is accepted as well. Its elements are named "0", "1" and so on, so none of the
        // resource fields is found and isValid refuses the result.
        if (resourceElement.type() != Object && resourceElement.type() != Array) {
            return fail(errMsg, MessageStream() << "wrong type for '" << resource.name()
                                                << "' field, expected Object/Array, found " << resourceElement);
        }
        if (!_resource.parseBSON(resourceElement.embeddedObject(), errMsg))
            return false;
        _isResourceSet = true;
    }
    return true;
}

void ParsedPrivilege::clear() {
    *this = ParsedPrivilege();
}

std::string ParsedPrivilege::toString() const {
    return toBSON().toString();
}

void ParsedPrivilege::cloneTo(ParsedPrivilege* other) const {
    *other = *this;
}

void ParsedPrivilege::setActions(const std::vector<std::string>& actionNames) {
    _actions.insert(_actions.end(), actionNames.begin(), actionNames.end());
    if (!actionNames.empty())
        _isActionsSet = true;
}

void ParsedPrivilege::addToActions(const std::string& action) {
    _actions.push_back(action);
    _isActionsSet = true;
}

void ParsedPrivilege::unsetActions() {
    _actions.clear();
    _isActionsSet = false;
}

void ParsedPrivilege::setResource(const ParsedResource& resourceToSet) {
    _resource = resourceToSet;
    _isResourceSet = true;
}

// *result is assigned only at the very end, so a failed conversion leaves the caller's privilege
// as it was.
bool ParsedPrivilege::toPrivilege(const ParsedPrivilege& parsedPrivilege, Privilege* result, std::string* errMsg) {
    if (!parsedPrivilege.isValid(errMsg))
        return false;
    ActionSet actionSet;
    const Status status = ActionSet::parseActionSetFromStringVector(parsedPrivilege.getActions(), &actionSet);
    if (!status.isOK())
        return fail(errMsg, status.reason());

    const ParsedResource& parsed = parsedPrivilege.getResource();
    // Set but empty means "any", so these flags tell a real name from a wildcard.
    const bool hasDb = parsed.isDbSet() && !parsed.getDb().empty();
    const bool hasCollection = parsed.isCollectionSet() && !parsed.getCollection().empty();
    ResourcePattern pattern;
    // {db: "test", collection: "c.d"} becomes the exact namespace "test.c.d", {db: "test",
    // collection: ""} the whole database, and {db: "", collection: "system.js"} that collection in
    // any database. Since isValid has already refused a resource with nothing set, the last branch
    // means that both names were given and empty.
    if (parsed.isAnyResourceSet() && parsed.getAnyResource()) {
        pattern = ResourcePattern::forAnyResource();
    } else if (parsed.isClusterSet() && parsed.getCluster()) {
        pattern = ResourcePattern::forClusterResource();
    } else if (hasDb && hasCollection) {
        pattern = ResourcePattern::forExactNamespace(
            NamespaceString(parsed.getDb() + "." + parsed.getCollection()));
    } else if (hasDb) {
        pattern = ResourcePattern::forDatabaseName(parsed.getDb());
    } else if (hasCollection) {
        pattern = ResourcePattern::forCollectionName(parsed.getCollection());
    } else {
        pattern = ResourcePattern::forAnyNormalResource();
    }
    *result = Privilege(pattern, actionSet);
    return true;
}

bool ParsedPrivilege::fromPrivilege(const Privilege& privilege, ParsedPrivilege* result, std::string* errMsg) {
    const ResourcePattern& pattern = privilege.getResourcePattern();
    ParsedResource parsed;
    switch (pattern.matchType()) {
        case MatchType::matchClusterResource:
            parsed.setCluster(true);
            break;
        case MatchType::matchDatabaseName:
            parsed.setDb(pattern.databaseToMatch());
            // The empty string has to be set explicitly, because isValid refuses a db without a
            // collection.
            parsed.setCollection("");
            break;
        case MatchType::matchCollectionName:
            parsed.setDb("");
            parsed.setCollection(pattern.collectionToMatch());
            break;
        case MatchType::matchExactNamespace:
            parsed.setDb(pattern.databaseToMatch());
            parsed.setCollection(pattern.collectionToMatch());
            break;
        case MatchType::matchAnyNormalResource:
            parsed.setDb("");
            parsed.setCollection("");
            break;
        case MatchType::matchAnyResource:
            parsed.setAnyResource(true);
            break;
        // Reached by a default-built pattern, which matches nothing and has no document form.
        // *result is still untouched at this point.
        default:
            return fail(errMsg, pattern.toString() + " is not a valid user-grantable resource pattern");
    }
    // Needed because setActions appends: names left in a reused result would otherwise be granted
    // along with the new ones.
    result->clear();
    result->setResource(parsed);
    std::vector<std::string> names;
    privilege.getActions().getActionsAsStrings(&names);
    result->setActions(names);
    // An empty action set is caught here, since setActions then leaves the flag false. By now
    // *result has been overwritten, so its content means nothing after a false return.
    return result->isValid(errMsg);
}

}  // namespace telvo
