// ProjectionExec: applies a query's projection (the document that says which
// fields of each result are returned) to documents and working-set members.
// It is parsed once from the projection document, which the query layer has
// already checked; shapes it still refuses are internal assertions. What
// depends on the data projected is answered as a Status.
//
// A projection is a tree of nodes: the root stands for the projection as a
// whole, each child for one component of a field path ("a.b" gives a child
// "a" of the root and a child "b" of "a"). Each node owns its children; the
// root owns its $elemMatch matchers and the documents they were parsed from.
// The query's match expression is not owned: the caller keeps it alive as
// long as the ProjectionExec.
//
// Immutable after construction; every transform is const, so one instance
// serves any number of documents, from the one thread that drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

class ProjectionExec {
public:
    // Which array operator the projection holds.
    enum ArrayOpType {
        ARRAY_OP_NORMAL = 0,
        ARRAY_OP_ELEM_MATCH = 1,
        // A field name holds ".$".
        ARRAY_OP_POSITIONAL = 2,
    };

    // What a {$meta: ...} field receives.
    enum MetaProjection {
        META_TEXT = 0,
        META_GEONEAR_DIST = 1,
        META_GEONEAR_POINT = 2,
        META_DISKLOC = 3,
    };

    // Parses spec; queryExpression may be null unless the projection holds
    // the positional operator.
    ProjectionExec(const BSONObj& spec, const MatchExpression* queryExpression);
    ~ProjectionExec();

    ProjectionExec(const ProjectionExec&) = delete;
    ProjectionExec& operator=(const ProjectionExec&) = delete;

    // Projects a member in place: on success it holds the projected document
    // as an owned object, no key data and a null record location; on failure
    // it is left as it was. The $meta fields come last, in the order of the
    // table that holds them, and each replaces a projected field of the same
    // name.
    Status transform(WorkingSetMember* member) const;

    // Whether transform(member) of a member without a document writes at
    // most the one top-level field named field, read from the member's key
    // data, and nothing else: the projection includes field alone, with
    // "_id" excluded unless it is field.
    bool projectsOnlyField(StringData field) const;

    // Projects one document without match details (so the positional
    // operator is not resolved); *out is written only on success.
    Status transform(const BSONObj& in, BSONObj* out) const;

    // The common core: appends the projected fields of in to bob. details,
    // which may be null, holds the array position the query matched at.
    Status transform(const BSONObj& in, BSONObjBuilder* bob, const MatchDetails* details) const;

private:
    // Tables keyed by field name. Walking one visits the entries in slot
    // order, which depends on the names' hashes: the $meta fields are
    // written in that order.
    template <class V>
    using FieldTable = UnorderedFastKeyTable<StringData, std::string, V>;

    // A node below the root.
    ProjectionExec();

    void add(StringData field, bool include);
    void add(StringData field, int skip, int limit);

    // The node under the first component of field, made when absent; rest
    // receives what follows the first '.' (empty when there is none).
    ProjectionExec* childFor(StringData field, StringData* rest);

    Status append(BSONObjBuilder* bob, const BSONElement& elt, const MatchDetails* details,
                  ArrayOpType arrayOpType) const;
    void appendArray(BSONObjBuilder* bob, const BSONObj& array, bool nested) const;

    // Appends the $meta fields for member; an error leaves bob unusable.
    Status appendMeta(const WorkingSetMember& member, BSONObjBuilder* bob) const;
    // For a projection of top-level inclusions alone, at most
    // kDirectInclusions fields with the _id: the fields member's document or
    // index keys hold, in the projection's order, written at their exact
    // size without a builder.
    static constexpr std::size_t kDirectInclusions = 4;
    BSONObj includedFields(const WorkingSetMember& member) const;

    bool _include = true;
    bool _special = false;
    FieldTable<std::unique_ptr<ProjectionExec>> _fields;
    BSONObj _source;
    // The names of _source's fields other than "_id", in order, views of
    // _source.
    std::vector<StringData> _fieldsBesideId;
    bool _includeID = true;
    int _skip = 0;
    // -1: no limit.
    int _limit = -1;
    FieldTable<std::unique_ptr<MatchExpression>> _matchers;
    // The documents the matchers were parsed from and point into.
    std::vector<BSONObj> _elemMatchObjs;
    ArrayOpType _arrayOpType = ARRAY_OP_NORMAL;
    bool _hasNonSimple = false;
    bool _hasDottedField = false;
    const MatchExpression* _queryExpression = nullptr;
    FieldTable<MetaProjection> _meta;
    bool _hasReturnKey = false;
};

}  // namespace telvo
