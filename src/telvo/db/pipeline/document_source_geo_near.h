// DocumentSourceGeoNear ("$geoNear"): a first stage that yields the documents
// of the collection nearest to a point, each with its distance (and, when
// asked, the location that matched) written into fields the user names. The
// stage does not search itself: on its first getNext it runs the "geoNear"
// command once through the local database's in-process client and turns the
// results of the reply into documents, in the reply's order.
//
// A split pipeline runs the stage on every shard; the merging side sorts by
// the distance field with the same limit. The reply is kept until the stage
// is destroyed. One thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/field_path.h"

namespace telvo {

class DocumentSourceGeoNear final : public DocumentSource,
                                    public SplittableDocumentSource,
                                    public DocumentSourceNeedsTelvod {
public:
    static constexpr long long kDefaultLimit = 100;

    // The value must be a document (10065) with "near" a document or an
    // array (16605), "distanceField" a string (16606) and "includeLocs", when
    // given, a string (16607); both paths must be valid field paths. Numeric
    // options of another type are ignored; "num" wins over "limit".
    static DocumentSourceHandle createFromBson(const BSONElement& spec, const ExpressionContextHandle& context);

    // Runs the command on the first call: user error 16604 when it fails.
    std::optional<Document> getNext() override;
    const char* getSourceName() const override;
    // User error 16602: the stage only stands first.
    void setSource(DocumentSource* source) override;
    // Absorbs a following limit, keeping the smaller.
    bool coalesce(const DocumentSourceHandle& next) override;
    bool isValidInitialSource() const override {
        return true;
    }
    Value serialize(bool explain = false) const override;

    DocumentSourceHandle getShardPart() override;
    DocumentSourceHandle getMergePart() override;

    // The command the stage runs, on the collection of the request.
    BSONObj buildGeoNearCommand() const;

    long long getLimit() const {
        return _limit;
    }

private:
    explicit DocumentSourceGeoNear(const ExpressionContextHandle& context) : DocumentSource(context) {}

    void parseOptions(const BSONObj& options);
    void runCommand();

    BSONObj _coordinates;
    bool _coordinatesAreArray = false;
    std::unique_ptr<FieldPath> _distanceField;
    long long _limit = kDefaultLimit;
    double _maxDistance = -1.0;
    BSONObj _query;
    bool _spherical = false;
    double _distanceMultiplier = 1.0;
    std::unique_ptr<FieldPath> _includeLocs;
    bool _uniqueDocs = false;

    BSONObj _commandReply;
    // Over the reply's "results" array.
    std::optional<BSONObjIterator> _resultsIterator;
};

}  // namespace telvo
