#include "telvo/db/auth/authz_manager_external_state_d.h"

#include <gtest/gtest.h>

namespace telvo {
namespace authz_manager_external_state_d_test {

TEST(AuthzManagerExternalStateTelvodTest, TheUpdateLockIsTakenAndGivenBack) {
    AuthzManagerExternalStateTelvod store;
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("first"));
    store.releaseAuthzUpdateLock();
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("second"));
    store.releaseAuthzUpdateLock();
}

}  // namespace authz_manager_external_state_d_test
}  // namespace telvo
