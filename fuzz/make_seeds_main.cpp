// telvo_fuzz_seeds: writes the seed corpora of the fuzz targets, made with
// the library itself, as files named "seed-*" under
// CORPUS/<target>/ (the regression inputs beside them are kept by hand).
//
//   telvo_fuzz_seeds CORPUS [BASE_DIR]
//
// With BASE_DIR it also leaves there the small database that the
// upgrade-check target patches, so that it can be looked at with the tool.

#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/db/dur/dur_recover_test_support.h"
#include "telvo/db/dur/durop.h"
#include "telvo/db/runner/query_differential_test_support.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/db/structure/catalog/namespace_hash_table.h"
#include "telvo/util/net/message.h"

namespace telvo::fuzz {
namespace {

namespace fs = std::filesystem;

// Target and name together form the path, so two seeds of one target must not share a name. An
// existing directory is no error for create_directories; a directory that can't be made throws,
// and main turns that into exit code 1.
void writeSeed(const fs::path& corpus, const std::string& target, const std::string& name,
               const std::string& bytes) {
    const fs::path dir = corpus / target;
    fs::create_directories(dir);
    writeWholeFile(dir / ("seed-" + name), bytes);
}

// The copy takes its length from objsize(), not from a terminator, because BSON is full of zero
// bytes. The empty document, for instance, is the five bytes 05 00 00 00 00, which a plain C
// string conversion would cut to one byte.
std::string bytesOf(const BSONObj& obj) {
    return std::string(obj.bytes(), static_cast<std::size_t>(obj.objsize()));
}

// These seeds are built with the builders rather than from JSON text, so the C++ type of each
// argument settles the BSON type that is stored.
void writeBsonSeeds(const fs::path& corpus) {
    const OID oid("0123456789abcdef01234567");
    {
        BSONObjBuilder b;
        b.append("_id", 1);
        b.append("name", "small");
        writeSeed(corpus, "bson_validate", "plain", bytesOf(b.obj()));
    }
    {
        BSONObjBuilder inner;
        inner.append("a", 1.5);
        // The cast has to come before the shift: 1 << 40 on a 32-bit int is undefined. As written,
        // the element is a 64-bit integer of 1099511627776.
        inner.append("b", static_cast<long long>(1) << 40);
        // A BSON array is a document whose field names are the decimal positions, so the names "0"
        // and "1" are given by hand here. It becomes an array element of the outer document
        // through appendArray; append would store the same bytes as a plain subdocument.
        BSONObjBuilder array;
        array.append("0", "x");
        array.append("1", true);
        BSONObjBuilder b;
        b.append("_id", oid);
        b.append("doc", inner.obj());
        b.appendArray("list", array.obj());
        writeSeed(corpus, "bson_validate", "nested", bytesOf(b.obj()));
    }
    {
        // Being an initialized char array and not a string literal, this has no terminator, so
        // sizeof(binary) is exactly the four payload bytes.
        const char binary[] = {1, 2, 3, 4};
        BSONObjBuilder scope;
        scope.append("x", 1);
        BSONObjBuilder b;
        b.append("_id", "every type");
        b.append("double", 3.25);
        b.append("string", "text");
        b.appendBinData("bin", sizeof(binary), BinDataGeneral, binary);
        b.appendUndefined("undefined");
        b.appendOID("oid", &oid);
        b.appendBool("bool", 1);
        b.appendDate("date", Date_t(1234567890123ULL));
        b.appendNull("null");
        b.appendRegex("regex", "^a.*b$", "i");
        b.appendDBRef("dbref", "test.c", oid);
        b.appendCode("code", "function() { return 1; }");
        b.appendSymbolString("symbol", "sym");
        b.appendCodeWScope("codews", "x + 1", scope.obj());
        b.append("int", 7);
        // A BSON timestamp keeps seconds in the high 32 bits and an increment in the low 32. This
        // one is second 1, increment 5, stored as 4294967301.
        b.appendTimestamp("ts", (1ULL << 32) | 5);
        b.append("long", 1LL << 50);
        b.appendMinKey("min");
        b.appendMaxKey("max");
        writeSeed(corpus, "bson_validate", "every-type", bytesOf(b.obj()));
    }
    {
        // Here the _id itself is a DBRef, which none of the documents above has; there the DBRef
        // is an ordinary field.
        BSONObjBuilder b;
        b.appendDBRef("_id", "test.c", oid);
        b.append("n", 1);
        writeSeed(corpus, "bson_validate", "dbref-id", bytesOf(b.obj()));
    }
}

// A seed is one serialized value with one serialized document straight after it in the same
// buffer. Nothing is written between the two, so a reader has to take them in this order and find
// the end of the value from the value's own encoding.
void writeValueSpillSeeds(const fs::path& corpus) {
    struct SpillSeed {
        const char* name;
        const char* value;  // the value is the first field's
        const char* document;
    };
    // The documents cover the empty one and one that repeats a field name: "a" occurs as 1 and
    // again as 2.5, and both must survive a round trip that keeps fields by position.
    const SpillSeed seeds[] = {
        {"int-and-empty", "{v: 5}", "{}"},
        {"string-and-fields", "{v: 'a string longer than twelve'}", "{a: 1, b: 'x', a: 2.5}"},
        {"nested", "{v: [1, [2, {x: null}], {y: /p/i}]}", "{o: {p: [true, new Date(5)]}, t: Timestamp(1, 2)}"},
    };
    for (const SpillSeed& seed : seeds) {
        BufBuilder buf;
        // The parsed object is a temporary that lives until the end of this statement, so taking
        // its first element and serializing it belong in one statement. Keeping the element in a
        // variable for a later line could leave it referring to a destroyed object.
        Value(fromjson(seed.value).firstElement()).serializeForSorter(buf);
        Document(fromjson(seed.document)).serializeForSorter(buf);
        writeSeed(corpus, "value_spill", seed.name, std::string(buf.buf(), static_cast<std::size_t>(buf.length())));
    }
}

// The seed is the bare query document with no wrapper or selector byte, so a new query needs just
// another row in the table.
void writeMatchExpressionSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* query;
    } queries[] = {
        {"equality", "{a: 1, 'b.c': 'x'}"},
        {"comparisons", "{a: {$gt: 1, $lte: 5}, b: {$ne: null}, c: {$in: [1, 'x', /^y/i]}, d: {$nin: []}}"},
        {"arrays", "{a: {$elemMatch: {b: {$size: 2}}}, c: {$all: [1, 2]}, d: {$elemMatch: {$gt: 0}}}"},
        {"all-elem-match", "{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: {$exists: true}}}]}}"},
        {"logical", "{$or: [{a: {$not: {$mod: [3, 1]}}}, {$nor: [{b: {$type: 2}}]}], $and: [{c: /z/}]}"},
        {"geo",
         "{a: {$geoWithin: {$box: [[0, 0], [1, 1]]}}, "
         "b: {$geoIntersects: {$geometry: {type: 'Point', coordinates: [1, 2]}}}}"},
        {"geo-near", "{a: {$near: [0, 0], $maxDistance: 5}}"},
        {"text", "{$text: {$search: 'some -words \\\"a phrase\\\"', $language: 'english'}}"},
        {"where", "{$where: 'this.a > 1'}"},
    };
    for (const auto& query : queries)
        writeSeed(corpus, "match_expression", query.name, bytesOf(fromjson(query.query)));
    // This query is assembled by hand because extended JSON reads an object of $regex and $options
    // as a single regular expression value. Through fromjson the two operators would not reach the
    // seed as separate fields of a subdocument.
    BSONObjBuilder regex;
    // This builder writes into the buffer of the outer one. It must be finished with done() before
    // regex.obj() closes the outer document, and nothing may be appended to the outer builder in
    // between.
    BSONObjBuilder operators(regex.subobjStart("a"));
    operators.append("$regex", "^a.c$");
    operators.append("$options", "ims");
    operators.done();
    writeSeed(corpus, "match_expression", "regex-operators", bytesOf(regex.obj()));
}

// Each seed holds a single stage, an object whose one field is the stage operator, and not a
// pipeline array. The command seeds below carry whole pipelines.
void writePipelineStageSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* stage;
    } stages[] = {
        {"project", "{$project: {_id: 0, a: 1, 'b.c': 1, t: {$add: ['$x', 1]}, n: {m: '$$ROOT.a'}}}"},
        {"project-cond", "{$project: {k: {$cond: [{$gt: ['$a', 1]}, {$concat: ['a', 'b']}, '$b']}}}"},
        {"redact", "{$redact: {$cond: [{$eq: ['$level', 2]}, '$$PRUNE', '$$DESCEND']}}"},
        {"redact-let", "{$redact: {$let: {vars: {k: '$$KEEP'}, in: '$$k'}}}"},
        {"unwind", "{$unwind: '$a'}"},
        {"unwind-nested", "{$unwind: '$b.c'}"},
        {"group", "{$group: {_id: '$a', n: {$sum: 1}, s: {$push: '$b'}, f: {$first: '$x'}, m: {$max: '$a'}}}"},
        {"group-set", "{$group: {_id: {k: '$b.c'}, u: {$addToSet: '$a'}, v: {$avg: '$a'}}}"},
        {"skip", "{$skip: 2}"},
        {"sort", "{$sort: {a: -1, 'b.c': 1}}"},
    };
    for (const auto& stage : stages)
        writeSeed(corpus, "pipeline_stage", stage.name, bytesOf(fromjson(stage.stage)));
}

void writeAggregateCommandSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* command;
    } commands[] = {
        {"match-group-sort",
         "{aggregate: 'c', pipeline: [{$match: {a: {$gte: 1}}}, {$group: {_id: '$k', s: {$sum: '$a'}}}, "
         "{$sort: {s: -1}}], cursor: {batchSize: 2}}"},
        {"skip-limit-unwind", "{aggregate: 'c', pipeline: [{$skip: 1}, {$limit: 3}, {$unwind: '$a'}], explain: true}"},
        {"redact-match-out",
         "{aggregate: 'c', pipeline: [{$redact: '$$DESCEND'}, {$match: {k: 2}}, {$out: 'x'}], allowDiskUse: true}"},
    };
    for (const auto& command : commands)
        writeSeed(corpus, "aggregate_command", command.name, bytesOf(fromjson(command.command)));
}

// A seed may be a geometry itself, as in "point", or a plain document with several geometries as
// its fields, as in "multi-shapes" and "legacy". Some are deliberately odd: "line" repeats its
// first point, and in "bow-tie" the edge from (0, 0) to (1, 1) crosses the edge from (1, 0) to (0,
// 1) at (0.5, 0.5).
void writeGeometryParseSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* geometry;
    } geometries[] = {
        {"point", "{type: 'Point', coordinates: [10, 20], crs: {type: 'name', properties: {name: 'EPSG:4326'}}}"},
        {"line", "{type: 'LineString', coordinates: [[0, 0], [0, 0], [1, 1], [2, 0]]}"},
        {"polygon-with-hole",
         "{type: 'Polygon', coordinates: [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], "
         "[[2, 2], [4, 2], [4, 4], [2, 4], [2, 2]]]}"},
        {"bow-tie", "{type: 'Polygon', coordinates: [[[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]]}"},
        {"multi-shapes",
         "{a: {type: 'MultiPoint', coordinates: [[0, 0], [180, 90]]}, "
         "b: {type: 'MultiLineString', coordinates: [[[0, 0], [1, 1]], [[-180, -90], [0, 0]]]}, "
         "c: {type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [0, 1], [0, 0]]]]}}"},
        {"collection",
         "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [0, 0]}, "
         "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 1], [0, 0]]]}]}"},
        {"legacy",
         "{p: {x: 200, y: 100}, q: {$polygon: [[0, 0], [1, 1], [2, 0]]}, r: {$box: [[10, 10], [0, 0]]}, "
         "s: {$center: [[0, 0], -1]}, t: {$centerSphere: [[0, 0], 0.5]}, u: [1, 2, 3]}"},
    };
    for (const auto& geometry : geometries)
        writeSeed(corpus, "geometry_parse", geometry.name, bytesOf(fromjson(geometry.geometry)));
}

// Dump files are documents laid end to end, with no separator, so a reader finds the next one from
// the length prefix of the last. The broken variants each disturb that walk at a different place,
// and the intact first document in front lets the reader get going.
void writeBsonDumpFileSeeds(const fs::path& corpus) {
    const std::string first = bytesOf(fromjson("{_id: 1, a: 2, b: {c: 'xy'}}"));
    const std::string second = bytesOf(fromjson("{a: [1, {b: null}], d: {$date: 0}}"));
    std::string unterminated = bytesOf(fromjson("{s: 'ab'}"));
    // This overwrites the zero that ends the string. {s: 'ab'} takes 15 bytes: 4 of length, 1 of
    // type, 2 for the name, 4 of string length, 3 for "ab" with its zero, and the closing zero.
    // Index 13 is thus the string's terminator. The length prefix is untouched, so the document
    // after it can still be located.
    unterminated[unterminated.size() - 2] = 'c';
    // The byte strings with zeros in them are constructed with an explicit count, since the
    // one-argument form would stop at the first zero. "trailing-bytes" leaves two bytes, too few
    // for a length prefix, and "short-length" announces 4 bytes where the smallest document has 5.
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"two-documents", first + second},
        {"invalid-between", first + unterminated + second},
        {"trailing-bytes", first + std::string("\x05\x00", 2)},
        {"truncated-document", first + second.substr(0, second.size() - 3)},
        {"short-length", first + std::string("\x04\x00\x00\x00", 4) + second},
    };
    for (const auto& file : files)
        writeSeed(corpus, "bson_dump_file", file.name, file.bytes);
}

// One document holds the whole request. The field q is present in all the seeds and the rest are
// optional, so a new seed names just the parts it needs.
void writeQueryPlanningSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* request;
    } requests[] = {
        {"equality", "{q: {a: 1}}"},
        {"in-with-sort", "{q: {a: {$in: [1, 2, 3]}}, s: {b: -1}}"},
        {"or", "{q: {$or: [{a: 1}, {b: {$gt: 2}}, {c: 5}]}, l: 10}"},
        {"elem-match", "{q: {d: {$elemMatch: {e: {$lt: 4}}}, a: {$ne: null}}, p: {a: 1, _id: 0}}"},
        {"hint-min-max", "{q: {a: {$gte: 1}}, h: {a: 1}, min: {a: 1}, max: {a: 9}, n: 2}"},
        {"regex-and-null", "{q: {a: /^ab/, b: null, c: {$in: [1, null]}}, s: {$natural: 1}}"},
        {"geo", "{q: {a: {$geoWithin: {$centerSphere: [[0, 0], 0.5]}}, b: {$near: [1, 1]}}}"},
        {"text", "{q: {$text: {$search: 'words'}, a: 1}}"},
    };
    for (const auto& request : requests)
        writeSeed(corpus, "query_planning", request.name, bytesOf(fromjson(request.request)));
}

// Each seed is a few generated documents and a generated find request, and
// a few inputs where an index once answered otherwise than the scan.
void writeIndexScanDifferentialSeeds(const fs::path& corpus) {
    // One generator serves all the generated seeds, and its calls run in one sequence. Adding,
    // dropping or reordering a call in the loop can therefore change the contents of the seeds
    // that come later, even though their names stay the same.
    unittest::DifferentialGenerator generator(7);
    for (int i = 0; i < 16; ++i) {
        BSONObjBuilder request;
        // The array is written in place inside the request, so docs.done() has to run before "q"
        // is appended. Appending to the request while the array is open would put the bytes of
        // both in the wrong place.
        BSONArrayBuilder docs(request.subarrayStart("d"));
        for (int id = 0; id < 8; ++id)
            docs.append(generator.document(id));
        docs.done();
        request.append("q", generator.query());
        const BSONObj sort = generator.sort();
        // An empty sort is left out altogether, so the request has no "s" field instead of an
        // empty object there.
        if (!sort.isEmpty())
            request.append("s", sort);
        // The 1 + keeps a draw of 0 from giving l: 0; such a draw gives l: 1. Requests for which
        // percent(30) is false have no "l" field.
        if (generator.percent(30))
            request.append("l", 1 + generator.below(4));
        // The number keeps the generated names apart from the handwritten ones below, which share
        // the same directory.
        writeSeed(corpus, "index_scan_differential", "generated-" + std::to_string(i), bytesOf(request.obj()));
    }
    // These documents set a missing field, null, undefined and array elements against each other,
    // the cases where an index entry and the stored document are easiest to tell apart wrongly.
    // Unlike the generated ones, they are written without an _id.
    const struct {
        const char* name;
        const char* request;
    } requests[] = {
        {"null-and-undefined", "{d: [{a: undefined}, {a: null}, {}, {a: [1, 2]}], q: {a: {$gte: null}}}"},
        {"in-null-regex", "{d: [{a: [1]}, {a: {b: 'x'}}, {}], q: {'a.b': {$in: [null, /x/]}}}"},
        {"positional", "{d: [{a: [{x: 1}]}, {a: [null]}], q: {'a.0': null}, s: {a: 1}}"},
        {"elem-match-exists", "{d: [{a: [1, 2]}, {a: 1}], q: {a: {$elemMatch: {$exists: true}}}, l: 1}"},
    };
    for (const auto& request : requests)
        writeSeed(corpus, "index_scan_differential", request.name, bytesOf(fromjson(request.request)));
}

// Each seed is an update document followed by the document it updates.
void writeUpdateDocumentSeeds(const fs::path& corpus) {
    // Several rows rest on exact numbers or types. "inc-overflow" adds 1 to 2147483647, the
    // largest 32-bit integer; "inc-top-level-long" doubles 1099511627776, which needs 64 bits from
    // the start; "conflict" touches both a and a.b in one update; "replacement" puts _id after
    // another field.
    const struct {
        const char* name;
        const char* update;
        const char* target;
    } updates[] = {
        {"set-in-place", "{$set: {a: 5}}", "{_id: 1, a: 4, b: 'x'}"},
        {"inc-overflow", "{$inc: {a: 1, 'b.c': 2.5}}", "{_id: 1, a: NumberInt(2147483647)}"},
        {"inc-top-level-int", "{$inc: {a: 1}}", "{_id: 1, a: 5, b: 'x'}"},
        {"inc-top-level-long", "{$inc: {a: NumberLong(1099511627776)}}",
         "{_id: 1, b: 2, a: NumberLong(1099511627776)}"},
        {"inc-top-level-double", "{$inc: {a: 0.5}}", "{_id: 1, a: 1.5}"},
        {"positional", "{$set: {'a.$.b': 1}, $unset: {c: 1}}", "{_id: 1, a: [{b: 0}], c: 1}"},
        {"push-each", "{$push: {a: {$each: [{s: 2}], $sort: {s: 1}, $slice: -2}}}",
         "{_id: 1, a: [{s: 3}, {s: 1}]}"},
        {"rename-and-pull", "{$rename: {a: 'b'}, $pull: {c: {$gt: 1}}, $addToSet: {d: 1}}",
         "{_id: 1, a: 1, b: 2, c: [1, 2, 3]}"},
        {"conflict", "{$set: {a: 1}, $inc: {'a.b': 1}}", "{_id: 1}"},
        {"replacement", "{b: 3, _id: 1, t: Timestamp(0, 0)}", "{_id: 1, a: 1, b: 2}"},
        {"arithmetic", "{$mul: {a: 2}, $bit: {b: {and: 5}}, $max: {c: 9}, $pop: {d: 1}}",
         "{_id: 1, a: 3, b: 7, c: 1, d: [1, 2]}"},
    };
    for (const auto& update : updates) {
        // The update must come first. Its length prefix tells a reader where the target begins:
        // {$set: {a: 5}} is 23 bytes (4 of length, 1 of type, 5 for the name, 12 for the inner
        // document, 1 closing zero), so the target of "set-in-place" starts at offset 23.
        writeSeed(corpus, "update_document", update.name,
                  bytesOf(fromjson(update.update)) + bytesOf(fromjson(update.target)));
    }
}

