/*
 * Tests the system services layer on Linux: the PathError category texts, getProgramDataPath and
 * getKnownFolderPath, the last-error text, resource loading, and isLocalPortInUse. The folder
 * lookups are driven by the PROGRAMDATA variable, which ScopedEnv sets for one scope. Failures are
 * checked through the text and category of the std::system_error that is thrown, or through the
 * std::error_code that is filled.
 */
#include "stdext/SystemServices.h"

#include "platform/LastError.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(PathError, Texts) {
    const auto& category = pathErrorCategory();
    EXPECT_STREQ(category.name(), "PathError");
    EXPECT_EQ(category.message(1), "The folder id used does not have a path.");
    EXPECT_EQ(category.message(2), "The folder id is not present on this system.");
    // Codes 1 to 3 have texts of their own, and any other value, such as 4, gives "(unrecognized
    // error)".
    EXPECT_EQ(category.message(3), "Unknown error.");
    EXPECT_EQ(category.message(4), "(unrecognized error)");
}

TEST(ProgramData, ComesFromTheKnownFolder) {
    TempDir dir;
    ScopedEnv env("PROGRAMDATA", (dir / "pd").c_str());
    EXPECT_EQ(stdext::getProgramDataPath(), dir / "pd");
    // The is_directory check shows that the call creates the folder it returns.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "pd"));
}

TEST(ProgramData, FailureTexts) {
    TempDir dir;
    { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
    struct Case {
        std::string programData;
        std::string text;
        const std::error_category* category;
    };
    const std::string underFile = (dir / "file" / "x").string();
    // A relative value fails with code 1 of pathErrorCategory; the other two fail in the system's
    // generic category with its own text.
    const Case cases[] = {
        {"relative", "Failed to query ProgramData path: The folder id used does not have a path.",
         &pathErrorCategory()},
        // A folder that cannot be made: named, with the system's reason.
        {underFile, "Failed to create directory '" + underFile + "': Not a directory", &std::generic_category()},
        // A folder whose name is not UTF-8, which no path of the program can
        // hold: the system's word for such a name.
        {(dir / "latin1-\xE9").string(),
         "Failed to query ProgramData path: Invalid or incomplete multibyte or wide character",
         &std::generic_category()},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PROGRAMDATA", c.programData.c_str());
        try {
            stdext::getProgramDataPath();
            FAIL() << "no exception for " << c.programData;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(&e.code().category(), c.category);
        }
    }
}

TEST(KnownFolderPath, UnknownIdSetsCodeTwoAndLeavesSuccessUntouched) {
    std::error_code error;
    // A GUID that names no known folder.
    platform::Guid unknown{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    EXPECT_TRUE(stdext::getKnownFolderPath(unknown, error).empty());
    EXPECT_EQ(error.value(), 2);
    EXPECT_EQ(error.message(), "The folder id is not present on this system.");

    TempDir dir;
    ScopedEnv env("PROGRAMDATA", dir.path().c_str());
    // A code set before a successful call must stay as it was, so the caller is the one who has to
    // clear it.
    std::error_code untouched(42, std::generic_category());
    EXPECT_FALSE(stdext::getKnownFolderPath(platform::FolderIdProgramData, untouched).empty());
    EXPECT_EQ(untouched.value(), 42);
}

TEST(LastErrorText, FollowsTheLastError) {
    platform::clearLastError();
    // After clearing, the text is empty.
    EXPECT_EQ(getLastErrorText(), "");
    platform::setLastError(platform::win32::ErrorInvalidParameter);
    EXPECT_EQ(getLastErrorText(), "The parameter is incorrect.");
    platform::setLastErrno(ECONNREFUSED);
    // The errno set last decides the text.
    EXPECT_EQ(getLastErrorText(), "Connection refused");
}

TEST(LoadResource, UnknownResourceIsEmpty) { EXPECT_EQ(stdext::loadResource(256, 4242), ""); }

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted the same way in
// each call, so differences between calls are exact.
int countOpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(LocalPortProbe, SeesAListenerAndAFreePort) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // With port 0, bind lets the kernel choose a free loopback port, which getsockname then reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    // Counted before the probes, so that a descriptor left open by isLocalPortInUse would show in
    // the difference.
    const int before = countOpenDescriptors();
    EXPECT_TRUE(isLocalPortInUse(port));
    ::close(listener);
    EXPECT_FALSE(isLocalPortInUse(port));
    EXPECT_EQ(countOpenDescriptors(), before - 1);  // only the listener is gone
}

}  // namespace
