// LiteParsedQuery: the first, shallow parse of a find request into one
// record of checked and normalized settings (namespace, skip, count, filter,
// sort, projection, option bits, hint, min and max, and the legacy "$"
// options of a wrapped query document). The match document itself is not
// parsed here; the canonical query does that. Every failure of the request
// is a BadValue status; nothing here throws on bad input.
//
// The record owns copies of every document it holds. It is made by make(),
// owned by its caller (or by the canonical query it is handed to), and read
// by one thread at a time. The $meta names are constants, safe from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/net/message.h"

namespace telvo {

class LiteParsedQuery {
public:
    static constexpr StringData cmdOptionMaxTimeMS = "maxTimeMS";
    static constexpr StringData queryOptionMaxTimeMS = "$maxTimeMS";

    static constexpr StringData metaTextScore = "textScore";
    static constexpr StringData metaGeoNearDistance = "geoNearDistance";
    static constexpr StringData metaGeoNearPoint = "geoNearPoint";
    static constexpr StringData metaDiskLoc = "diskloc";
    static constexpr StringData metaIndexKey = "indexKey";

    // The wrapped form: the query document may carry the filter under
    // "query" or "$query" beside "$orderby", "$hint" and the other options.
    // On success *out holds a new record; on failure *out is untouched.
    static Status make(const QueryMessage& qm, std::unique_ptr<LiteParsedQuery>* out);

    // The explicit form: query is the filter as it stands; no "$" option is
    // read from it and the snapshot checks of the wrapped form do not run.
    static Status make(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                       const BSONObj& query, const BSONObj& proj, const BSONObj& sort,
                       const BSONObj& hint, const BSONObj& minObj, const BSONObj& maxObj,
                       bool snapshot, std::unique_ptr<LiteParsedQuery>* out);

    // A time limit in milliseconds: a number in [0, 2^31-1] without a
    // fractional part; a missing element gives 0. Reasons name the element.
    static StatusWith<int> parseMaxTimeMS(const BSONElement& maxTimeMSElt);
    static StatusWith<int> parseMaxTimeMSCommand(const BSONObj& cmdObj);
    static StatusWith<int> parseMaxTimeMSQuery(const BSONObj& queryObj);

    // {"$meta": "textScore"} exactly: an embedded document of one String
    // field named "$meta".
    static bool isTextScoreMeta(const BSONElement& elt);
    // The same test against "diskloc".
    static bool isDiskLocMeta(const BSONElement& elt);

    // Every field is a text-score $meta or a number whose 64-bit
    // truncation is 1 or -1.
    static bool isValidSortOrder(const BSONObj& sortObj);
    // The same fields in order: text-score $meta copied, every other value
    // 1 (zero or positive, or not a number) or -1 (negative), as int32.
    static BSONObj normalizeSortOrder(const BSONObj& sortObj);

    const std::string& getNs() const {
        return _ns;
    }
    int getSkip() const {
        return _ntoskip;
    }
    int getNumToReturn() const {
        return _ntoreturn;
    }
    const BSONObj& getFilter() const {
        return _filter;
    }
    const BSONObj& getSort() const {
        return _sort;
    }
    const BSONObj& getProj() const {
        return _proj;
    }
    int getOptions() const {
        return _options;
    }
    bool wantMore() const {
        return _wantMore;
    }
    bool isExplain() const {
        return _explain;
    }
    bool isSnapshot() const {
        return _snapshot;
    }
    bool returnKey() const {
        return _returnKey;
    }
    bool hasReadPref() const {
        return _hasReadPref;
    }
    const BSONObj& getMin() const {
        return _min;
    }
    const BSONObj& getMax() const {
        return _max;
    }
    const BSONObj& getHint() const {
        return _hint;
    }
    int getMaxScan() const {
        return _maxScan;
    }
    int getMaxTimeMS() const {
        return _maxTimeMS;
    }

private:
    // A canonical query holds its record in place and fills it with the
    // parse that make runs.
    friend class CanonicalQuery;

    LiteParsedQuery() = default;

    // The parses of the two make forms into this fresh record; a failure
    // leaves it to be discarded.
    Status parseMessage(const QueryMessage& qm);
    Status parseExplicit(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                         const BSONObj& query, const BSONObj& proj, const BSONObj& sort,
                         const BSONObj& hint, const BSONObj& minObj, const BSONObj& maxObj,
                         bool snapshot);
    Status init(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                const BSONObj& queryObj, const BSONObj& proj, bool fromQueryMessage);
    // The record init makes of a request of filter alone, neither wrapped
    // nor with a projection, sort, hint or bounds, whose skip is not
    // negative and whose filter's one field is "_id": none of init's checks
    // can fail on it, and none runs.
    void initIdFilterAlone(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                           const BSONObj& filter, bool snapshot);
    // The count asked for; a negative one asks for as many and no more.
    void setNumToReturn(int ntoreturn);
    Status initFullQuery(const BSONObj& top);
    Status initSortFromOrderByArray(const BSONElement& orderBy);

    std::string _ns;
    int _ntoskip = 0;
    int _ntoreturn = 0;
    BSONObj _filter;
    BSONObj _sort;
    BSONObj _proj;
    int _options = 0;
    bool _wantMore = true;
    bool _explain = false;
    bool _snapshot = false;
    bool _returnKey = false;
    bool _hasReadPref = false;
    BSONObj _min;
    BSONObj _max;
    BSONObj _hint;
    int _maxScan = 0;
    int _maxTimeMS = 0;
};

}  // namespace telvo
