/*
 * Checks that makeCondition gives a bad OFCondition with status OF_error and module 0. Its code
 * defaults to 0 or is the given one. It keeps its own copy of the message.
 */
#include "stdext/Condition.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Condition, IsAnErrorOfModuleZeroThatOwnsItsText) {
    OFCondition condition;
    {
        std::string text = "query failed";
        condition = stdext::makeCondition(text);
        // The source string is overwritten and then destroyed, so the condition must hold its own
        // copy of the text.
        text.assign("overwritten");
    }
    EXPECT_TRUE(condition.bad());
    EXPECT_EQ(condition.status(), OF_error);
    EXPECT_EQ(condition.module(), 0);
    EXPECT_EQ(condition.code(), 0);
    EXPECT_STREQ(condition.text(), "query failed");

    const OFCondition coded = stdext::makeCondition("Value check failed (Value: x)", 106);
    EXPECT_EQ(coded.code(), 106);
    // A copy of the condition must carry the same text.
    EXPECT_EQ(OFCondition(coded).text(), std::string("Value check failed (Value: x)"));
}

}  // namespace
