// Privilege documents: {resource: {...}, actions: [<action name>, ...]} as
// they appear in role and user documents and in the role-management
// commands. ParsedResource and ParsedPrivilege read, validate and write them;
// toPrivilege and fromPrivilege convert to and from Privilege.
//
// A resource document is exactly one of {anyResource: true},
// {cluster: true} or {db: <string>, collection: <string>}, where an empty
// db or collection widens the pattern (every collection of the database,
// the collection in every database, every normal resource).
//
// Failures are a false result with the reason in the message string (which
// may be null); nothing here throws. Plain values used by one thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bson_serializable.h"
#include "telvo/db/auth/privilege.h"

namespace telvo {

class ParsedResource : public BSONSerializable {
public:
    static const BSONField<bool> anyResource;
    static const BSONField<bool> cluster;
    static const BSONField<std::string> db;
    static const BSONField<std::string> collection;

    ParsedResource() = default;

    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;

    void cloneTo(ParsedResource* other) const;

    void setAnyResource(bool value) {
        _anyResource = value;
        _isAnyResourceSet = true;
    }
    void unsetAnyResource() {
        _isAnyResourceSet = false;
    }
    bool isAnyResourceSet() const {
        return _isAnyResourceSet;
    }
    bool getAnyResource() const {
        return _anyResource;
    }

    void setCluster(bool value) {
        _cluster = value;
        _isClusterSet = true;
    }
    void unsetCluster() {
        _isClusterSet = false;
    }
    bool isClusterSet() const {
        return _isClusterSet;
    }
    bool getCluster() const {
        return _cluster;
    }

    void setDb(StringData value) {
        _db = value.toString();
        _isDbSet = true;
    }
    void unsetDb() {
        _isDbSet = false;
    }
    bool isDbSet() const {
        return _isDbSet;
    }
    const std::string& getDb() const {
        return _db;
    }

    void setCollection(StringData value) {
        _collection = value.toString();
        _isCollectionSet = true;
    }
    void unsetCollection() {
        _isCollectionSet = false;
    }
    bool isCollectionSet() const {
        return _isCollectionSet;
    }
    const std::string& getCollection() const {
        return _collection;
    }

private:
    bool _anyResource = false;
    bool _isAnyResourceSet = false;
    bool _cluster = false;
    bool _isClusterSet = false;
    std::string _db;
    bool _isDbSet = false;
    std::string _collection;
    bool _isCollectionSet = false;
};

class ParsedPrivilege : public BSONSerializable {
public:
    static const BSONField<std::vector<std::string>> actions;
    static const BSONField<ParsedResource> resource;

    ParsedPrivilege() = default;

    bool isValid(std::string* errMsg) const override;
    BSONObj toBSON() const override;
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;
    void clear() override;
    std::string toString() const override;

    void cloneTo(ParsedPrivilege* other) const;

    // Appends; the flag is set when the given list is not empty.
    void setActions(const std::vector<std::string>& actionNames);
    void addToActions(const std::string& action);
    void unsetActions();
    bool isActionsSet() const {
        return _isActionsSet;
    }
    const std::vector<std::string>& getActions() const {
        return _actions;
    }

    void setResource(const ParsedResource& resourceToSet);
    void unsetResource() {
        _isResourceSet = false;
    }
    bool isResourceSet() const {
        return _isResourceSet;
    }
    const ParsedResource& getResource() const {
        return _resource;
    }

    // Validates, parses the action names and builds the pattern.
    static bool toPrivilege(const ParsedPrivilege& parsedPrivilege, Privilege* result, std::string* errMsg);
    // False for a pattern that no document can express, or an empty action
    // set.
    static bool fromPrivilege(const Privilege& privilege, ParsedPrivilege* result, std::string* errMsg);

private:
    std::vector<std::string> _actions;
    bool _isActionsSet = false;
    ParsedResource _resource;
    bool _isResourceSet = false;
};

}  // namespace telvo
