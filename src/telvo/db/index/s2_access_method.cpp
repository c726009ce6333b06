/*
 * Turns documents into the keys of a spherical geo index. The constructor reads the cell levels
 * from the index spec and rejects unusable specs, so key extraction can rely on valid settings and
 * at least one geo field. getKeys then walks the key pattern in order, has geoFieldKeys or
 * literalFieldKeys produce one-element keys for each field, and joins them into every combination.
 * The helpers add to the set they are given and always leave a key in it, on which the joining
 * depends.
 */
#include "telvo/db/index/s2_access_method.h"
#include "telvo/db/index/s2_access_method_entry.h"

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index_names.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// A level option of the index spec: a number as a 32-bit integer, else the
// default.
int levelOption(const BSONObj& spec, const char* name, int defaultLevel) {
    const BSONElement e = spec.getField(name);
    // A missing option and one of another type, such as the string "10", both give the default
    // without an error.
    return e.isNumber() ? e.numberInt() : defaultLevel;
}

// A geo field is marked by a string value in the key pattern, as in {loc: "2dsphere"}; ordinary
// fields carry a numeric direction.
bool isGeoField(const BSONElement& keyPatternField) {
    return keyPatternField.type() == String && StringData(keyPatternField.str()) == IndexTypeNames::k2dSphere;
}

// {"": null}, the key of a field the document lacks.
BSONObj nullKey() {
    BSONObjBuilder b;
    b.appendNull("");
    return b.obj();
}

// Drops the field name, since index keys hold values under empty names.
BSONObj singleKey(const BSONElement& value) {
    BSONObjBuilder b;
    b.appendAs(value, "");
    return b.obj();
}

}  // namespace

// The base constructor has to run first, as _descriptor is read from here on.
S2AccessMethod::S2AccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {
    const BSONObj& spec = _descriptor->infoObj();
    // Dividing metres by the earth's radius gives an angle in radians, so the defaults are the
    // levels closest to cells of 500 m and 100 km.
    _params.finestIndexedLevel =
        levelOption(spec, "finestIndexedLevel", S2KeyUtil::closestLevel(500.0 / _params.earthRadiusMeters));
    _params.coarsestIndexedLevel = levelOption(
        spec, "coarsestIndexedLevel", S2KeyUtil::closestLevel(100 * 1000.0 / _params.earthRadiusMeters));

    // Together the three checks guarantee 0 <= coarsest <= finest <= 30. They run after defaults
    // are filled in, so a spec giving only coarsestIndexedLevel 20 fails with 16749 against the
    // default finest level of 14.
    uassert(16747, "coarsestIndexedLevel must be >= 0", _params.coarsestIndexedLevel >= 0);
    uassert(16748, "finestIndexedLevel must be <= 30", _params.finestIndexedLevel <= 30);
    uassert(16749, "finestIndexedLevel must be >= coarsestIndexedLevel",
            _params.finestIndexedLevel >= _params.coarsestIndexedLevel);

    const BSONObj& keyPattern = _descriptor->keyPattern();
    int geoFields = 0;
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (isGeoField(e)) {
            ++geoFields;
            continue;
        }
        // Any other string, such as "hashed" or "text", stops here. A pattern of numbers only,
        // such as {a: 1}, passes the loop and fails the count below.
        uassert(16823,
                std::string("Cannot use ") + IndexTypeNames::k2dSphere.toString() +
                    " index with other special index types: " + e.toString(),
                e.isNumber());
    }
    uassert(16750, "Expect at least one geo field, spec=" + keyPattern.toString(), geoFields > 0);
}

