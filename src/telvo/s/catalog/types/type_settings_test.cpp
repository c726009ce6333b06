/*
 * Runs SettingsType through a table of documents covering both supported keys, unsupported or
 * missing keys, and wrong field types. Rows marked kUnreadable fail on a field's type, and rows
 * marked kInvalid read well but break a rule of isValid. The messages are spelled out in full, so
 * a change to the wording in the validation code has to be made here too.
 */
#include "telvo/s/catalog/types/type_settings.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

// Shared by the rows with a bad window, because a missing, non-string, unparsable or empty time
// gives the same message whichever end is at fault.
constexpr const char* kWindowFormat = "activeWindow format is { start: \"hh:mm\" , stop: \"hh:mm\" }";

TEST(SettingsTypeTest, Documents) {
    // The chunk size rows sit on both sides of the limit: 64 passes, 0 and -1 do not. 64.0 and
    // NumberLong(64) fail earlier, on type, though the number is the same. The key is compared
    // exactly, so 'ChunkSize' is unsupported even with a good value. A record with no key reports
    // the missing _id before its value is considered. The window from 23:00 to 6:00 is valid
    // although its stop is the smaller time.
    catalog_type_test::expectDocumentCases<SettingsType>({
        {"a chunk size", "{_id: 'chunksize', value: 64}", Outcome::kValid, "", "{_id: 'chunksize', value: 64}"},
        {"a chunk size of 0", "{_id: 'chunksize', value: 0}", Outcome::kInvalid,
         "chunksize specified in value field must be greater than zero", nullptr},
        {"a negative chunk size", "{_id: 'chunksize', value: -1}", Outcome::kInvalid,
         "chunksize specified in value field must be greater than zero", nullptr},
        {"a chunk size without a value", "{_id: 'chunksize'}", Outcome::kInvalid,
         "chunksize must be specified in value field for chunksize setting", nullptr},
        {"a chunk size held as a double", "{_id: 'chunksize', value: 64.0}", Outcome::kUnreadable,
         "wrong type for 'value' field, expected integer, found value: 64.0", nullptr},
        {"a chunk size held as a long", "{_id: 'chunksize', value: NumberLong(64)}", Outcome::kUnreadable,
         "wrong type for 'value' field, expected integer, found value: 64", nullptr},
        {"a stopped balancer without a window", "{_id: 'balancer', stopped: true}", Outcome::kValid, "",
         "{_id: 'balancer', stopped: true}"},
        {"a balancer window over midnight",
         "{_id: 'balancer', activeWindow: {start: '23:00', stop: '6:00'}, _nosleep: true, _secondaryThrottle: false}",
         Outcome::kValid, "",
         "{_id: 'balancer', activeWindow: {start: '23:00', stop: '6:00'}, _nosleep: true, _secondaryThrottle: false}"},
        {"an empty window", "{_id: 'balancer', activeWindow: {}}", Outcome::kValid, "", nullptr},
        {"a window without stop", "{_id: 'balancer', activeWindow: {start: '23:00'}}", Outcome::kInvalid,
         kWindowFormat, nullptr},
        {"a window whose start is a number", "{_id: 'balancer', activeWindow: {start: 23, stop: '6:00'}}",
         Outcome::kInvalid, kWindowFormat, nullptr},
        {"a window whose start is no time of day", "{_id: 'balancer', activeWindow: {start: '25:00', stop: '6:00'}}",
         Outcome::kInvalid, kWindowFormat, nullptr},
        {"a window whose stop is empty", "{_id: 'balancer', activeWindow: {start: '1:00', stop: ''}}",
         Outcome::kInvalid, kWindowFormat, nullptr},
        {"a key in other letter case", "{_id: 'ChunkSize', value: 64}", Outcome::kInvalid,
         "unsupported key in  _id field", nullptr},
        {"another key", "{_id: 'other'}", Outcome::kInvalid, "unsupported key in  _id field", nullptr},
        {"no key", "{value: 64}", Outcome::kInvalid, "missing _id field", nullptr},
        {"a string as stopped", "{_id: 'balancer', stopped: 'yes'}", Outcome::kUnreadable,
         "wrong type for 'stopped' field, expected boolean, found stopped: \"yes\"", nullptr},
    });
}

}  // namespace
}  // namespace telvo
