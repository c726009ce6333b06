/*
 * Maps a chunk document to flagged members and back, with one version member standing for two
 * stored names. Parsing reads the plain fields first and the version last, and validation compares
 * the key bounds once the required fields are known to be set.
 */
#include "telvo/s/catalog/types/type_chunk.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::readField;
using catalog_type::required;

const std::string ChunkType::ConfigNS = "config.chunks";

const BSONField<std::string> ChunkType::name("_id");
const BSONField<std::string> ChunkType::ns("ns");
const BSONField<BSONObj> ChunkType::min("min");
const BSONField<BSONObj> ChunkType::max("max");
const BSONField<ChunkVersion> ChunkType::version("version");
const BSONField<ChunkVersion> ChunkType::legacyLastmod("lastmod");
const BSONField<std::string> ChunkType::shard("shard");
const BSONField<bool> ChunkType::jumbo("jumbo");

bool ChunkType::parseBSON(const BSONObj& source, std::string* errMsg) {
    clear();
    if (!readField(source, name, &_name, errMsg) || !readField(source, ns, &_ns, errMsg) ||
        !readField(source, min, &_min, errMsg) || !readField(source, max, &_max, errMsg) ||
        !readField(source, shard, &_shard, errMsg) || !readField(source, jumbo, &_jumbo, errMsg))
        return false;
    // The order gives version precedence: with version 2|0 and lastmod 9|9, the loop stops at 2|0.
    for (const BSONField<ChunkVersion>* prefix : {&version, &legacyLastmod}) {
        bool canParse = false;
        // An unreadable version is no parse failure. With version 'x' and no lastmod, _version
        // stays unset and isValid reports it as missing.
        const ChunkVersion read = ChunkVersion::fromBSON(source, prefix->name(), &canParse);
        if (canParse) {
            _version.set(read);
            break;
        }
    }
    return true;
}

bool ChunkType::isValid(std::string* errMsg) const {
    // The bounds are compared only after allSet succeeds, so both hold real values by then. jumbo
    // is not listed because it is optional.
    return catalog_type::allSet({required(name, _name), required(ns, _ns), required(min, _min),
                                 required(max, _max), required(version, _version), required(shard, _shard)},
                                errMsg) &&
        catalog_type::validKeyRange(_min.value, _max.value, errMsg);
}

BSONObj ChunkType::toBSON() const {
    BSONObjBuilder builder;
    catalog_type::appendIfSet(builder, name, _name);
    catalog_type::appendIfSet(builder, ns, _ns);
    catalog_type::appendIfSet(builder, min, _min);
    catalog_type::appendIfSet(builder, max, _max);
    // Writing both names from one value keeps them equal: a document read with lastmod 7|1 alone
    // is written with 7|1 under each.
    if (_version.isSet) {
        _version.value.appendTo(builder, version.name());
        _version.value.appendTo(builder, legacyLastmod.name());
    }
    catalog_type::appendIfSet(builder, shard, _shard);
    catalog_type::appendIfSet(builder, jumbo, _jumbo);
    return builder.obj();
}

}  // namespace telvo
