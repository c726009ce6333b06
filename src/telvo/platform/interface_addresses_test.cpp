#include "telvo/platform/interface_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace telvo::platform {
namespace {

bool holds(const std::vector<std::string>& addresses, const std::string& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

TEST(InterfaceAddressesTest, TheLoopbackInterfaceIsListedInNumericForm) {
    const std::vector<std::string> local = localInterfaceAddresses();
    EXPECT_TRUE(holds(local, "127.0.0.1"));
    for (const std::string& address : local)
        EXPECT_EQ(std::string::npos, address.find('%')) << address;
}

TEST(InterfaceAddressesTest, NumericHostsResolveToThemselvesOnce) {
    // The whole vector is compared, so a repeated or additional answer fails as well as a wrong
    // one.
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, resolveHostAddresses("127.0.0.1"));
    EXPECT_EQ(std::vector<std::string>{"::1"}, resolveHostAddresses("::1"));
    const std::vector<std::string> localhost = resolveHostAddresses("localhost");
    // The host's configuration decides which families localhost has, so either loopback address
    // will do.
    EXPECT_TRUE(holds(localhost, "127.0.0.1") || holds(localhost, "::1"));
}

}  // namespace
}  // namespace telvo::platform
