// UpdateDriver: turns an update document into an ordered list of modifiers,
// or into one whole-document replacement, and applies that list to one
// editable document at a time. Each update also yields the oplog form of the
// change, the set of paths it touched (overlapping paths of two modifiers are
// refused) and whether any touched path may be indexed, which disables
// in-place writing of the document. The driver also seeds the document of an
// upsert from the query's equalities and builds the _id query under which a
// changed document is logged.
//
// The update document given to parse must outlive the modifiers made from it:
// they keep views into it. A fresh driver runs in UPDATE_CONTEXT, so
// "$setOnInsert" is skipped until setContext(INSERT_CONTEXT). The indexed
// fields belong to the collection's info cache and are read under the locks
// the caller holds. A driver belongs to one operation and one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CanonicalQuery;
class FieldRefSet;
class IndexedPathSet;

class UpdateDriver {
public:
    struct Options {
        // The update may change several documents; a replacement document is
        // then refused.
        bool multi = false;
        bool upsert = false;
        // update builds the oplog form of each change.
        bool logOp = false;
        ModifierInterface::Options modOptions;
    };

    explicit UpdateDriver(const Options& opts);
    ~UpdateDriver();

    UpdateDriver(const UpdateDriver&) = delete;
    UpdateDriver& operator=(const UpdateDriver&) = delete;

    // Replaces the modifier list by the one of updateExpr: a modifier
    // document when its first field name begins with "$", else a replacement
    // document (FailedToParse under multi). A failure leaves the modifiers
    // made so far; the caller treats it as fatal for the request. The
    // driver refers into updateExpr's bytes, which the caller keeps for as
    // long as it uses the driver.
    Status parse(const BSONObj& updateExpr);

    // Makes, initializes and appends one modifier of type for modExpr.
    Status addModifier(modifiertable::ModifierType type, const BSONElement& modExpr);

    // Applies every modifier, in list order, to doc. matchedField is the
    // array position the query matched, as decimal text, or empty. When
    // logOp is set and logOpRec is given it receives the oplog entry. Every
    // applied path goes into updatedFields (a private set when null);
    // overlapping paths fail with ConflictingUpdateOperators. A failure may
    // leave doc partly changed; the caller abandons it. A modifier that
    // cannot be prepared because an earlier one changed an overlapping path
    // reports that conflict rather than its own failure.
    Status update(StringData matchedField, MutableDocument* doc, BSONObj* logOpRec = nullptr,
                  FieldRefSet* updatedFields = nullptr);

    // Builds the base document of an upsert from the query's equalities (a
    // replacement takes only the query's _id). UnsupportedFormat when the
    // equalities cannot be set together.
    Status seedDocumentFromQuery(const CanonicalQuery* query, MutableDocument& doc);
    // Canonicalizes query with the empty namespace first; that failure is
    // returned unchanged.
    Status seedDocumentFromQuery(const BSONObj& query, MutableDocument& doc);

    // The query of doc's oplog entry: {_id: ...} when doc has an _id, else
    // doc itself; under multi a document without _id throws user assertion
    // 16980, whose message shows doc as a message about namespace ns may
    // (credential namespaces redact it).
    BSONObj makeOplogEntryQuery(const BSONObj& doc, bool multi, StringData ns = StringData()) const;

    // The change of the stored document doc by this update made as byte
    // copies onto doc, without the mutable document, when the update is one
    // $inc of a top-level field that no index may hold, doc starts with its
    // _id and holds the field as a number whose type the sum keeps: the
    // bytes are those the mutable document's in-place road writes. True with
    // *damages the copies from *source (none for an increment that changes
    // no value); false, with nothing changed, when the update takes the
    // mutable document. Needs no log entry and changes no index.
    bool incrementInPlace(const BSONObj& doc, DamageVector* damages, const char** source);

    // The field of the update's one top-level $inc that incrementInPlace
    // may change; empty for any other update.
    StringData inPlaceField() const {
        return _inPlaceField;
    }

