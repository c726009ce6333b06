// DatabaseWithoutCommandsTest: the database fixture with the query path's own
// command path, which knows no command, in place of the one the command area
// registers: a command sent through the query path is answered as unknown
// ("no such cmd"), so that tests of the request paths below the commands do
// not depend on them. For tests only; one thread.
#pragma once

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/foundation/hook_slot_test_support.h"

namespace telvo::unittest {

class DatabaseWithoutCommandsTest : public DatabaseTest {
protected:
    ScopedHook<QueryCommandPath, QueryCommandPath> defaultCommandPath;
};

}  // namespace telvo::unittest