// A seed of a target whose first byte picks what the document after it is.
struct SelectedDocument {
    const char* name;
    // This is a raw byte value, not a digit: 0 here is the byte 0x00, not the character '0'. It
    // has to match the numbering used by the target that reads the seed.
    char selector;
    const char* document;  // extended JSON
};

// The array is taken by reference so that its length N is deduced, and a table can gain or lose
// rows without a count to keep in step. A pointer or a vector will not match this parameter.
template <std::size_t N>
void writeSelectedDocumentSeeds(const fs::path& corpus, const std::string& target,
                                const SelectedDocument (&seeds)[N]) {
    // The count-and-character constructor yields one byte even when the selector is 0; passing it
    // on as a C string would give nothing. The BSON document therefore starts at offset 1 in all
    // these seeds.
    for (const SelectedDocument& seed : seeds)
        writeSeed(corpus, target, seed.name, std::string(1, seed.selector) + bytesOf(fromjson(seed.document)));
}

// The selector follows the kind of message: 0 for the two inserts, 1 for the update, 2 for the
// delete and 3 for the reply. A document behind the wrong byte would be read as another kind, so
// the two columns have to be changed together. Some numbers are doubles where an integer is usual,
// such as limit: 0.5 and n: 1073741824.0.
void writeBatchedWriteSeeds(const fs::path& corpus) {
    const SelectedDocument commands[] = {
        {"insert", 0, "{insert: 'c', documents: [{_id: 1}, {_id: 2, a: 'x'}], ordered: false, writeConcern: {w: 1}}"},
        {"index-insert", 0, "{insert: 'system.indexes', documents: [{ns: 'test.c', key: {a: 1}, name: 'a_1'}]}"},
        {"update", 1, "{update: 'c', updates: [{q: {a: 1}, u: {$inc: {b: 1}}, multi: true, upsert: true}], "
                      "metadata: {shardName: 's0', shardVersion: [Timestamp(2, 5), ObjectId('0123456789abcdef01234567')], "
                      "session: NumberLong(3)}}"},
        {"delete", 2, "{delete: 'c', deletes: [{q: {a: 1}, limit: 1}, {q: {}, limit: 0.5}]}"},
        {"reply", 3, "{ok: 1, nModified: 2, n: 1073741824.0, upserted: [{index: 0, _id: 5}], "
                     "writeErrors: [{index: 1, code: 11000, errmsg: 'dup', errInfo: {}}], "
                     "writeConcernError: {code: 64, errInfo: {wtimeout: true}, errmsg: 'timed out'}}"},
    };
    writeSelectedDocumentSeeds(corpus, "batched_write", commands);
}

// Each seed is a shard's reply to a write command of the router, after the
// selector of the client's command: 0x01 an unacknowledged unordered
// update, answered by the first batch; 0x09 an unordered insert, the first
// batch; 0x0e an ordered delete; 0x18 an unordered insert, the second
// batch; 0x19 and 0x1a an unordered update and delete, the second batch.
void writeBatchWriteReplySeeds(const fs::path& corpus) {
    // The replies don't keep to tidy values. "write-errors" lists index 1 before index 0,
    // "outside-batch" names index 7, "refused" has n: 5 although ok is 0, and "wc-error" gives the
    // largest 64-bit integer as nModified, to which nothing can be added without overflow.
    const SelectedDocument replies[] = {
        {"applied", 0x18, "{ok: 1, n: 2}"},
        {"write-errors", 0x09, "{ok: 1, n: 0, writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}, "
                               "{index: 0, code: 63, errmsg: 'stale', errInfo: {inCriticalSection: true}}]}"},
        {"stale-upsert", 0x19, "{ok: 1, n: 1, nModified: 1, upserted: [{index: 0, _id: 5}], "
                               "writeErrors: [{index: 1, code: 63, errmsg: 'stale'}]}"},
        {"outside-batch", 0x0e, "{ok: 1, n: 1, writeErrors: [{index: 7, code: 2, errmsg: 'bad'}]}"},
        {"refused", 0x1a, "{ok: 0, code: 13, errmsg: 'unauthorized', n: 5}"},
        {"wc-error", 0x01, "{ok: 1, n: 2, nModified: NumberLong(9223372036854775807), "
                           "writeConcernError: {code: 64, errmsg: 'timed out'}}"},
    };
    writeSelectedDocumentSeeds(corpus, "batch_write_replies", replies);
}

void writeOplogApplySeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        // Put in front of the entry as one raw byte. The rows named "applier-" are the ones with
        // the bit of value 4 set (4 and 6); the other rows use 0, 1 and 3. Keep that split when
        // adding rows, so that name and byte still agree.
        char flags;
        const char* entry;
    } entries[] = {
        {"insert", 1, "{ts: Timestamp(5, 1), h: NumberLong(7), v: 2, op: 'i', ns: 'fuzz.c', o: {_id: 9, a: 3}}"},
        {"insert-noid", 1, "{op: 'i', ns: 'fuzz.c', o: {a: 4}}"},
        {"update", 1, "{op: 'u', ns: 'fuzz.c', o2: {_id: 1}, o: {$set: {a: 5}, $inc: {n: 1}}}"},
        {"update-criteria", 3, "{op: 'u', ns: 'fuzz.c', o2: {_id: 2, k: 'z'}, o: {$push: {a: 3}}}"},
        {"replace-upsert", 0, "{op: 'u', ns: 'fuzz.c', o2: {_id: 8}, o: {_id: 8, r: 1}, b: true}"},
        {"delete", 1, "{op: 'd', ns: 'fuzz.c', o: {k: 'x'}, b: true}"},
        {"index", 1, "{op: 'i', ns: 'fuzz.system.indexes', o: {ns: 'fuzz.c', key: {k: 1}, name: 'k_1'}}"},
        {"command", 1, "{op: 'c', ns: 'fuzz.$cmd', o: {create: 'd', capped: true, size: 4096}}"},
        {"rename", 1, "{op: 'c', ns: 'admin.$cmd', o: {renameCollection: 'fuzz.c', to: 'fuzz.e'}}"},
        {"noop", 1, "{op: 'n', ns: '', o: {msg: 'note'}}"},
        {"db", 0, "{op: 'db', ns: 'fuzz', o: {}}"},
        {"applier-update", 4, "{ts: Timestamp(5, 2), h: NumberLong(8), v: 2, op: 'u', ns: 'fuzz.c', o2: {_id: 1}, "
                              "o: {$set: {a: 6}}}"},
        {"applier-insert", 6, "{ts: Timestamp(5, 3), h: NumberLong(9), v: 2, op: 'i', ns: 'fuzz.c', o: {_id: 10, a: 2}}"},
        {"applier-command", 4, "{ts: Timestamp(5, 4), op: 'c', ns: 'fuzz.$cmd', o: {create: 'f'}}"},
        {"applier-bad-ns", 4, "{ts: Timestamp(5, 5), v: 2, op: 'i', ns: '', o: {_id: 11}}"},
    };
    // The flags byte comes first and the entry's BSON starts at offset 1, the same layout as the
    // selector seeds, though this table has its own struct.
    for (const auto& e : entries)
        writeSeed(corpus, "oplog_apply", e.name, std::string(1, e.flags) + bytesOf(fromjson(e.entry)));
}

// Each seed is one oplog entry as a rolling-back member reads it.
void writeRollbackEntrySeeds(const fs::path& corpus) {
    // No flags byte precedes these entries, unlike the oplog_apply seeds, so the two sets can't be
    // exchanged even where the entries look alike. "delete" has a namespace with path separators
    // and dots in it, and "source-point" has neither op nor ns, just ts and h.
    const struct {
        const char* name;
        const char* entry;
    } entries[] = {
        {"insert", "{ts: Timestamp(5, 1), h: NumberLong(7), op: 'i', ns: 'fuzz.c', o: {_id: 9, a: 3}}"},
        {"update", "{ts: Timestamp(5, 2), h: NumberLong(8), op: 'u', ns: 'fuzz.c', o2: {_id: 1}, o: {$set: {a: 5}}}"},
        {"delete", "{ts: Timestamp(5, 3), h: NumberLong(9), op: 'd', ns: 'fuzz.a/../b', o: {_id: 'x'}}"},
        {"create", "{ts: Timestamp(5, 4), h: NumberLong(1), op: 'c', ns: 'fuzz.$cmd', o: {create: 'd'}}"},
        {"rename", "{ts: Timestamp(5, 5), h: NumberLong(2), op: 'c', ns: 'admin.$cmd', "
                   "o: {renameCollection: 'fuzz.c', to: 'fuzz.e'}}"},
        {"collmod", "{ts: Timestamp(5, 6), h: NumberLong(3), op: 'c', ns: 'fuzz.$cmd', "
                    "o: {collMod: 'c', usePowerOf2Sizes: true}}"},
        {"drop-database", "{ts: Timestamp(5, 7), h: NumberLong(4), op: 'c', ns: 'fuzz.$cmd', o: {dropDatabase: 1}}"},
        {"source-point", "{ts: Timestamp(6, 1), h: 5}"},
    };
    for (const auto& e : entries)
        writeSeed(corpus, "rollback_entries", e.name, bytesOf(fromjson(e.entry)));
}

