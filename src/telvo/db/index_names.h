// IndexTypeNames: the type names of the index kinds. An index's type is not
// stored on its own: a special index names it as the string value of a key
// field ({loc: "2d"}, {h: "hashed"}), and a key pattern of only numeric
// directions is a plain B-tree (the empty name). Names compare exactly,
// byte by byte.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObj;

class IndexTypeNames {
public:
    static constexpr StringData kBtree = "";
    static constexpr StringData k2d = "2d";
    static constexpr StringData kGeoHaystack = "geoHaystack";
    static constexpr StringData kHashed = "hashed";
    static constexpr StringData k2dSphere = "2dsphere";
    static constexpr StringData kText = "text";

    // The first String value of the key pattern, or the empty name. Names
    // that are not recognized are returned as they are.
    static std::string pluginNameFor(const BSONObj& keyPattern);
    // Whether pluginNameFor(keyPattern) is kBtree, told without making the
    // name: the pattern has no String value, or its first one is empty.
    static bool namesBtree(const BSONObj& keyPattern);

    // One of the six names above.
    static bool isKnownType(StringData name);

    // A type that data files of the older format (minor version 5) may
    // already hold: the empty name, "2d", "geoHaystack" and "hashed".
    static bool isOlderFormatType(StringData name);
};

}  // namespace telvo
