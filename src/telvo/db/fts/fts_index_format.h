// FTSIndexFormat: the keys of a text index. A document has one key per
// distinct term of its scoring (FTSSpec::scoreDocument): the values of the
// prefix fields, the term (a String, stored whole), the term's score (a
// NumberDouble, exactly as scored) and the values of the suffix fields, every
// element under the empty name. An absent prefix or suffix field is stored as
// Null. Stored keys depend on this layout; it is the same for both text
// index versions.
//
// Per document: at most 400000 distinct terms (user error 16732) and at most
// 4194304 bytes of keys in all (user error 16733); a prefix field holding an
// array is user error 16675.
//
// No state but one constant null element, built by the initializer
// "FTSIndexFormat"; both operations may run on any number of threads.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/key_set.h"

namespace telvo {

class BSONObjBuilder;

namespace fts {

class FTSSpec;

class FTSIndexFormat {
public:
    // Adds every key of obj to keys. On a throw the document is not to be
    // indexed; keys may hold some of its keys.
    static void getKeys(const FTSSpec& spec, const BSONObj& obj, KeySet* keys);

    // One scan bound: the elements of indexPrefix under the empty name, then
    // the term and the weight; no suffix elements. Internal assertion for a
    // weight outside 0 to 10^9.
    static BSONObj getIndexKey(double weight, const std::string& term, const BSONObj& indexPrefix);

private:
    static void appendTermAndWeight(BSONObjBuilder* b, const std::string& term, double weight);
};

}  // namespace fts
}  // namespace telvo