// Valid and refusable configurations stand side by side. One host has blanks around it, "settings"
// leaves out the version, and "bad-member" has three extreme numbers in one member. In "modes" the
// members have three distinct dc values (ny, sf, la) and three distinct racks (a, b, c), so the
// mode asking for dc: 3 and rack: 3 can just be met.
void writeReplSetConfigSeeds(const fs::path& corpus) {
    const struct {
        const char* name;
        const char* config;
    } configs[] = {
        {"one-member", "{_id: 'rs0', version: 1, members: [{_id: 0, host: 'h1:27017'}]}"},
        {"every-member-field",
         "{_id: 'rs0', version: 3, members: [{_id: 0, host: ' self:27017 ', tags: {dc: 'ny'}}, "
         "{_id: 1, host: 'h2', votes: 0, priority: 0, slaveDelay: 3600, hidden: true, buildIndexes: false, "
         "tags: {dc: 'sf', rack: 'r1'}, initialSync: {}}, {_id: 2, host: 'h3:5', arbiterOnly: true}]}"},
        {"modes",
         "{_id: 'rs0', version: 2, members: [{_id: 0, host: 'self', tags: {dc: 'ny', rack: 'a'}}, "
         "{_id: 1, host: 'h2', tags: {dc: 'ny', rack: 'b'}}, {_id: 2, host: 'h3', tags: {dc: 'sf', rack: 'a'}}, "
         "{_id: 3, host: 'h4', tags: {dc: 'la', rack: 'c'}}], settings: {getLastErrorModes: "
         "{twoDCs: {dc: 2}, all: {dc: 3, rack: 3}, self: {dc: 1}, none: {}}}}"},
        {"settings",
         "{_id: 'rs0', members: [{_id: 0, host: 'localhost:1'}, {_id: 1, host: '127.0.0.1:2'}], "
         "settings: {getLastErrorDefaults: {w: 'majority', wtimeout: 100}, heartbeatTimeoutSecs: 0, "
         "chainingAllowed: false, other: 1}}"},
        {"bad-member", "{_id: 'rs0', version: 1, members: [{_id: 300, host: 'h1', priority: 2000, votes: -1}]}"},
    };
    for (const auto& c : configs)
        writeSeed(corpus, "rs_config", c.name, bytesOf(fromjson(c.config)));
}

// Each seed is a config server's reply of chunk documents, one per field.
void writeConfigChunksSeeds(const fs::path& corpus) {
    // This is JSON text, to be pasted into a larger string and parsed there. The same goes for the
    // shard, lastmod and lastmodEpoch arguments below: a string value brings its own quotes, as
    // "'s0'" does, which lets "malformed" pass 5 as the shard and 0 as lastmod.
    const std::string epoch = "ObjectId('0123456789abcdef01234567')";
    // A chunk document whose "min" and "max" are those of bounds.
    const auto chunk = [&](const BSONObj& bounds, const std::string& shard, const std::string& lastmod,
                           const std::string& lastmodEpoch) {
        // The document is put together from three pieces, so its fields come out in a fixed order:
        // _id, lastmod, lastmodEpoch, ns, then the bounds, then shard. Bounds arrive as BSON
        // instead of text because two of them are made with a builder. The _id is the same for all
        // the chunks.
        BSONObjBuilder doc;
        doc.appendElements(fromjson("{_id: 'test.foo-a_x', lastmod: " + lastmod + ", lastmodEpoch: " +
                                    lastmodEpoch + ", ns: 'test.foo'}"));
        doc.appendElements(bounds);
        doc.appendElements(fromjson("{shard: " + shard + "}"));
        return doc.obj();
    };
    // The two halves meet at {a: 0}: the low one runs from MinKey to 0 and the high one from 0 to
    // MaxKey. MinKey and MaxKey sort below and above all other BSON values, so together the chunks
    // cover the key space with no gap.
    BSONObjBuilder lowHalf;
    BSONObjBuilder lowMin(lowHalf.subobjStart("min"));
    lowMin.appendMinKey("a");
    // Closes the nested object before "max" is appended to the same buffer. The order matters in
    // the high half as well, where the nested object is the last field and must be closed before
    // highHalf.obj().
    lowMin.done();
    lowHalf.append("max", fromjson("{a: 0}"));
    BSONObjBuilder highHalf;
    highHalf.append("min", fromjson("{a: 0}"));
    BSONObjBuilder highMax(highHalf.subobjStart("max"));
    highMax.appendMaxKey("a");
    highMax.done();
    // In "malformed" the three chunks go wrong in different ways: a min that is a string with a
    // shard that is a number, bounds that run from 9 down to 1, and a lastmod that is a plain
    // number with the shard 'nosuch'. Each half builder gives up its object once, here.
    const std::vector<std::pair<const char*, std::vector<BSONObj>>> replies = {
        {"split", {chunk(lowHalf.obj(), "'s0'", "Timestamp(2, 0)", epoch),
                   chunk(highHalf.obj(), "'s1'", "Timestamp(2, 1)", epoch)}},
        {"other-epoch", {chunk(fromjson("{min: {a: 0}, max: {a: 5}}"), "'s0'", "Timestamp(3, 0)",
                               "ObjectId('fedcba9876543210fedcba98')")}},
        {"malformed", {chunk(fromjson("{min: 'x', max: {a: 5}}"), "5", "0", epoch),
                       chunk(fromjson("{min: {a: 9}, max: {a: 1}}"), "'s1'", "Timestamp(4, 0)", epoch),
                       chunk(fromjson("{min: {a: 1}, max: {a: 9}}"), "'nosuch'", "7", epoch)}},
    };
    for (const auto& [name, docs] : replies) {
        BSONObjBuilder reply;
        // Field names are the positions "0", "1" and so on, so the chunks of a reply keep their
        // order and no two of them share a name. For "split" the low half is field "0" and the
        // high half field "1".
        for (std::size_t i = 0; i < docs.size(); ++i)
            reply.append(std::to_string(i), docs[i]);
        writeSeed(corpus, "config_chunks", name, bytesOf(reply.obj()));
    }
}

// Each seed is a config server's catalog of test.foo as a shard's metadata
// loader reads it: an optional "entry" of config.collections and the
// config.chunks documents under "chunks".
void writeShardMetadataSeeds(const fs::path& corpus) {
    // Unlike the epoch of the config_chunks seeds, this fragment includes the field name, so it
    // can be dropped into an object as it stands.
    const std::string epoch = "lastmodEpoch: ObjectId('0123456789abcdef01234567')";
    const std::string entry = "{_id: 'test.foo', key: {a: 1}, lastmod: new Date(1), " + epoch + "}";
    // Returns JSON text, not BSON, and the catalog string is parsed as a whole in the loop below.
    // The bounds argument is two fields without enclosing braces, because it is placed among the
    // chunk's other fields.
    const auto chunk = [&](const std::string& bounds, const std::string& shard, const std::string& lastmod) {
        return "{ns: 'test.foo', " + bounds + ", shard: '" + shard + "', lastmod: " + lastmod + ", " + epoch + "}";
    };
    // In "split" the first chunk ends at 5 where the second begins. "overlap" has 0 to 10 and 5 to
    // 20, which share the keys from 5 to 10, and in "inverted" the second chunk's min of 20 is
    // above its max of 10. Those last two have no "entry", while "unsharded" and "dropped" have no
    // "chunks".
    const std::pair<const char*, std::string> catalogs[] = {
        {"split", "{entry: " + entry + ", chunks: [" + chunk("min: {a: 0}, max: {a: 5}", "s0", "Timestamp(1, 0)") +
                      ", " + chunk("min: {a: 5}, max: {a: 9}", "s1", "Timestamp(1, 1)") + "]}"},
        {"unsharded", "{entry: {_id: 'test.foo', primary: 's0', lastmod: new Date(1), " + epoch + "}}"},
        {"overlap", "{chunks: [" + chunk("min: {a: 0}, max: {a: 10}", "s0", "Timestamp(2, 0)") + ", " +
                        chunk("min: {a: 5}, max: {a: 20}", "s0", "Timestamp(2, 1)") + "]}"},
        {"inverted", "{chunks: [" + chunk("min: {a: 0}, max: {a: 50}", "s0", "Timestamp(2, 0)") + ", " +
                         chunk("min: {a: 20}, max: {a: 10}", "s0", "Timestamp(2, 1)") + "]}"},
        {"dropped", "{entry: {_id: 'test.foo', dropped: true, lastmod: new Date(1), " + epoch + "}}"},
    };
    for (const auto& [name, json] : catalogs)
        writeSeed(corpus, "shard_metadata", name, bytesOf(fromjson(json)));
}

