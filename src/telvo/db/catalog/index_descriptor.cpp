#include "telvo/db/catalog/index_descriptor.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

int versionOf(const BSONObj& spec) {
    const BSONElement v = spec.getField("v");
    return v.isNumber() ? v.numberInt() : 0;
}

}  // namespace

IndexDescriptor::IndexDescriptor(Collection* collection, const BSONObj& spec)
    : _magic(kMagicAlive),
      _collection(collection),
      _infoObj(spec.getOwned()),
      _numFields(_infoObj.getObjectField("key").nFields()),
      _keyPattern(_infoObj.getObjectField("key").getOwned()),
      _indexName(_infoObj.getField("name").stringValueOrEmpty()),
      _parentNS(_infoObj.getField("ns").stringValueOrEmpty()),
      _indexNamespace(_parentNS + ".$" + _indexName),
      _isIdIndex(isIdPattern(_keyPattern)),
      _sparse(_infoObj.getField("sparse").trueValue()),
      _dropDups(_infoObj.getField("dropDups").trueValue()),
      _unique(_isIdIndex || _infoObj.getField("unique").trueValue()),
      _version(versionOf(_infoObj)) {}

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
