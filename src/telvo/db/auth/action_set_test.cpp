/*
 * Checks the action name table and the set built on it: names against identifiers, parsing,
 * printing, wildcard behaviour and range errors. Most tests run small tables of cases, and each
 * case starts from a fresh set or action so that no state carries over.
 */
#include "telvo/db/auth/action_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace telvo {
namespace action_set_test {

// Takes each sampled action through every conversion: constant to identifier, constant to name,
// name back to action, and stream output. Inserting or moving a table entry shifts the identifiers
// after it and shows up here.
TEST(ActionTypeTest, NamesAndIdentifiersFollowTheTable) {
    struct Case {
        ActionType action;
        uint32_t identifier;
        const char* name;
    };
    const Case cases[] = {
        {ActionType::addShard, 0, "addShard"},
        {ActionType::anyAction, 1, "anyAction"},
        {ActionType::changePassword, 9, "changePassword"},
        {ActionType::changeOwnPassword, 10, "changeOwnPassword"},
        {ActionType::changeOwnCustomData, 11, "changeOwnCustomData"},
        {ActionType::createIndex, 23, "createIndex"},
        {ActionType::find, 40, "find"},
        {ActionType::grantRole, 48, "grantRole"},
        {ActionType::insert, 56, "insert"},
        {ActionType::killCursors, 59, "killCursors"},
        {ActionType::remove, 70, "remove"},
        {ActionType::revokeRole, 81, "revokeRole"},
        {ActionType::update, 96, "update"},
        {ActionType::viewUser, 101, "viewUser"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action.getIdentifier(), c.identifier) << c.name;
        EXPECT_EQ(c.action.toString(), c.name);
        ActionType parsed(0);
        ASSERT_TRUE(ActionType::parseActionFromString(c.name, &parsed).isOK());
        EXPECT_EQ(parsed, c.action);
        std::ostringstream stream;
        stream << c.action;
        EXPECT_EQ(stream.str(), c.name);
    }
    // 102 is the first identifier past the table. Printing such a value yields an empty string,
    // whereas putting it in a set throws.
    EXPECT_EQ(ActionType(102).toString(), "");
    EXPECT_EQ(ActionType(1000).toString(), "");
}

TEST(ActionTypeTest, UnknownNamesFailAndLeaveTheActionAlone) {
    // Covers wrong case, a trailing space, an empty name and a plain unknown one, since matching
    // is exact.
    for (const char* name : {"Find", "find ", "", "nosuch"}) {
        ActionType action = ActionType::insert;
        const Status status = ActionType::parseActionFromString(name, &action);
        EXPECT_EQ(status.toString(),
                  std::string("FailedToParse Unrecognized action privilege string: ") + name);
        // The action starts as insert so that a write on the failure path would be noticed.
        EXPECT_EQ(action, ActionType::insert);
    }
}

TEST(ActionSetTest, PrintsInIdentifierOrder) {
    struct Case {
        std::vector<ActionType> actions;
        const char* text;
    };
    // The actions are added out of order on purpose: the output order comes from the scan over
    // identifiers, not from insertion. In the last case the wildcard swallows the find added
    // before it.
    const std::vector<Case> cases = {
        {{}, ""},
        {{ActionType::update, ActionType::find}, "find,update"},
        {{ActionType::update, ActionType::insert, ActionType::find}, "find,insert,update"},
        {{ActionType::viewUser, ActionType::addShard}, "addShard,viewUser"},
        {{ActionType::find, ActionType::anyAction}, "anyAction"},
    };
    for (const Case& c : cases) {
        ActionSet set;
        for (const ActionType& action : c.actions)
            set.addAction(action);
        EXPECT_EQ(set.toString(), c.text);
    }
}

TEST(ActionSetTest, AnyActionIsTheWildcard) {
    ActionSet all;
    all.addAction(ActionType::anyAction);
    EXPECT_TRUE(all.contains(ActionType::anyAction));
    EXPECT_TRUE(all.contains(ActionType::viewUser));

    ActionSet oneByOne;
    for (uint32_t id = 0; id < ActionType::kNumActionTypes; ++id) {
        // Adds the 101 other actions. Holding all of them still does not amount to anyAction, so
        // the full set is a strict superset of this one.
        if (id != ActionType::anyAction.getIdentifier())
            oneByOne.addAction(ActionType(id));
    }
    EXPECT_FALSE(oneByOne.contains(ActionType::anyAction));
    EXPECT_TRUE(all.isSupersetOf(oneByOne));
    EXPECT_FALSE(oneByOne.isSupersetOf(all));

    ActionSet unioned;
    unioned.addAllActionsFromSet(all);
    EXPECT_TRUE(unioned.equals(all));

    ActionSet empty;
    ActionSet stillFull = all;
    // Removing nothing must keep the wildcard; only a non-empty argument clears it.
    stillFull.removeAllActionsFromSet(empty);
    EXPECT_TRUE(stillFull.contains(ActionType::anyAction));
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.isSupersetOf(empty));