// Each seed is one config collection's document, behind the byte that
// picks its record (in the target's order).
void writeCatalogDocumentSeeds(const fs::path& corpus) {
    // The selectors run from 0 to 10 with at least one document for each; 0 and 5 have two. The
    // two chunk documents write the version in different ways: as version with versionEpoch, and
    // as a lastmod array that holds both. "chunk-lastmod" also lists the max fields as b, a
    // against a, b in min.
    const SelectedDocument documents[] = {
        {"chunk", 0, "{_id: 'test.foo-a_1', ns: 'test.foo', min: {a: 1}, max: {a: 5}, version: Timestamp(3, 2), "
                     "versionEpoch: ObjectId('0123456789abcdef01234567'), shard: 's0', jumbo: false}"},
        {"chunk-lastmod", 0, "{_id: 'c', ns: 'test.foo', min: {a: 1, b: 1}, max: {b: 2, a: 2}, "
                             "lastmod: [Timestamp(1, 0), ObjectId('0123456789abcdef01234567')], shard: 's0'}"},
        {"collection", 1, "{_id: 'test.foo', key: {a: 1}, unique: true, lastmod: Date(5), "
                          "lastmodEpoch: ObjectId('0123456789abcdef01234567'), dropped: false}"},
        {"database", 2, "{_id: 'test', primary: 's0', partitioned: true}"},
        {"shard", 3, "{_id: 's0', host: 'rs0/a:1,b:2', draining: false, maxSize: 1024.5, tags: ['east']}"},
        {"tags", 4, "{_id: {ns: 'test.foo', min: {a: 1}}, ns: 'test.foo', tag: 'east', min: {a: 1}, max: {a: 9}}"},
        {"settings-chunksize", 5, "{_id: 'chunksize', value: 64}"},
        {"settings-balancer", 5, "{_id: 'balancer', stopped: false, activeWindow: {start: '23:00', stop: '6:00'}, "
                                 "_secondaryThrottle: true}"},
        {"changelog", 6, "{_id: 'h-1', server: 'h', clientAddr: '127.0.0.1:5', time: Date(9), what: 'split', "
                         "ns: 'test.foo', details: {before: {a: 1}}}"},
        {"version", 7, "{_id: 1, version: 4, currentVersion: 5, excluding: ['2.2.1'], "
                       "clusterId: ObjectId('0123456789abcdef01234567'), "
                       "upgradeId: ObjectId('ffffffffffffffffffffffff'), upgradeState: {step: 1}}"},
        {"lockpings", 8, "{_id: 'h:27017:1:2', ping: Date(1000)}"},
        {"locks", 9, "{_id: 'balancer', state: 2, process: 'h:1:2:3', ts: ObjectId('0123456789abcdef01234567'), "
                     "who: 'h:1:2:3:conn5:9', why: 'balance'}"},
        {"telvos", 10, "{_id: 'h:27017', ping: Date(5), up: 60, waiting: false, telvoVersion: '2.6.0', "
                       "configVersion: 5}"},
    };
    writeSelectedDocumentSeeds(corpus, "catalog_documents", documents);
}

// Each seed is a shard's reply to a split, move or data-size request.
void writeChunkRequestReplySeeds(const fs::path& corpus) {
    // "split-points-object" gives splitKeys as an object with the names '0' and '1', which has the
    // same inner layout as an array but another element type, and its second value is no document
    // at all. In "data-size" the size has a fraction, so a reader has to convert it to a whole
    // number.
    const std::pair<const char*, const char*> replies[] = {
        {"split-points", "{ok: 1, splitKeys: [{a: 5}, {a: 10, b: 'x'}]}"},
        {"split-points-object", "{ok: 1, splitKeys: {'0': {a: 5}, '1': 7}}"},
        {"split-suggests-move", "{ok: 1, shouldMigrate: {min: {a: 15}, max: {a: {$maxKey: 1}}}}"},
        {"data-size", "{ok: 1, size: 1536.9, numObjects: 12}"},
        {"refused", "{ok: 0, errmsg: 'no such collection', splitKeys: 'x', size: 'big'}"},
    };
    for (const auto& [name, json] : replies)
        writeSeed(corpus, "chunk_request_replies", name, bytesOf(fromjson(json)));
}

// Each seed is a donor shard's reply to the migrate thread: clone batches
// and modification batches, an empty one of each, and replies of the wrong
// shapes.
void writeMigrateReplySeeds(const fs::path& corpus) {
    // The size in "mods-batch" is spelled with $numberLong, so it is stored as a 64-bit integer,
    // while "mods-none" has a plain 0 and no lists at all. A missing list and an empty one are
    // thus both covered, the latter by "clone-empty".
    const std::pair<const char*, const char*> replies[] = {
        {"clone-batch", "{objects: [{_id: 1, x: 5}, {_id: {a: 2}, x: 6, y: [1, 2]}], ok: 1}"},
        {"clone-empty", "{objects: [], ok: 1}"},
        {"mods-batch", "{deleted: [{_id: 3}, {_id: 'k'}], reload: [{_id: 4, x: 7}], size: {$numberLong: '61'}, ok: 1}"},
        {"mods-none", "{size: 0, ok: 1}"},
        {"mods-wrong-shapes", "{deleted: [7, {x: 1}], reload: {'0': {_id: 1}}, size: 'big', ok: 1}"},
        {"clone-without-id", "{objects: [{x: 1}], ok: 1}"},
    };
    for (const auto& [name, json] : replies)
        writeSeed(corpus, "migrate_replies", name, bytesOf(fromjson(json)));
}

// Each seed is what a config server sends the distributed lock: lock and
// ping documents, serverStatus replies (several at once for the clock
// check) and a document of every field's wrong type.
void writeDistLockDocumentSeeds(const fs::path& corpus) {
    // A JSON value on its own, without a field name; the documents below put it after "ts: ".
    const std::string ts = "{$oid: '0123456789abcdef01234567'}";
    // "three-servers" in fact has four entries. Measured from a, the clock of b is 30000 ms ahead,
    // c is 10000 ms behind and d is 500 ms ahead, so the widest gap is the 40000 ms between c and
    // b. Changing one of these times moves that gap.
    const std::pair<const char*, std::string> documents[] = {
        {"held", "{_id: 'L', state: 2, who: 'h:1:1:1:conn', process: 'me', when: {$date: 1380000000000},"
                 " why: 'drop', ts: " + ts + "}"},
        {"taking", "{_id: 'L', state: 1, who: 'h:2:1:1:conn', process: 'other', why: 'split', ts: " + ts + "}"},
        {"free", "{_id: 'L', state: 0, who: '', ts: " + ts + "}"},
        {"ping", "{_id: 'me', ping: {$date: 1380000000000}}"},
        {"server-status", "{host: 'h:1', localTime: {$date: 1380000000000}, uptime: 5, ok: 1}"},
        {"three-servers", "{a: {localTime: {$date: 1380000000000}}, b: {localTime: {$date: 1380000030000}},"
                          " c: {localTime: {$date: 1379999990000}}, d: {localTime: {$date: 1380000000500}}}"},
        {"wrong-types", "{_id: 5, state: 'two', process: 7, ts: 'x', ping: 1, localTime: 5}"},
    };
    for (const auto& [name, json] : documents)
        writeSeed(corpus, "distlock_documents", name, bytesOf(fromjson(json)));
}

void writeWireMessageSeeds(const fs::path& corpus) {
    const BSONObj query = fromjson("{a: 1}");
    const BSONObj fields = fromjson("{b: 1}");
    // The cast is needed because a braced list in a range-for must have one element type, and a
    // bare nullptr next to a const BSONObj* has another. The null pass makes the request without a
    // field selector.
    for (const BSONObj* selector : {static_cast<const BSONObj*>(nullptr), &fields}) {
        Message m;
        assembleQueryRequest("test.c", query, 10, 2, selector, QueryOption_CursorTailable, m);
        writeSeed(corpus, "wire_message", selector ? "query-with-fields" : "query",
                  std::string(m.singleData(), static_cast<std::size_t>(m.size())));
    }
    // This body is laid out by hand, so the order of the calls is the layout: a number, the
    // namespace, a number, then two documents. Both operations below are given the same body and
    // differ in the operation code, which is also the source of the seed's name.
    BufBuilder b;
    b.putNumber(0);
    b.putString("test.c");
    b.putNumber(1);
    b.appendBuf(query.bytes(), query.objsize());
    b.appendBuf(fields.bytes(), fields.objsize());
    for (int op : {dbUpdate, dbInsert}) {
        Message m;
        m.setData(op, b.buf(), b.length());
        writeSeed(corpus, "wire_message", opToString(op), std::string(m.singleData(), static_cast<std::size_t>(m.size())));
    }
    // The last number is passed as a long long because 0x1234567890 needs more than 32 bits. The
    // two before it are plain ints, and the argument types decide how many bytes go into the body,
    // so dropping a type here would shift what follows.
    BufBuilder getMore;
    getMore.putNumber(0);
    getMore.putString("test.c");
    getMore.putNumber(5);
    getMore.putNumber(static_cast<long long>(0x1234567890LL));
    Message m;
    m.setData(dbGetMore, getMore.buf(), getMore.length());
    writeSeed(corpus, "wire_message", "getmore", std::string(m.singleData(), static_cast<std::size_t>(m.size())));
}

