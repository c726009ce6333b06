/*
 * Covers the parsing of the set name, the defaults that replicate nothing, and the setting and
 * clearing of the stop reason.
 */
#include "telvo/db/repl/repl_settings.h"

#include <gtest/gtest.h>

namespace telvo {
namespace {

TEST(ReplSettingsTest, OurSetNameIsTheTextBeforeTheSeedList) {
    struct Case {
        const char* replSet;
        const char* setName;
    } const cases[] = {{"rs0", "rs0"}, {"rs0/h1:1,h2:2", "rs0"}, {"/h1:1", ""}, {"", ""}};
    for (const Case& c : cases) {
        // A fresh object for each row keeps one case from affecting the next.
        ReplSettings settings;
        settings.replSet = c.replSet;
        EXPECT_EQ(settings.ourSetName(), c.setName) << c.replSet;
        // Replica-set mode depends on the whole text, not on the name: "/h1:1" has an empty set
        // name but still turns the mode on.
        EXPECT_EQ(settings.usingReplSets(), *c.replSet != '\0') << c.replSet;
    }
}

TEST(ReplSettingsTest, DefaultsReplicateNothing) {
    const ReplSettings settings;
    EXPECT_EQ(settings.slave, ReplSettings::NotSlave);
    EXPECT_FALSE(settings.master.load());
    EXPECT_FALSE(settings.usingReplSets());
    EXPECT_EQ(settings.oplogSize, 0);
    EXPECT_TRUE(settings.reconfig().isEmpty());
}

TEST(ReplSettingsTest, ReplAllDeadIsSetAndCleared) {
    EXPECT_FALSE(replAllDead().has_value());
    setReplAllDead("data too stale halted replication");
    EXPECT_EQ(replAllDead().value_or(""), "data too stale halted replication");
    // The reason is global, so it is cleared again for later tests.
    clearReplAllDead();
    EXPECT_FALSE(replAllDead().has_value());
}

}  // namespace
}  // namespace telvo
