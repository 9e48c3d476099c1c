/*
 * Checks how getKnownFolderPath resolves the program-data folder. When PROGRAMDATA holds an
 * absolute path, that path is used and the folder is created. Otherwise the result is /var/lib.
 * Each case sets the variable through ScopedEnv and reads both the HResult and the path argument.
 * Rejected input leaves the path cleared. A folder that only fails to be created keeps its
 * candidate path, with the POSIX reason left in the thread's last error.
 */
#include "platform/KnownFolder.h"

#include "platform/LastError.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(KnownFolder, ProgramDataComesFromTheEnvironmentAndIsCreated) {
    TempDir dir;
    auto root = dir / "programdata";
    ScopedEnv env("PROGRAMDATA", root.c_str());
    std::filesystem::path path;
    ASSERT_EQ(platform::getKnownFolderPath(platform::FolderIdProgramData, path), platform::hresult::Ok);
    EXPECT_EQ(path, root);
    struct stat st{};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // Only bits inside 0750 may be set on the new folder. A mode of 0755, for example, leaves 05
    // after the mask and fails.
    EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u);
}

TEST(KnownFolder, DefaultsToVarLib) {
    ScopedEnv env("PROGRAMDATA", nullptr);
    std::filesystem::path path;
    ASSERT_EQ(platform::getKnownFolderPath(platform::FolderIdProgramData, path), platform::hresult::Ok);
    EXPECT_EQ(path, "/var/lib");
}

TEST(KnownFolder, Failures) {
    TempDir dir;
    auto file = dir / "a-file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    struct Case {
        const char* programData;
        platform::Guid id;
        platform::HResult expected;
    };
    const platform::Guid unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const std::string underFile = (file / "sub").string();
    const Case cases[] = {
        {"relative/path", platform::FolderIdProgramData, platform::hresult::Fail},
        {dir.path().c_str(), unknown, platform::hresult::InvalidArg},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PROGRAMDATA", c.programData);
        // The path is seeded with text so that the check below proves a failure empties it rather
        // than leaving it untouched.
        std::filesystem::path path = "left over";
        EXPECT_EQ(platform::getKnownFolderPath(c.id, path), c.expected) << c.programData;
        EXPECT_TRUE(path.empty());
    }
}

// A folder that cannot be made is named, with the system's reason.
TEST(KnownFolder, AFolderThatCannotBeMadeIsNamedWithItsReason) {
    TempDir dir;
    auto file = dir / "a-file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    struct Case {
        std::filesystem::path programData;
        int reason;
    };
    // The two links name each other, so resolving either one fails with ELOOP.
    std::filesystem::create_symlink("loop-b", dir / "loop-a");
    std::filesystem::create_symlink("loop-a", dir / "loop-b");
    const Case cases[] = {
        {file / "sub", ENOTDIR},    // below a file
        {file, ENOTDIR},            // a file of that name
        {dir / "a" / "b", ENOENT},  // only the last folder is made
        {dir / "loop-a", ELOOP},    // links that lead to each other
    };
    for (const auto& c : cases) {
        ScopedEnv env("PROGRAMDATA", c.programData.c_str());
        std::filesystem::path path;
        EXPECT_EQ(platform::getKnownFolderPath(platform::FolderIdProgramData, path), platform::hresult::AccessDenied)
            << c.programData;
        // Unlike rejected input, a folder that cannot be created still leaves its path in the
        // result.
        EXPECT_EQ(path, c.programData);
        const platform::LastError error = platform::getLastError();
        EXPECT_EQ(error.domain, platform::ErrorDomain::Posix);
        EXPECT_EQ(error.code, c.reason) << c.programData;
    }
}

}  // namespace
