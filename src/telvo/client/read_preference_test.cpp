/*
 * Checks how a query's read preference is extracted, refused, named, compared and rendered. The
 * first two tests run tables of JSON queries through extractReadPreference: one compares the
 * resulting mode and tags, the other the error code and part of the message. The last works on
 * ReadPreferenceSetting and TagSet values directly. Rows are independent of each other, and
 * SCOPED_TRACE puts the row's query into a failure's output.
 */
#include "telvo/client/read_preference.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// The query option bit that turns the default for a query without $readPreference from PrimaryOnly
// into SecondaryPreferred. An explicit $readPreference overrides it.
constexpr int kSlaveOk = 4;

struct ExtractCase {
    const char* query;
    int options;
    ReadPreference mode;
    const char* tags;  // the expected tag array as a document with field "t"
};

// Absent tags must read back as [{}], while an explicit empty array stays []. The two differ in
// host selection: {} matches every member, but an empty array offers nothing to match.
TEST(ExtractReadPreferenceTest, ReadsTheModeAndTagsWhereAQueryCarriesThem) {
    const ExtractCase cases[] = {
        {"{a: 1}", 0, ReadPreference::PrimaryOnly, "{t: [{}]}"},
        {"{a: 1}", kSlaveOk, ReadPreference::SecondaryPreferred, "{t: [{}]}"},
        // On an unwrapped query the field is an ordinary filter field.
        {"{a: 1, $readPreference: {mode: 'secondary'}}", 0, ReadPreference::PrimaryOnly, "{t: [{}]}"},
        {"{query: {}, $readPreference: {mode: 'nearest', tags: [{dc: 'ny'}, {}]}}", 0, ReadPreference::Nearest,
         "{t: [{dc: 'ny'}, {}]}"},
        {"{$query: {}, $readPreference: {mode: 'secondary'}}", 0, ReadPreference::SecondaryOnly, "{t: [{}]}"},
        {"{a: 1, $queryOptions: {$readPreference: {mode: 'secondaryPreferred'}}}", 0,
         ReadPreference::SecondaryPreferred, "{t: [{}]}"},
        // The top-level one wins over the one in the options.
        {"{query: {}, $readPreference: {mode: 'primaryPreferred'}, $queryOptions: {$readPreference: {mode: "
         "'nearest'}}}",
         kSlaveOk, ReadPreference::PrimaryPreferred, "{t: [{}]}"},
        {"{query: {}, $readPreference: {mode: 'primary', tags: []}}", 0, ReadPreference::PrimaryOnly, "{t: []}"},
        {"{query: {}, $readPreference: {mode: 'primary', tags: [{}]}}", 0, ReadPreference::PrimaryOnly,
         "{t: [{}]}"},
        // Only the first tag document of a primary read is examined.
        {"{query: {}, $readPreference: {mode: 'primary', tags: [{}, {dc: 'ny'}]}}", 0,
         ReadPreference::PrimaryOnly, "{t: [{}, {dc: 'ny'}]}"},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.query);
        // The call hands over a raw pointer that the caller must delete, hence the unique_ptr.
        const std::unique_ptr<ReadPreferenceSetting> setting(extractReadPreference(fromjson(c.query), c.options));
        EXPECT_EQ(c.mode, setting->pref);
        // firstElement() unwraps the array held in field "t". Comparing the text makes the order
        // and number of tag documents count.
        EXPECT_EQ(fromjson(c.tags).firstElement().embeddedObject().toString(),
                  setting->tags.getTagBSON().toString());
    }
}