// The router's write path: legacy write messages (reader 0) and write
// command replies (reader 1), each behind its selector byte.
void writeClusterWriteMessageSeeds(const fs::path& corpus) {
    // The reader byte comes before the message, so the message itself begins at offset 1. The
    // length is taken from m.size(), as the message contains zero bytes.
    const auto seed = [&](const std::string& name, char reader, const Message& m) {
        writeSeed(corpus, "cluster_write_messages", name,
                  std::string(1, reader) + std::string(m.singleData(), static_cast<std::size_t>(m.size())));
    };
    // The legacy messages go out with the library's own assemble functions and named option
    // constants, so these seeds follow the library if its message layout changes, unlike the
    // bodies put together by hand for wire_message.
    Message insert;
    assembleInsertRequest("test.c", {fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 'b'}")},
                          InsertOption_ContinueOnError, insert);
    seed("legacy-insert", 0, insert);
    Message update;
    assembleUpdateRequest("test.c", fromjson("{a: 1}"), fromjson("{$set: {b: 2}}"), UpdateOption_Upsert, update);
    seed("legacy-update", 0, update);
    Message remove;
    assembleDeleteRequest("test.c", fromjson("{a: {$gt: 1}}"), RemoveOption_JustOne, remove);
    seed("legacy-delete", 0, remove);
    Message reply;
    // The write command's answer is wrapped as a query reply, since that is the form in which a
    // legacy connection carries a command's result. This one reports an applied write, a failed
    // one and a write concern error together; the next has ok: 0 and no per-write detail.
    makeQueryReply(0, reply,
                   fromjson("{ok: 1, nModified: 1, n: 2, upserted: [{index: 1, _id: 5}], writeErrors: [{index: 0, "
                            "code: 11000, errmsg: 'dup'}], writeConcernError: {code: 64, errmsg: 'late'}}"));
    seed("write-reply", 1, reply);
    Message failed;
    makeQueryReply(0, failed, fromjson("{ok: 0, code: 13, errmsg: 'unauthorized'}"));
    seed("failed-reply", 1, failed);
}