    ActionSet lessFind = all;
    ActionSet find;
    find.addAction(ActionType::find);
    lessFind.removeAllActionsFromSet(find);
    EXPECT_FALSE(lessFind.contains(ActionType::anyAction));
    EXPECT_FALSE(lessFind.contains(ActionType::find));
    EXPECT_TRUE(lessFind.contains(ActionType::insert));
    std::vector<std::string> names;
    lessFind.getActionsAsStrings(&names);
    // 102 actions less find and less the dropped anyAction leaves 100 names.
    EXPECT_EQ(names.size(), 100u);

    ActionSet lessInsert = all;
    lessInsert.removeAction(ActionType::insert);
    EXPECT_FALSE(lessInsert.contains(ActionType::anyAction));
    EXPECT_TRUE(lessInsert.contains(ActionType::find));
    lessInsert.removeAllActions();
    EXPECT_TRUE(lessInsert.empty());
}

TEST(ActionSetTest, ActionsAsStrings) {
    ActionSet set;
    set.addAction(ActionType::insert);
    set.addAction(ActionType::createIndex);
    // The stale entry shows that the output vector is replaced, not appended to.
    std::vector<std::string> names{"stale"};
    set.getActionsAsStrings(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"createIndex", "insert"}));
    set.addAllActions();
    set.getActionsAsStrings(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"anyAction"}));
}

TEST(ActionSetTest, ParsesNameLists) {
    struct Case {
        const char* text;
        const char* status;
        const char* parsed;
    };
    // Order matters around the wildcard: an unknown name after it is never reached, but one before
    // it fails. Spaces are part of a name, so "find, insert" fails on " insert", and a trailing
    // comma produces an empty last name that fails too.
    const Case cases[] = {
        {"", "OK", ""},
        {"find,insert", "OK", "find,insert"},
        {"anyAction,nosuch", "OK", "anyAction"},
        {"nosuch,anyAction", "FailedToParse Unrecognized action privilege string: nosuch", ""},
        {"find, insert", "FailedToParse Unrecognized action privilege string:  insert", ""},
        {"find,", "FailedToParse Unrecognized action privilege string: ", ""},
        {"FIND", "FailedToParse Unrecognized action privilege string: FIND", ""},
    };
    for (const Case& c : cases) {
        ActionSet set;
        // Seeding the set with shutdown proves that both success and failure discard the earlier
        // contents.
        set.addAction(ActionType::shutdown);
        EXPECT_EQ(ActionSet::parseActionSetFromString(c.text, &set).toString(), c.status) << c.text;
        EXPECT_EQ(set.toString(), c.parsed) << c.text;
    }
}

TEST(ActionSetTest, IdentifiersPastTheTableAreOutOfRange) {
    ActionSet set;
    // 102 would still land in the second word, at bit 38, so without the range check it would be
    // stored silently. 200 would index word 3, outside the array.
    EXPECT_THROW(set.addAction(ActionType(102)), std::out_of_range);
    EXPECT_THROW((void)set.contains(ActionType(200)), std::out_of_range);
}

}  // namespace action_set_test
}  // namespace telvo
