// GroupCommand: "group" groups the documents of one collection that match a
// query by a key (fields named by a key pattern, or the object a key
// function returns), folds each group with the user's reduce function into
// a copy of "initial", optionally finishes each group state with a finalize
// function, and answers the group states in order of first appearance.
//
// It runs under the database read lock the dispatcher takes; the scan
// yields it automatically. All script code runs in one pooled scope
// borrowed for the run. Each invocation of the user's code is bounded by the
// operation's kill flag and time limit, and at most kGroupMaxKeys distinct
// keys are allowed.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/script/group_key.h"
#include "telvo/db/commands/script/key_bytes_hash.h"
#include "telvo/scripting/engine.h"

namespace telvo {

constexpr int kGroupMaxKeys = 20000;
// The time limit of the scripts that set up and reset a run's globals.
constexpr int kGroupSetupMillis = 100;

// Key documents ordered with field names compared, no ordering: the keys
// group groups together (1, 1.0 and NumberLong(1) are one key).
struct GroupKeyLess {
    bool operator()(const BSONObj& left, const BSONObj& right) const {
        return left.woCompare(right, BSONObj(), true) < 0;
    }
};

// The number of each distinct key a group run has met, 0 until its caller
// sets it. The keys are those of a map ordered by GroupKeyLess; the bytes of
// the keys found are indexed as well, since a scan mostly meets keys it met
// before byte for byte, and the same bytes are the same key: only a key in
// bytes not met before is looked up in the map. The index holds at most
// kMaxIndexedForms key forms, which bounds it when one key comes in many
// forms.
class GroupKeyNumbers {
public:
    // key may view bytes its caller reuses: what is kept of it is copied.
    int& numberOf(const BSONObj& key);
    std::size_t size() const {
        return _numbers.size();
    }

    static constexpr std::size_t kMaxIndexedForms = 40000;

private:
    std::map<BSONObj, int, GroupKeyLess> _numbers;
    KeyBytesIndex<int> _byBytes;
};

class GroupCommand final : public Command {
public:
    GroupCommand();

    // "<db>.<ns of the group document>"; user error 10065 when the
    // first element is no object, 17211 when "ns" is no string.
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override;
    void help(std::ostream& help) const override;
    // find on the exact namespace the group document names.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override;
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;

    // The grouping itself; reduceScope may be null.
    bool runGroup(const std::string& dbname, const std::string& ns, const BSONObj& query, const BSONObj& keyPattern,
                  const std::string& keyFunctionCode, const std::string& reduceCode, const BSONObj* reduceScope,
                  const BSONObj& initial, const std::string& finalizeCode, std::string& errmsg, BSONObjBuilder& result);

    // The key of doc: the key function's object (keyFunction not 0), an
    // owned document, or the fields of keyWriter's pattern, a missing one as null,
    // built in keyBuffer (emptied first) and valid until its next use.
    static BSONObj computeKey(const BSONObj& doc, const GroupKeyWriter& keyWriter, ScriptingFunction keyFunction,
                              Scope* scope, BufBuilder& keyBuffer);
};

}  // namespace telvo
