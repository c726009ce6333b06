#include "telvo/db/catalog/index_descriptor.h"

#include <cstring>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// The fields of a spec the descriptor reads, each the first element of its
// name (as getField finds it), or EOO when the spec lacks it: one pass over
// the spec, which a catalog of many collections makes for every index it
// opens.
struct IndexDescriptor::SpecFields {
    // Each slot starts as the EOO element that getField returns for a
    // missing field.
    BSONElement key;
    BSONElement name;
    BSONElement ns;
    BSONElement sparse;
    BSONElement dropDups;
    BSONElement unique;
    BSONElement v;

    explicit SpecFields(const BSONObj& spec) {
        BSONObjIterator it(spec);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            BSONElement* slot = slotOf(e.fieldNameSlice());
            if (slot && slot->eoo())
                *slot = e;
        }
    }

    // The slot of the field of that name, or null for a field the
    // descriptor does not read. The names differ in length but for "sparse"
    // and "unique", so the length picks the one name to compare.
    BSONElement* slotOf(StringData field) {
        const char* text = field.rawData();
        // Within each case the length is known, so the comparison is one of
        // a constant length.
        const auto is = [text]<std::size_t N>(const char (&name)[N]) { return std::memcmp(text, name, N - 1) == 0; };
        switch (field.size()) {
            case 1:
                return is("v") ? &v : nullptr;
            case 2:
                return is("ns") ? &ns : nullptr;
            case 3:
                return is("key") ? &key : nullptr;
            case 4:
                return is("name") ? &name : nullptr;
            case 6:
                return is("sparse") ? &sparse : is("unique") ? &unique : nullptr;
            case 8:
                return is("dropDups") ? &dropDups : nullptr;
            default:
                return nullptr;
        }
    }

    BSONObj keyObject() const {
        return key.isABSONObj() ? key.embeddedObject() : BSONObj();
    }
};

namespace {

int versionOf(const BSONElement& v) {
    return v.isNumber() ? v.numberInt() : 0;
}

}  // namespace

IndexDescriptor::IndexDescriptor(Collection* collection, const BSONObj& spec)
    : IndexDescriptor(collection, spec, SpecFields(spec)) {}

IndexDescriptor::IndexDescriptor(Collection* collection, const BSONObj& spec, const SpecFields& fields)
    : _magic(kMagicAlive),
      _collection(collection),
      _infoObj(spec.getOwned()),
      _numFields(fields.keyObject().nFields()),
      _keyPattern(fields.keyObject().getOwned()),
      _indexName(fields.name.stringValueOrEmpty()),
      _parentNS(fields.ns.stringValueOrEmpty()),
      _indexNamespace(_parentNS + ".$" + _indexName),
      _isIdIndex(isIdPattern(_keyPattern)),
      _sparse(fields.sparse.trueValue()),
      _dropDups(fields.dropDups.trueValue()),
      _unique(_isIdIndex || fields.unique.trueValue()),
      _version(versionOf(fields.v)) {}

IndexDescriptor::StoredSpecView IndexDescriptor::viewStoredSpec(const BSONObj& spec, bool readIdPattern) {
    const SpecFields fields(spec);
    const BSONObj keyPattern = fields.keyObject();
    return {keyPattern, StringData(fields.name.stringValueOrEmpty()), StringData(fields.ns.stringValueOrEmpty()),
            versionOf(fields.v), readIdPattern && isIdPattern(keyPattern), fields.name};
}

IndexDescriptor::~IndexDescriptor() {
    _magic = kMagicDestroyed;
}

bool IndexDescriptor::isMultikey() const {
    return _collection->getIndexCatalog()->isMultikey(this);
}

std::string IndexDescriptor::toString() const {
    return infoObj().toString();
}

void IndexDescriptor::checkMagic() const {
    if (_magic == kMagicAlive)
        return;
    log() << "uh oh: " << static_cast<const void*>(this) << ' ' << _magic;
    verify(0);
}

bool IndexDescriptor::isIdPattern(const BSONObj& pattern) {
    BSONObjIterator it(pattern);
    if (!it.hasMore())
        return false;
    const BSONElement first = it.next();
    if (it.hasMore())
        return false;
    if (first.fieldNameSlice() != "_id" || !first.isNumber())
        return false;
    const int direction = first.numberInt();
    return direction == 1 || direction == -1;
}

}  // namespace telvo