void writeDispatcherRequestSeeds(const fs::path& corpus) {
    // Gives the message bytes with no selector in front, so the target sees a request as it would
    // come off a connection.
    const auto frame = [](const Message& m) {
        return std::string(m.singleData(), static_cast<std::size_t>(m.size()));
    };
    const std::string ns = "fuzz.c";
    Message insert;
    assembleInsertRequest(ns, {fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: [1, 2]}")}, 0, insert);
    writeSeed(corpus, "dispatcher_request", "insert", frame(insert));
    Message query;
    assembleQueryRequest(ns, fromjson("{a: {$gte: 1}}"), 2, 0, nullptr, 0, query);
    writeSeed(corpus, "dispatcher_request", "query", frame(query));
    Message getMore;
    // The getMore and the killCursors below name the same cursor id, 0x1234567890, and the second
    // also lists 7. The ids are made up here and not taken from a reply to the query seed.
    assembleGetMoreRequest(ns, 0, 2, 0x1234567890LL, getMore);
    writeSeed(corpus, "dispatcher_request", "getmore", frame(getMore));
    Message kill;
    assembleKillCursorsRequest({0x1234567890LL, 7}, kill);
    writeSeed(corpus, "dispatcher_request", "killcursors", frame(kill));
    Message update;
    assembleUpdateRequest(ns, fromjson("{a: 1}"), fromjson("{$set: {b: 1}, $inc: {n: 2}}"), 3, update);
    writeSeed(corpus, "dispatcher_request", "update", frame(update));
    Message remove;
    assembleDeleteRequest(ns, fromjson("{a: {$in: [1, 2]}}"), 1, remove);
    writeSeed(corpus, "dispatcher_request", "delete", frame(remove));
    Message stageDebug;
    // A command travels as a query on the database's $cmd namespace. The plan in it is an or over
    // two children: a collection scan filtered by a: 1, and a limit of 2 over an index scan from 1
    // to 2. The start and end keys have empty field names because index keys are matched by
    // position, not by name.
    assembleQueryRequest("fuzz.$cmd",
                         fromjson("{stageDebug: {or: {args: {dedup: true, nodes: ["
                                  "{cscan: {args: {name: 'c', direction: 1}, filter: {a: 1}}}, "
                                  "{limit: {args: {num: 2, node: {ixscan: {args: {name: 'c', keyPattern: {a: 1}, "
                                  "startKey: {'': 1}, endKey: {'': 2}, endKeyInclusive: true, direction: 1}}}}}}]}}}}"),
                         -1, 0, nullptr, 0, stageDebug);
    writeSeed(corpus, "dispatcher_request", "stagedebug", frame(stageDebug));
    Message serverStatus;
    assembleQueryRequest("admin.$cmd", fromjson("{serverStatus: 1, workingSet: 1}"), -1, 0, nullptr, 0, serverStatus);
    writeSeed(corpus, "dispatcher_request", "serverstatus", frame(serverStatus));
}

// Nothing in these messages carries a version. The first and the last are made by the same call
// with the same query and differ in the namespace alone, test.c against test.other, so the names
// "stale" and "unversioned" depend on how the target sets up those two collections.
void writeShardRequestGateSeeds(const fs::path& corpus) {
    const auto frame = [](const Message& m) {
        return std::string(m.singleData(), static_cast<std::size_t>(m.size()));
    };
    Message query;
    assembleQueryRequest("test.c", fromjson("{a: 1}"), 1, 0, nullptr, 0, query);
    writeSeed(corpus, "shard_request_gate", "stale-query", frame(query));
    Message insert;
    assembleInsertRequest("test.c", {fromjson("{_id: 1, a: 1}")}, 0, insert);
    writeSeed(corpus, "shard_request_gate", "stale-insert", frame(insert));
    Message update;
    assembleUpdateRequest("test.c", fromjson("{a: 1}"), fromjson("{$set: {b: 1}}"), 0, update);
    writeSeed(corpus, "shard_request_gate", "stale-update", frame(update));
    Message other;
    assembleQueryRequest("test.other", fromjson("{a: 1}"), 1, 0, nullptr, 0, other);
    writeSeed(corpus, "shard_request_gate", "unversioned-query", frame(other));
}

// These seeds are the text of a configuration file, not BSON. The same settings appear in several
// spellings: nested YAML, YAML with a dotted key, and ini lines with and without blanks around the
// equals sign. "yaml-value-leaf" puts the port's number one level deeper, under "value".
void writeConfigSeeds(const fs::path& corpus) {
    writeSeed(corpus, "config_file", "yaml-nested",
              "systemLog:\n  verbosity: 2\n  quiet: true\nnet:\n  port: 27018\n  bindIp: 127.0.0.1\n");
    writeSeed(corpus, "config_file", "yaml-dotted",
              "systemLog.verbosity: 1\nsetParameter:\n  enableLocalhostAuthBypass: false\n");
    writeSeed(corpus, "config_file", "yaml-value-leaf", "net:\n  port:\n    value: 5\n");
    writeSeed(corpus, "config_file", "ini", "verbose = vvv\nport = 27018\nquiet = true\n");
    writeSeed(corpus, "config_file", "ini-comments", "# comment\nbind_ip=127.0.0.1\n\nmaxConns=10\n");
}

// The text is raw HTTP, and the mismatches are the point: "post-short-body" announces 9 bytes but
// has 2, "trailing-percent" ends a value with a % that no hex digits follow, and "bare-line-ends"
// uses a line feed alone. In "get-query" %41 stands for A, + for a blank, and z has no value. When
// editing "post-body" or "answer", keep Content-Length equal to the body.
void writeHttpTextSeeds(const fs::path& corpus) {
    writeSeed(corpus, "http_text", "get-query", "GET /a/b?x=1&y=%41+b&z HTTP/1.0\r\nHost: here\r\n\r\n");
    writeSeed(corpus, "http_text", "post-body",
              "POST /form HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nabcde");
    writeSeed(corpus, "http_text", "post-short-body", "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\nab");
    writeSeed(corpus, "http_text", "trailing-percent", "GET /x?a=% HTTP/1.0\r\n\r\n");
    writeSeed(corpus, "http_text", "answer",
              "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope");
    writeSeed(corpus, "http_text", "bare-line-ends", "GET /n\nX-Name: v\nlower: x\n\n");
}

void writeJsonSeeds(const fs::path& corpus) {
    writeSeed(corpus, "json", "strict",
              "{\"a\": 1, \"b\": [1.5, -2e3, \"x\\u00e9\\n\"], \"c\": {\"d\": null, \"e\": true}}");
    writeSeed(corpus, "json", "shell",
              "{a: 'q\"', _b$: undefined, c: NaN, d: -Infinity, e: /x\\/y/gi, f: NumberLong(5), "
              "g: NumberInt(-5), h: new Date(5), i: Timestamp(1, 2), "
              "j: ObjectId('0123456789abcdef01234567'), k: DBRef('c', 5, 'd')}");
    writeSeed(corpus, "json", "special-objects",
              "{a: {$oid: '0123456789abcdef01234567'}, b: {$binary: 'AAEC', $type: '80'}, "
              "c: {$date: \"1970-01-01T00:00:00Z\"}, d: {$date: {$numberLong: '0x10'}}, "
              "e: {$timestamp: {t: 1, i: 2}}, f: {$regex: 'a.b', $options: 'im'}, "
              "g: {$ref: 'c', $id: 1, $db: 'd'}, h: {$undefined: true}, i: {$numberLong: '-7'}}");
    writeSeed(corpus, "json", "nested", "{a: [[[{b: [{}]}]]], c: {d: {e: {f: []}}}}");
    // Every special value as the writer prints it.
    BSONObjBuilder b;
    b.append("oid", OID("0123456789abcdef01234567"));
    b.appendDate("date", Date_t(1234));
    b.appendTimestamp("ts", (5ULL << 32) | 2);
    // The pattern has a slash in it, which is also the delimiter of a regular expression literal,
    // so a writer that uses the literal form has to escape it for the text to read back.
    b.appendRegex("re", "a/b", "im");
    // The count of 3 leaves out the terminator of the literal, so the payload is exactly the
    // letters a, b and c.
    b.appendBinData("bin", 3, BinDataGeneral, "abc");
    b.appendUndefined("u");
    b.append("long", 1LL << 40);
    b.appendDBRef("ref", "db.c", OID("0123456789abcdef01234567"));
    // The object is kept in a variable because two seeds print it, in two formats. These seeds
    // take the writer's output as it is, so they change along with the writer.
    const BSONObj everyType = b.obj();
    writeSeed(corpus, "json", "writer-extended", everyType.jsonString(Extended));
    writeSeed(corpus, "json", "writer-shell", everyType.jsonString(ShellConstructors));
}

// Combined with a data file number by OR, as in kLocalFile | 0 below, so one 32-bit field holds
// both the flag and the number.
constexpr std::uint32_t kLocalFile = dur::JEntry::kLocalDbBit;
// Takes the place of a data file number when a write goes to the namespace file.
constexpr std::uint32_t kNsFile = dur::NsFileNumber;

void writeJournalSeeds(const fs::path& corpus) {
    // Recovery names files relative to its data directory; the operations
    // are recorded against this one.
    const std::string dataDir = "/data/db";
    // This is a process-wide setting and is not put back, so whatever main runs after this
    // function sees the path too. No journal is written there: the journal bytes are built in
    // memory and stored as seeds.
    storageGlobalParams.dbpath = dataDir;
    const std::string journalPath = dataDir + "/journal/j._0";
    {
        unittest::JournalFileBytes j(journalPath);
        j.section(unittest::SectionBody()
                      .context("test")
                      .write(0, 100, "hello")
                      .write(kNsFile, 8, "ns!")
                      .write(kLocalFile | 0, 0, "LOC")
                      .bytes,
                  1);
        writeSeed(corpus, "journal_recovery", "one-section", j.bytes());
    }
    {
        unittest::JournalFileBytes j(journalPath);
        // The second section writes to file 0 at 8200, just past the five bytes that the first
        // puts at 8192, so the two writes lie close together without overlapping.
        j.section(unittest::SectionBody().context("test").write(0, 8192, "first").bytes, 1);
        j.section(unittest::SectionBody().context("test").write(0, 8200, "second").write(kNsFile, 0, "n").bytes, 2);
        writeSeed(corpus, "journal_recovery", "two-sections", j.bytes());
    }
    {
        // The operation that creates test.1, 16384 bytes long, goes into the section ahead of the
        // write to file 1, because that write needs the file to be there. The drop is in a section
        // of its own and names another database, so it does not undo the first section.
        dur::FileCreatedOp created(dataDir + "/test.1", 16 * 1024);
        dur::DropDbOp dropped("other");
        unittest::JournalFileBytes j(journalPath);
        j.section(unittest::SectionBody().op(created).context("test").write(1, 0, "new file").bytes, 1);
        j.section(unittest::SectionBody().op(dropped).bytes, 2);
        writeSeed(corpus, "journal_recovery", "operations", j.bytes());
    }
    {
        unittest::JournalFileBytes j(journalPath);
        j.section(unittest::SectionBody().context("test").write(0, 0, "torn").bytes, 1);
        const std::string whole = j.bytes();
        // Cutting 4096 bytes off the end leaves a section that begins properly and stops short, as
        // after a crash in the middle of a write. The file must be longer than that: with a
        // smaller size the unsigned subtraction would wrap, and substr would return the file
        // whole.
        writeSeed(corpus, "journal_recovery", "torn-section", whole.substr(0, whole.size() - 4096));
    }
}

// Where each used entry of the .ns file starts, found by walking its nodes.
std::vector<std::size_t> usedNsEntries(const std::string& nsFile) {
    std::vector<std::size_t> offsets;
    const std::size_t nodeBytes = sizeof(NamespaceHashTableNode);
    // The condition asks for a full node, so leftover bytes at the end are ignored and the memcpy
    // below can't run past the string.
    for (std::size_t at = 0; at + nodeBytes <= nsFile.size(); at += nodeBytes) {
        // The hash is read from the first bytes of the node, which relies on it being an int at
        // offset 0 there. Zero marks a slot that is not in use. The copy through memcpy avoids
        // reading an int through a char buffer that may not be aligned for it.
        int hash = 0;
        std::memcpy(&hash, nsFile.data() + at, sizeof(hash));
        if (hash != 0)
            offsets.push_back(at);
    }
    return offsets;
}

// Where the record holding each index spec of the small database starts:
// the specs are stored in their canonical form, found here byte for byte.
std::vector<std::size_t> indexSpecRecords(const std::string& dataFile) {
    struct Spec {
        const char* ns;
        const char* field;
        const char* name;
    };
    const std::string db = kSmallDatabaseName;
    // These rows must match the indexes that the small database is created with: an _id index and
    // one on n for .withid, and the _id index alone for .capped. An index added there is not
    // picked up until it has a row here.
    const Spec specs[] = {{".withid", "_id", "_id_"}, {".withid", "n", "n_1"}, {".capped", "_id", "_id_"}};
    std::vector<std::size_t> offsets;
    for (const Spec& spec : specs) {
        // The order v, key, name, ns and the integer type of the 1s are part of what is searched
        // for, since the comparison is on bytes. The same spec with its fields in another order,
        // or with 1 stored as a double, would not be found.
        BSONObjBuilder key;
        key.append(spec.field, 1);
        BSONObjBuilder b;
        b.append("v", 1);
        b.append("key", key.obj());
        b.append("name", spec.name);
        b.append("ns", db + spec.ns);
        const std::size_t at = dataFile.find(bytesOf(b.obj()));
        // The second test protects the subtraction below: a match nearer to the start than one
        // record header would wrap the unsigned offset. Throwing makes a changed storage format
        // visible at once, where skipping the spec would just leave a seed out.
        if (at == std::string::npos || at < static_cast<std::size_t>(Record::HeaderSize))
            throw std::runtime_error(std::string("index spec not found: ") + spec.name + " of " + spec.ns);
        // The match is where the record's data begins; the record itself starts one header
        // earlier, so the patch takes in the header's fields as well.
        offsets.push_back(at - Record::HeaderSize);
    }
    return offsets;
}

// The seeds of a target whose input patches the small database: the
// upgrade check's open path and validate.
void writeSmallDatabaseSeeds(const fs::path& corpus, const SmallDatabase& files, const std::string& target) {
    // An empty input means no patches, so the target runs on the database as it was made.
    writeSeed(corpus, target, "unchanged", "");
    const std::size_t nodeBytes = sizeof(NamespaceHashTableNode);
    int n = 0;
    for (std::size_t at : usedNsEntries(files.nsFile)) {
        // The first member picks the file, 0 for the namespace file and 1 for the data file; then
        // come the offset and the bytes to put there. Writing back the bytes already present
        // changes nothing, but it gives the fuzzer a patch aimed at a live entry, which a small
        // mutation turns into a damaged one.
        const Patch same{0, static_cast<std::uint32_t>(at), files.nsFile.substr(at, nodeBytes)};
        writeSeed(corpus, target, "ns-entry-" + std::to_string(n++), encodePatches({same}));
    }
    // Every entry cleared: a namespace file that names no collection beside
    // a data file full of extents.
    std::vector<Patch> cleared;
    // The zeros cover the whole node and with it the hash, so usedNsEntries would count none of
    // these slots as used. All the cleared entries go into one seed, not one seed each.
    for (std::size_t at : usedNsEntries(files.nsFile))
        cleared.push_back({0, static_cast<std::uint32_t>(at), std::string(nodeBytes, '\0')});
    writeSeed(corpus, target, "ns-entries-cleared", encodePatches(cleared));
    n = 0;
    for (std::size_t at : indexSpecRecords(files.dataFile)) {
        // The 128 bytes span the record header and at least the start of the spec after it. At the
        // end of the file substr would return fewer, and the patch would simply be shorter.
        const Patch same{1, static_cast<std::uint32_t>(at), files.dataFile.substr(at, 128)};
        writeSeed(corpus, target, "index-spec-" + std::to_string(n++), encodePatches({same}));
    }
    const Patch header{1, 0, files.dataFile.substr(0, 64)};
    // The first extent is taken to start at 8192, right behind the data file's header. A data file
    // shorter than that makes substr throw, which ends the run with an error.
    const Patch firstExtent{1, 8192, files.dataFile.substr(8192, Extent::HeaderSize)};
    // Both patches are in one seed, so mutations can make the file header and the first extent
    // disagree with each other.
    writeSeed(corpus, target, "data-file-header", encodePatches({header, firstExtent}));
}

// The storage inspection target patches the same files; its seeds rewrite,
// unchanged, the start of each index bucket's extent and of its first
// bucket, where the index walk reads.
void writeStorageInspectionSeeds(const fs::path& corpus, const SmallDatabase& files) {
    writeSeed(corpus, "storage_inspection", "unchanged", "");
    // Extents begin on 4096-byte boundaries of the data file.
    constexpr std::size_t kExtentAlignment = 4096;
    constexpr std::size_t kBucketStartBytes = 256;
    int n = 0;
    // Steps through the possible extent positions instead of following the links between extents,
    // so the scan does not depend on the catalog. The bound makes sure that a whole extent header
    // lies within the file.
    for (std::size_t at = 0; at + Extent::HeaderSize <= files.dataFile.size(); at += kExtentAlignment) {
        const Extent* extent = reinterpret_cast<const Extent*>(files.dataFile.data() + at);
        // Most positions hold something other than an extent's start, and isOk() sorts those out.
        // A ".$" in the namespace marks an index's extent, as in a name like db.coll.$_id_, so
        // extents of plain collections are skipped too.
        if (!extent->isOk() || extent->nsDiagnostic.toString().find(".$") == std::string::npos)
            continue;
        // The patch runs from the extent's header into the 256 bytes behind it, in a single piece,
        // so a mutation can reach the extent's links and the start of the first bucket alike.
        const Patch same{1, static_cast<std::uint32_t>(at),
                         files.dataFile.substr(at, Extent::HeaderSize + kBucketStartBytes)};
        writeSeed(corpus, "storage_inspection", "bucket-" + std::to_string(n++), encodePatches({same}));
    }
}

// The index reads target patches the same files; its seeds rewrite each
// index's first bucket whole, unchanged, so that mutations reach its keys,
// and the same bucket with its first slot's key moved to the body's last
// byte as a string element whose length lies past the body.
void writeIndexReadsSeeds(const fs::path& corpus, const SmallDatabase& files) {
    using Bucket = BtreeBucket<BtreeData_V1>;
    writeSeed(corpus, "index_reads", "unchanged", "");
    constexpr std::size_t kExtentAlignment = 4096;
    // One record header and one full bucket, the amount a patch rewrites in this seed.
    constexpr std::size_t kRecordBytes = Record::HeaderSize + Bucket::Size();
    int n = 0;
    for (std::size_t at = 0; at + Extent::HeaderSize <= files.dataFile.size(); at += kExtentAlignment) {
        const Extent* extent = reinterpret_cast<const Extent*>(files.dataFile.data() + at);
        if (!extent->isOk() || extent->nsDiagnostic.toString().find(".$") == std::string::npos)
            continue;
        // The offset counts from the start of the data file, not of the extent, so it can index
        // the file's bytes directly.
        const std::size_t record = static_cast<std::size_t>(extent->firstRecord.getOfs());
        // The null test comes first, so the sum is not relied on for an extent without records.
        // The second test skips a bucket that the file does not hold in full, for which substr
        // would return a short string that the cast below would read past.
        if (extent->firstRecord.isNull() || record + kRecordBytes > files.dataFile.size())
            continue;
        std::string bucket = files.dataFile.substr(record, kRecordBytes);
        const auto recordAt = static_cast<std::uint32_t>(record);
        // This seed has to be written before the edits below, since they change the same string in
        // place.
        writeSeed(corpus, "index_reads", "bucket-" + std::to_string(n), encodePatches({{1, recordAt, bucket}}));
        // The bucket is edited through a view of the local copy, so the data file held in files
        // stays as it was for later writers. The bucket begins behind the record header, hence the
        // offset.
        auto* b = reinterpret_cast<Bucket*>(bucket.data() + Record::HeaderSize);
        // With no keys there is no slot 0 to redirect, so an empty bucket gets just its unchanged
        // seed.
        if (b->n > 0) {
            // Offsets count from the start of the body, so bodySize() - 1 is its last valid byte.
            // The key's type byte still fits there, and whatever a reader takes after it lies
            // outside the body.
            b->k(0).keyOffset = static_cast<short>(Bucket::bodySize() - 1);
            b->data[Bucket::bodySize() - 1] = 0x06;
            writeSeed(corpus, "index_reads", "bucket-" + std::to_string(n) + "-key-past-body",
                      encodePatches({{1, recordAt, bucket}}));
        }
        // Counted once per bucket and outside the condition, so that the two seeds of a bucket
        // share a number and an empty bucket uses one up as well.
        ++n;
    }
}

// A benchmark configuration, a template document and a refused
// configuration.
void writeMasterReplySeeds(const fs::path& corpus) {
    // The seeds are single documents of three kinds: oplog entries, an error with $err and a code
    // in place of an entry, and a list of databases. No leading byte says which kind it is.
    writeSeed(corpus, "master_replies", "insert",
              bytesOf(fromjson("{ts: {$timestamp: {t: 100, i: 1}}, op: 'i', ns: 'test.c', o: {_id: 1, a: 'x'}}")));
    writeSeed(corpus, "master_replies", "update",
              bytesOf(fromjson("{ts: {$timestamp: {t: 100, i: 2}}, op: 'u', ns: 'test.c', o2: {_id: 1},"
                               " o: {$set: {a: 2}}, b: true}")));
    writeSeed(corpus, "master_replies", "error",
              bytesOf(fromjson("{$err: 'getMore runner error: RUNNER_DEAD', code: 17406}")));
    writeSeed(corpus, "master_replies", "databases",
              bytesOf(fromjson("{databases: [{name: 'local', sizeOnDisk: 1, empty: false},"
                               " {name: 'test', empty: true}], totalSize: 1, ok: 1}")));
}

void writeBenchConfigSeeds(const fs::path& corpus) {
    // The op's doc has a template operator inside it, so this seed leads to template handling by
    // way of the configuration. The next seed is a template alone, with neither host nor ops, and
    // nests one operator in another.
    writeSeed(corpus, "bench_config", "config",
              bytesOf(fromjson("{host: 'localhost', parallel: 2, seconds: 0.5, trapPattern: /E11000/i,"
                               " ops: [{ns: 'test.c', op: 'insert', doc: {x: {'#RAND_INT': [0, 10, 3]}}, delay: 0}]}")));
    writeSeed(corpus, "bench_config", "template",
              bytesOf(fromjson("{a: 1, b: {'#CONCAT': ['u', {'#RAND_STRING': [4]}, 2.0]}}")));
    writeSeed(corpus, "bench_config", "refused", bytesOf(fromjson("{parallel: -1, ops: []}")));
}

// Ismaster replies of a primary, a secondary naming its primary, a hidden
// member, a member of another set and a failed command.
void writeIsMasterReplySeeds(const fs::path& corpus) {
    writeSeed(corpus, "ismaster_reply", "primary",
              bytesOf(fromjson("{setName: 'rs', ismaster: true, secondary: false, hosts: ['a:1', 'b:2', 'c:3'],"
                               " passives: ['d:4'], primary: 'a:1', tags: {dc: 'ny'}, ok: 1}")));
    writeSeed(corpus, "ismaster_reply", "secondary",
              bytesOf(fromjson("{setName: 'rs', ismaster: false, secondary: true, hosts: ['a:1', 'b:2'],"
                               " primary: 'b:2', ok: 1}")));
    writeSeed(corpus, "ismaster_reply", "hidden",
              bytesOf(fromjson("{setName: 'rs', ismaster: true, hidden: true, hosts: ['a:1'], ok: 1}")));
    // This is a healthy primary's reply in all but its set name, so the name is what a reader must
    // go by to turn it down. The "failed" reply below has no set name or hosts to read at all.
    writeSeed(corpus, "ismaster_reply", "other-set",
              bytesOf(fromjson("{setName: 'other', ismaster: true, hosts: ['a:1'], ok: 1}")));
    writeSeed(corpus, "ismaster_reply", "failed", bytesOf(fromjson("{ok: 0, errmsg: 'no'}")));
}

}  // namespace
}  // namespace telvo::fuzz