    bool isDocReplacement() const {
        return _replacementMode;
    }
    // Whether the last update changed a path that may be indexed.
    bool modsAffectIndices() const {
        return _affectIndices;
    }
    // Some modifier has a positional part: callers must pass the matched
    // array position to update.
    bool needMatchDetails() const {
        return _positional;
    }
    std::size_t numMods() const {
        return _mods.size();
    }

    // Not owned, may be null (then no path counts as indexed).
    void setIndexedFields(const IndexedPathSet* indexedFields) {
        _indexedFields = indexedFields;
    }

    MutableDocument& getDocument() {
        return _objDoc;
    }
    // Where the caller takes the document's damages after an in-place
    // change (MutableDocument::takeDamages swaps lists): kept with the
    // driver, so that it and the document's own list keep their blocks for
    // the next document and for the next statement the driver serves.
    DamageVector& takenDamages() {
        return _takenDamages;
    }

    bool multi() const {
        return _multi;
    }
    void setMulti(bool multi) {
        _multi = multi;
    }
    bool upsert() const {
        return _upsert;
    }
    void setUpsert(bool upsert) {
        _upsert = upsert;
    }
    bool logOp() const {
        return _logOp;
    }
    void setLogOp(bool logOp) {
        _logOp = logOp;
    }
    const ModifierInterface::Options& modOptions() const {
        return _modOptions;
    }
    void setModOptions(const ModifierInterface::Options& modOptions) {
        _modOptions = modOptions;
    }
    UpdateContext context() const {
        return _context;
    }
    void setContext(UpdateContext context) {
        _context = context;
    }

private:
    // What a modifier was made from: enough to name its paths after a
    // failed prepare. modExpr is a view into the parsed update document;
    // a replacement has none.
    struct ModifierSource {
        modifiertable::ModifierType type;
        BSONElement modExpr;
    };

    void clear();
    // _indexedFields->mayBeIndexed(_inPlaceField), kept while the set holds
    // what it held when asked; _indexedFields is not null.
    bool inPlaceFieldMayBeIndexed();
    // failure, or ConflictingUpdateOperators when a path of the modifier made
    // from source overlaps one of updatedFields.
    Status conflictOr(Status failure, const ModifierSource& source, StringData matchedField,
                      const FieldRefSet& updatedFields) const;

    bool _replacementMode = false;
    std::vector<std::unique_ptr<ModifierInterface>> _mods;
    // One per modifier, in the same order.
    std::vector<ModifierSource> _sources;
    const IndexedPathSet* _indexedFields = nullptr;
    bool _multi;
    bool _upsert;
    bool _logOp;
    ModifierInterface::Options _modOptions;
    bool _affectIndices = false;
    bool _positional = false;
    UpdateContext _context = UpdateContext::UPDATE_CONTEXT;
    // The one top-level $inc, by name and amount, of an update that
    // incrementInPlace may apply; an empty name otherwise.
    StringData _inPlaceField;
    SafeNum _inPlaceIncrement;
    // The amount as an integer, for an integer amount (0 for a double).
    std::int64_t _inPlaceIntegerAmount = 0;
    // Whether _inPlaceField may be indexed, as the indexed paths of number
    // _inPlaceIndexedNumber answered (IndexedPathSet::contentsNumber):
    // the statements of a batch ask about one field of one set in turn.
    bool _inPlaceIndexedKnown = false;
    bool _inPlaceIndexed = false;
    std::uint64_t _inPlaceIndexedNumber = 0;
    // The new value's bytes, which the damages of incrementInPlace copy.
    char _inPlaceBytes[sizeof(double) > sizeof(long long) ? sizeof(double) : sizeof(long long)] = {};
    MutableDocument _objDoc;
    DamageVector _takenDamages;
    MutableDocument _logDoc;
    // False while _logDoc is known to be empty: a log of numbers alone is
    // made without it, and the next update need not empty it again.
    bool _logDocTouched = false;
};

}  // namespace telvo
