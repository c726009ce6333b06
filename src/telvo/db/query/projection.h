// Projection: shapes a stored document into the document a caller returns,
// following a projection document: inclusions and exclusions of paths
// ({a: 1, b.c: 1} or {d: 0}), array slices ({c: {$slice: -5}} or
// {c: {$slice: [20, 10]}}), the first array element an expression matches
// ({items: {$elemMatch: {qty: {$gt: 5}}}}) and the element the query itself
// matched ({items.$: 1}). The find-and-modify command applies it to the
// document it returns.
//
// The projection document is parsed once into a tree of nodes, one per path
// component; the root is the projection and is owned by its user, each node
// owns its children through shared pointers, and the root owns its
// $elemMatch matchers. The root keeps the projection document (sharing an owned
// buffer, copying a view).
//
// Errors are exceptions: a bad projection document is a UserException (or
// MsgAssertionException 10371 for a second one), and a document the
// projection cannot be applied to raises the codes listed at the operations.
// Built and used by one thread; after initFromSpec the projecting operations
// only read the tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

class Projection {
public:
    // How the whole projection treats arrays. A projection document holds at most
    // one of the two special forms and at most one positional path; several
    // $elemMatch fields may coexist.
    enum ArrayMode {
        ARRAY_MODE_NORMAL = 0,
        ARRAY_MODE_ELEM_MATCH = 1,
        // A field name holds ".$".
        ARRAY_MODE_POSITIONAL = 2,
    };

    // The projection answered from an index key alone: per key position,
    // whether it is copied and under which output name.
    class KeyProjection {
    public:
        // The projected document built from an index key whose fields
        // follow the key pattern the projection was made for.
        BSONObj buildDocument(const BSONObj& key) const;

        void addKept(const std::string& name);
        void addDropped();
        void add(bool copied, const std::string& name);

    private:
        std::vector<bool> _include;
        // Empty for dropped positions.
        std::vector<std::string> _names;
        // The sum of the lengths of all names.
        int _namesLength = 0;
    };

    Projection();

    // Parses spec into this root. UserException for a bad projection document
    // (13097 to 13100, 16342 to 16347, 10053); MsgAssertionException 10371
    // when a non-empty projection document was given before.
    void initFromSpec(const BSONObj& spec);

    // Appends the projected fields of in to out, in the document's order.
    // details, which may be null, is the result of matching in against the
    // query; only the positional form reads it (UserException 16352 when it
    // records no array position, 16353 when the array lacks that position).
    // MsgAssertionException 16348 to 16351 for an $elemMatch that cannot be
    // applied.
    void projectDocument(const BSONObj& in, BSONObjBuilder* out,
                         const MatchDetails* details = nullptr) const;
    // The same into a new document owning its buffer.
    BSONObj projectDocument(const BSONObj& in, const MatchDetails* details = nullptr) const;

    // UserException 16354 when a positional projection names no top-level
    // field of query (a query with a top-level "$and" passes).
    void checkPositionalQuery(const BSONObj& query) const;

    // The projection as a rearrangement of the fields of keys of keyPattern,
    // or null when it needs more than the key holds.
    std::unique_ptr<KeyProjection> makeKeyProjection(const BSONObj& keyPattern) const;

    BSONObj spec() const {
        return _spec;
    }
    ArrayMode arrayMode() const {
        return _arrayMode;
    }
    bool includesId() const {
        return _includeId;
    }

private:
    using ChildTable = UnorderedFastKeyTable<StringData, std::string, std::shared_ptr<Projection>>;
    using MatcherTable = UnorderedFastKeyTable<StringData, std::string, std::shared_ptr<Matcher2>>;

    void addPath(StringData path, bool include);
    void addSlicePath(StringData path, int skip, int limit);

    // The child for the first component of path, made when absent; rest
    // receives what follows the first '.' (empty when there is none).
    Projection& childFor(StringData path, StringData* rest);

    // Projects one element through this node.
    void projectField(BSONObjBuilder* out, const BSONElement& e, const MatchDetails* details,
                      ArrayMode mode) const;
    // Appends the projected elements of array to out under "0", "1", ...;
    // nested arrays take no slice.
    void projectArray(BSONObjBuilder* out, const BSONObj& array, bool nested) const;

    // Whether a document field with no child here is copied.
    bool _includeUnlisted = true;
    // Set on every node along the path of a $slice, the root included.
    bool _hasSlice = false;
    ChildTable _children;
    // The rest is read on the root only, except the slice bounds.
    BSONObj _spec;
    bool _includeId = true;
    int _sliceSkip = 0;
    // -1: no limit.
    int _sliceLimit = -1;
    MatcherTable _elemMatchers;
    ArrayMode _arrayMode = ARRAY_MODE_NORMAL;
    // Some top-level value of the projection document is not a double, int or
    // long.
    bool _hasNonNumeric = false;
};

}  // namespace telvo