// Exit codes are 2 for a wrong number of arguments, 1 for a failure on the way and 0 on success.
// After a 1 the corpus may be incomplete, because seeds written before the failure are left in
// place.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: telvo_fuzz_seeds CORPUS [BASE_DIR]" << std::endl;
        return 2;
    }
    using namespace telvo::fuzz;
    try {
        // Runs before anything else from the library is used, since the writers parse JSON and
        // build messages, and the small database is made with the library as well.
        initLibrary();
        const std::filesystem::path corpus = argv[1];
        // Made even when BASE_DIR is given. It is declared before baseDir and in the same block
        // because, without BASE_DIR, the database is built in it and the directory has to last for
        // the whole run.
        const ScratchDir scratch("seeds");
        const std::filesystem::path baseDir = argc == 3 ? std::filesystem::path(argv[2]) : scratch.path();
        std::filesystem::create_directories(baseDir);
        const SmallDatabase files = writeSmallDatabase(baseDir);
        // The files are put into BASE_DIR from the copy in memory, and just when the caller asked
        // for them. The seed writers below work from that copy, not from the directory.
        if (argc == 3)
            files.writeTo(baseDir);
        // The writers put their seeds in separate target directories, and those that need the
        // small database are handed files, so a new writer can be added anywhere in this list. It
        // does have to be called here, or its seeds are never made.
        writeBsonSeeds(corpus);
        writeConfigSeeds(corpus);
        writeHttpTextSeeds(corpus);
        writeJsonSeeds(corpus);
        writeMatchExpressionSeeds(corpus);
        writePipelineStageSeeds(corpus);
        writeAggregateCommandSeeds(corpus);
        writeValueSpillSeeds(corpus);
        writeGeometryParseSeeds(corpus);
        writeBsonDumpFileSeeds(corpus);
        writeQueryPlanningSeeds(corpus);
        writeIndexScanDifferentialSeeds(corpus);
        writeWireMessageSeeds(corpus);
        writeDispatcherRequestSeeds(corpus);
        writeClusterWriteMessageSeeds(corpus);
        writeShardRequestGateSeeds(corpus);
        writeUpdateDocumentSeeds(corpus);
        writeBatchedWriteSeeds(corpus);
        writeBatchWriteReplySeeds(corpus);
        writeOplogApplySeeds(corpus);
        writeReplSetConfigSeeds(corpus);
        writeConfigChunksSeeds(corpus);
        writeShardMetadataSeeds(corpus);
        writeChunkRequestReplySeeds(corpus);
        writeCatalogDocumentSeeds(corpus);
        writeDistLockDocumentSeeds(corpus);
        writeMigrateReplySeeds(corpus);
        writeRollbackEntrySeeds(corpus);
        // Two targets take the same kind of input, so the same seeds are written under both names
        // and each corpus can grow on its own.
        writeSmallDatabaseSeeds(corpus, files, "upgrade_check");
        writeSmallDatabaseSeeds(corpus, files, "validate");
        writeStorageInspectionSeeds(corpus, files);
        writeIndexReadsSeeds(corpus, files);
        writeJournalSeeds(corpus);
        writeBenchConfigSeeds(corpus);
        writeMasterReplySeeds(corpus);
        writeIsMasterReplySeeds(corpus);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
