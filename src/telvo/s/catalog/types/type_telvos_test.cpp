/*
 * Runs TelvosType through a table of documents, with and without the optional versions.
 */
#include "telvo/s/catalog/types/type_telvos.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

TEST(TelvosTypeTest, Documents) {
    // The first row has waiting: false and is valid, while the row that omits waiting is not,
    // which keeps "false" apart from "not set". The router without versions is written back
    // without them, with no defaults filled in. The last row also lacks ping and waiting, yet
    // reports only the type of up.
    catalog_type_test::expectDocumentCases<TelvosType>({
        {"a router", "{_id: 'h:27017', ping: Date(5), up: 60, waiting: false, telvoVersion: '2.6.0', configVersion: 5}",
         Outcome::kValid, "",
         "{_id: 'h:27017', ping: Date(5), up: 60, waiting: false, telvoVersion: '2.6.0', configVersion: 5}"},
        {"a router without its versions", "{_id: 'h:27017', ping: Date(5), up: 60, waiting: true}", Outcome::kValid,
         "", "{_id: 'h:27017', ping: Date(5), up: 60, waiting: true}"},
        {"no waiting", "{_id: 'h:27017', ping: Date(5), up: 60}", Outcome::kInvalid, "missing waiting field",
         nullptr},
        {"no up", "{_id: 'h:27017', ping: Date(5), waiting: true}", Outcome::kInvalid, "missing up field", nullptr},
        {"up held as a long", "{_id: 'h:27017', up: NumberLong(60)}", Outcome::kUnreadable,
         "wrong type for 'up' field, expected integer, found up: 60", nullptr},
    });
}

}  // namespace
}  // namespace telvo
