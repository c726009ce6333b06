/*
 * Checks how a key pattern yields its type name and how names are classed. The patterns are built
 * in memory with BSONObjBuilder, and namesBtree is held to the answer of pluginNameFor rather than
 * to a hand-written list of results.
 */
#include "telvo/db/index_names.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

TEST(IndexTypeNames, PluginNameIsTheFirstStringValue) {
    BSONObjBuilder plain;
    plain.append("a", 1);
    EXPECT_EQ(IndexTypeNames::pluginNameFor(plain.obj()), "");
    EXPECT_EQ(IndexTypeNames::pluginNameFor(BSONObj()), "");

    // The number in x is passed over and y stops the scan, so the "2d" in z is not reached.
    BSONObjBuilder mixed;
    mixed.append("x", 1);
    mixed.append("y", "hashed");
    mixed.append("z", "2d");
    EXPECT_EQ(IndexTypeNames::pluginNameFor(mixed.obj()), "hashed");

    BSONObjBuilder unknown;
    unknown.append("a", "Hashed");
    EXPECT_EQ(IndexTypeNames::pluginNameFor(unknown.obj()), "Hashed");
}

TEST(IndexTypeNames, NamesBtreeWhenThePluginNameIsEmpty) {
    const auto pattern = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
        // A null value stands for the number 1.
        BSONObjBuilder b;
        for (const auto& [name, value] : fields) {
            if (value)
                b.append(name, value);
            else
                b.append(name, 1);
        }
        return b.obj();
    };
    // Where an empty and a named string meet, the first decides: {a: "", b: "text"} is a B-tree
    // pattern, {loc: "2d", b: ""} is not.
    const BSONObj cases[] = {
        BSONObj(),
        pattern({{"a", nullptr}}),
        pattern({{"a", nullptr}, {"b", nullptr}}),
        pattern({{"a", ""}}),
        pattern({{"a", ""}, {"b", "text"}}),
        pattern({{"a", nullptr}, {"b", "hashed"}}),
        pattern({{"loc", "2d"}, {"b", ""}}),
        pattern({{"a", "Hashed"}}),
    };
    for (const BSONObj& keyPattern : cases) {
        EXPECT_EQ(IndexTypeNames::namesBtree(keyPattern),
                  IndexTypeNames::pluginNameFor(keyPattern) == IndexTypeNames::kBtree)
            << keyPattern.toString();
    }
}

TEST(IndexTypeNames, KnownAndOlderFormatTypes) {
    for (const char* known : {"", "2d", "geoHaystack", "hashed", "2dsphere", "text"})
        EXPECT_TRUE(IndexTypeNames::isKnownType(known)) << known;
    // "Hashed" and "2D" differ from real names only in case, which pins the exact comparison.
    for (const char* unknown : {"Hashed", "2D", "foo"})
        EXPECT_FALSE(IndexTypeNames::isKnownType(unknown)) << unknown;
    for (const char* older : {"", "2d", "geoHaystack", "hashed"})
        EXPECT_TRUE(IndexTypeNames::isOlderFormatType(older)) << older;
    // "2dsphere" and "text" are known types yet not older-format ones; "foo" is neither.
    for (const char* newer : {"2dsphere", "text", "foo"})
        EXPECT_FALSE(IndexTypeNames::isOlderFormatType(newer)) << newer;
}

}  // namespace
}  // namespace telvo
