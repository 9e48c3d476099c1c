/*
 * Checks that findResource, given a type and an id, returns a view of embedded bytes that exactly
 * match a test data file, byte-order mark and zero bytes included, and returns an empty view when
 * either the id or the type is unknown.
 */
#include "platform/Resource.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(Resource, EmbeddedBytesAreExact) {
    std::ifstream file(testing_support::testDataDir() / "resource-sample.bin", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());

    std::string_view data = platform::findResource(256, 7001);
    EXPECT_EQ(std::string(data), expected);
    EXPECT_EQ(data.substr(0, 3), "\xEF\xBB\xBF");       // byte-order mark kept
    EXPECT_NE(data.find('\0'), std::string_view::npos);  // zero bytes kept
}

TEST(Resource, UnknownResourceIsEmpty) {
    EXPECT_TRUE(platform::findResource(256, 4242).empty());
    EXPECT_TRUE(platform::findResource(257, 7001).empty());
}

}  // namespace
