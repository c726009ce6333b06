#include "telvo/scripting/engine.h"

#include <gtest/gtest.h>

#include "telvo/db/structure/catalog/stored_functions_notifier.h"

namespace telvo {
namespace {

TEST(ScopeTest, ANoticeOfChangedStoredFunctionsMovesTheVersion) {
    const long long version = Scope::lastVersion();
    notifyStoredFunctionsChanged();
    EXPECT_EQ(Scope::lastVersion(), version + 1);
    notifyStoredFunctionsChanged();
    EXPECT_EQ(Scope::lastVersion(), version + 2);
}

}  // namespace
}  // namespace telvo