// An array passes the object check, so ['secondary'] fails later for its missing mode, with 16382
// and not 16381. Mode names must match exactly: a capital letter or a trailing space gives 16383.
TEST(ExtractReadPreferenceTest, RefusesAMalformedReadPreferenceWithItsCode) {
    const struct {
        const char* query;
        int code;
        const char* message;  // a part of the message
    } cases[] = {
        {"{query: {}, $readPreference: 'secondary'}", 16381, "$readPreference should be an object"},
        {"{query: {}, $readPreference: {tags: []}}", 16382, "mode not specified for read preference"},
        {"{query: {}, $readPreference: ['secondary']}", 16382, "mode not specified for read preference"},
        {"{query: {}, $readPreference: {mode: 'Secondary'}}", 16383, "Unknown read preference mode: Secondary"},
        {"{query: {}, $readPreference: {mode: 'nearest '}}", 16383, "Unknown read preference mode: nearest "},
        {"{query: {}, $readPreference: {mode: 3}}", 13111, "wrong type for field (mode)"},
        {"{query: {}, $readPreference: {mode: 'nearest', tags: {dc: 'ny'}}}", 16385,
         "tags for read preference should be an array"},
        {"{query: {}, $readPreference: {mode: 'primary', tags: [{dc: 'ny'}]}}", 16384,
         "Only empty tags are allowed with primary read preference"},
        {"{query: {}, $readPreference: {mode: 'primary', tags: ['ny']}}", 10065,
         "invalid parameter: expected an object (0)"},
        {"{a: 1, $queryOptions: {$readPreference: 5}}", 16381, "$readPreference should be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto thrown = unittest::thrownException([&] {
            // The delete is reached only if nothing is thrown; it keeps a wrongly accepted query
            // from leaking its setting.
            delete extractReadPreference(fromjson(c.query), 0);
        });
        // ASSERT leaves the test here, because the checks below dereference thrown.
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_NE(std::string::npos, thrown->message.find(c.message)) << thrown->message;
    }
}

TEST(ReadPreferenceSettingTest, NamesComparesAndRendersSettings) {
    EXPECT_EQ("primary only", readPrefToString(ReadPreference::PrimaryOnly));
    EXPECT_EQ("primary pref", readPrefToString(ReadPreference::PrimaryPreferred));
    EXPECT_EQ("secondary only", readPrefToString(ReadPreference::SecondaryOnly));
    EXPECT_EQ("secondary pref", readPrefToString(ReadPreference::SecondaryPreferred));
    EXPECT_EQ("nearest", readPrefToString(ReadPreference::Nearest));
    // A value outside the named modes must yield a text and not an error.
    EXPECT_EQ("Unknown", readPrefToString(static_cast<ReadPreference>(7)));

    // A default TagSet renders as one empty tag document, not as an empty array.
    EXPECT_EQ(fromjson("{pref: 'secondary pref', tags: [{}]}").toString(),
              ReadPreferenceSetting(ReadPreference::SecondaryPreferred, TagSet()).toBSON().toString());

    // Builds a setting from JSON text whose first field holds the tag array.
    const auto setting = [](ReadPreference mode, const char* tags) {
        return ReadPreferenceSetting(mode, TagSet(BSONArray(fromjson(tags).firstElement().embeddedObject())));
    };
    // Numbers compare by value, so the integer 1 equals the double 1.0.
    EXPECT_TRUE(setting(ReadPreference::Nearest, "{t: [{a: 1}]}")
                    .sameAs(setting(ReadPreference::Nearest, "{t: [{a: 1.0}]}")));
    // The order of fields inside a tag document is significant, even when names and values agree.
    EXPECT_FALSE(setting(ReadPreference::Nearest, "{t: [{a: 1, b: 2}]}")
                     .sameAs(setting(ReadPreference::Nearest, "{t: [{b: 2, a: 1}]}")));
    // Equal tags don't make settings equal when the modes differ.
    EXPECT_FALSE(setting(ReadPreference::Nearest, "{t: [{}]}")
                     .sameAs(setting(ReadPreference::SecondaryOnly, "{t: [{}]}")));
    EXPECT_TRUE(ReadPreferenceSetting(ReadPreference::PrimaryOnly, TagSet())
                    .sameAs(setting(ReadPreference::PrimaryOnly, "{t: [{}]}")));
}

}  // namespace
}  // namespace telvo