// Builds the keys in a local set and replaces *out only at the end, so an error thrown midway
// leaves the caller's set untouched. For {loc: "2dsphere", a: 1}, a geometry covered by two cells
// and a: [5, 6] give 2 x 2 = 4 keys.
void S2AccessMethod::getKeys(const BSONObj& obj, KeySet* out) {
    KeySet keys;
    BSONObjIterator it(_descriptor->keyPattern());
    while (it.hasMore()) {
        const BSONElement keyField = it.next();
        BSONElementSet values;
        obj.getFieldsDotted(keyField.fieldName(), values, false);

        KeySet fieldKeys;
        if (isGeoField(keyField))
            geoFieldKeys(obj, values, &fieldKeys);
        else
            literalFieldKeys(values, &fieldKeys);
        // An empty set here would wipe out the combinations so far, and the next field would then
        // be taken for the first one.
        verify(!fieldKeys.empty());

        // Only the first field finds keys empty; its keys become the prefixes that later fields
        // extend.
        if (keys.empty()) {
            keys = std::move(fieldKeys);
            continue;
        }
        KeySet combined;
        for (const BSONObj& prefix : keys) {
            for (const BSONObj& fieldKey : fieldKeys) {
                // Appending to the prefix keeps the values in key-pattern order, which the index's
                // comparisons rely on.
                BSONObjBuilder b;
                b.appendElements(prefix);
                b.append(fieldKey.firstElement());
                combined.insert(b.obj());
            }
        }
        keys = std::move(combined);
    }

    if (keys.size() > _params.keysWarningThreshold) {
        warning() << "insert of geo object generated lots of keys (" << keys.size()
                  << ") consider creating larger buckets. obj=" << obj.toString();
    }
    *out = std::move(keys);
}

void S2AccessMethod::geoFieldKeys(const BSONObj& document, const BSONElementSet& values, KeySet* out) const {
    for (const BSONElement& value : values) {
        // A field that is present but null fails here, whereas a document without the field has no
        // values and gets the null key below.
        uassert(16754, "Can't parse geometry from element: " + value.toString(), value.isABSONObj());

        std::vector<std::string> cells;
        uassert(16755, "Can't extract geo keys from object, malformed geometry?: " + document.toString(),
                S2KeyUtil::keysForGeometry(value.Obj(), _params, &cells));
        uassert(16756, "Unable to generate keys for (likely malformed) geometry: " + document.toString(),
                !cells.empty());

        // Cells of several values are gathered side by side, not combined: two geometries with
        // three distinct cells each give six keys.
        for (const std::string& cell : cells) {
            BSONObjBuilder b;
            b.append("", cell);
            out->insert(b.obj());
        }
    }
    // Reached with an empty set only when there were no values, because a value without cells has
    // already thrown.
    if (out->empty())
        out->insert(nullKey());
}

void S2AccessMethod::literalFieldKeys(const BSONElementSet& values, KeySet* out) {
    if (values.empty()) {
        out->insert(nullKey());
        return;
    }
    for (const BSONElement& value : values)
        literalValueKeys(value, out);
}

void S2AccessMethod::literalValueKeys(const BSONElement& value, KeySet* out) {
    if (value.type() == Array) {
        arrayElementKeys(value, out);
        return;
    }
    out->insert(singleKey(value));
}

// Goes one level deep: [1, [2, 3]] gives the keys 1 and [2, 3], with the inner array kept whole.
void S2AccessMethod::arrayElementKeys(const BSONElement& array, KeySet* out) {
    BSONObjIterator it(array.embeddedObject());
    // The undefined key keeps an empty array distinct from a missing field, which gets null, and
    // still leaves the field with a key.
    if (!it.hasMore()) {
        BSONObjBuilder b;
        b.appendUndefined("");
        out->insert(b.obj());
        return;
    }
    while (it.hasMore())
        out->insert(singleKey(it.next()));
}

}  // namespace telvo

// C linkage keeps the symbol name unmangled, so that it can be found by name at run time. The
// caller takes over the new object.
extern "C" telvo::IndexAccessMethod* telvoMakeS2AccessMethod(telvo::IndexCatalogEntry* entry) {
    return new telvo::S2AccessMethod(entry);
}
