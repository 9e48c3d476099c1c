/*
 * Tests the functions that name the program's folders and files below ProgramData, the helpers
 * that create folder chains, and the move of legacy files. Each path test installs a temporary
 * ProgramData with ScopedProgramData and compares every getter against that root. The ProgramData
 * folder is resolved once and cached. resetProgramDataPath drops the cache, and
 * resolveProgramDataPath re-queries the folder and throws without replacing it. createDirectories
 * returns true only when it made a folder and throws runtime_error naming the requested path.
 * moveLegacyFile returns true only when it moved the file, and never throws.
 */
#include "config/WellKnownPaths.h"

#include "support/ScopedProgramData.h"
#include "support/TempDir.h"
#include "support/UnfollowableLink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::ScopedProgramData;
using testing_support::TempDir;

void writeFile(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the test reads it; a failed open goes unreported.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file unchanged; a missing file gives an empty string because the stream
    // starts failed.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One row per path getter: the test name, the getter, and the path it must return relative to the
// ProgramData root.
struct PathCase {
    const char* name;
    fs::path (*function)();
    const char* relative;  // below ProgramData
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WellKnownPath : public testing::TestWithParam<PathCase> {};

TEST_P(WellKnownPath, LiesBelowProgramData) {
    ScopedProgramData programData;
    // The expected value is built with operator/, so "Corvane/log" becomes <root>/Corvane/log, and
    // the two are compared as fs::path values.
    EXPECT_EQ(GetParam().function(), programData.path() / GetParam().relative);
}

// The naming lambda yields test names such as All/WellKnownPath.LogFile.
INSTANTIATE_TEST_SUITE_P(
    All, WellKnownPath,
    testing::Values(
        PathCase{"Workspace", getWorkspaceDirectory, "Corvane"},
        PathCase{"Config", getConfigDirectory, "Corvane/config"},
        PathCase{"ConfigurationFile", getConfigurationFile, "Corvane/config/configuration.xml"},
        PathCase{"MappingFile", getMappingFile, "Corvane/config/mapping.xml"},
        PathCase{"DictionariesFile", getDictionariesFile, "Corvane/config/dictionaries.xml"},
        PathCase{"TemplateFile", getTemplateFile, "Corvane/config/template.txt"},
        PathCase{"Data", getDataDirectory, "Corvane/data"},
        PathCase{"DatabaseFile", getDatabaseFile, "Corvane/data/worklist.db"},
        PathCase{"Exchange", getExchangeDirectory, "Corvane/exchange"},
        PathCase{"Incoming", getIncomingDirectory, "Corvane/exchange/incoming"},
        PathCase{"Outgoing", getOutgoingDirectory, "Corvane/exchange/outgoing"},
        PathCase{"Log", getLogDirectory, "Corvane/log"},
        PathCase{"LogFile", getLogFile, "Corvane/log/worklist.log"},
        PathCase{"LegacyConfig", getLegacyConfigDirectory, "Veltmark/Corvane/2.0/config"},
        PathCase{"LegacyData", getLegacyDataDirectory, "Veltmark/Corvane/2.0/data"}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(ProgramDataPath, ResolvedOnceThenPathCallsNeverThrow) {
    ScopedProgramData programData;
    // A later change of the environment no longer matters, and the broken
    // value would make a fresh query throw.
    ScopedEnv broken("PROGRAMDATA", "relative/folder");
    // Declared outside EXPECT_NO_THROW so the returned path can still be checked afterwards.
    fs::path log;
    EXPECT_NO_THROW(log = getLogFile());
    EXPECT_EQ(log, programData.path() / "Corvane/log/worklist.log");
}

TEST(ProgramDataPath, FailedResolutionThrowsAndKeepsThePreviousFolder) {
    ScopedProgramData programData;
    ScopedEnv broken("PROGRAMDATA", "relative/folder");
    try {
        resolveProgramDataPath();
        // FAIL() returns from the test, so reaching it means resolveProgramDataPath accepted the
        // relative folder.
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to query ProgramData path: The folder id used does not have a path.");
    }
    // The cached folder is still the one ScopedProgramData installed, so the failed query did not
    // disturb it.
    EXPECT_EQ(getWorkspaceDirectory(), programData.path() / "Corvane");
}

TEST(ProgramDataPath, UnresolvedFolderIsResolvedByTheFirstPathCall) {
    TempDir dir;
    ScopedEnv env("PROGRAMDATA", dir.path().c_str());
    // With the cache cleared, getDataDirectory must resolve PROGRAMDATA itself, which now names
    // dir.
    resetProgramDataPath();
    EXPECT_EQ(getDataDirectory(), dir.path() / "Corvane/data");
    // Clears the cache again, so it does not keep naming dir after dir is removed at the end of
    // this scope.
    resetProgramDataPath();
}

// Each test gets a fresh temporary folder that is removed when the test ends.
class CreateDirectories : public testing::Test {
protected:
    TempDir dir_;
};

TEST_F(CreateDirectories, EmptyPathCreatesNothing) {
    // An empty path neither throws nor creates anything, so the result is false.
    EXPECT_FALSE(createDirectories(fs::path()));
}

TEST_F(CreateDirectories, ExistingFolderIsNoError) {
    EXPECT_FALSE(createDirectories(dir_.path()));
    // The same folder with a trailing separator is also recognised as existing.
    EXPECT_FALSE(createDirectories(dir_.path().string() + "/"));
}

TEST_F(CreateDirectories, CreatesTheWholeChainWithMode0750) {
    struct Case {
        std::string relative;
        // Trailing separators are dropped here, so the existence and mode checks look at the
        // folder itself.
        fs::path created;  // the deepest folder that must exist afterwards
    };
    const Case cases[] = {
        {"a/b/c", "a/b/c"},
        {"single", "single"},
        {"trailing/slash/", "trailing/slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        fs::path target = dir_.path().string() + "/" + c.relative;
        EXPECT_TRUE(createDirectories(target));
        EXPECT_TRUE(fs::is_directory(dir_ / c.created));
        struct stat st{};
        ASSERT_EQ(::stat((dir_ / c.created).c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits, and ~0750 keeps only bits beyond rwxr-x---.
        // For example, 0755 leaves 0005 and fails, while a umask that removes more bits still
        // passes.
        EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u);
        // A second call finds the whole chain present and reports that nothing was made.
        EXPECT_FALSE(createDirectories(target));
    }
}

TEST_F(CreateDirectories, FileInTheWayThrowsNamingThePath) {
    writeFile(dir_ / "file", "x");
    // The file blocks the chain as the target itself, one level up, and two levels up. Each
    // message names the full requested path with the reason ENOTDIR.
    const fs::path cases[] = {dir_ / "file", dir_ / "file" / "sub", dir_ / "file" / "sub" / "deeper"};
    for (const auto& path : cases) {
        try {
            createDirectories(path);
            ADD_FAILURE() << "no exception for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to create directory '" + path.string() + "': Not a directory");
        }
    }
}

TEST_F(CreateDirectories, FolderThatCannotBeCreatedGivesTheSystemReason) {
    // Root bypasses permission bits, so the locked folder would not stop it.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
    fs::create_directory(dir_ / "locked");
    // Without owner write permission, creating "a" inside locked fails with EACCES.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path target = dir_ / "locked" / "a" / "b";
    try {
        createDirectories(target);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create directory '" + target.string() + "': Permission denied");
    }
    // The failure leaves nothing behind below locked.
    EXPECT_FALSE(fs::exists(dir_ / "locked" / "a"));
}

TEST_F(CreateDirectories, UnusableNameGivesTheSystemReason) {
    // 300 bytes exceeds the 255-byte name limit of common file systems, so the first component
    // fails with ENAMETOOLONG.
    const fs::path target = dir_ / std::string(300, 'n') / "sub";
    try {
        createDirectories(target);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create directory '" + target.string() + "': File name too long");
    }
}

// A symbolic link on the way that cannot be followed is named, be it the
// folder itself or one further up; the folder is still refused, and what the
// link leads to is never made.
TEST_F(CreateDirectories, LinkThatCannotBeFollowedIsNamed) {
    struct Case {
        const char* name;
        const char* link;     // made below the case's folder, an absolute link
        const char* leadsTo;  // what it leads to, below the case's folder
        int refusal;          // not 0: the file system refuses to follow it with this error, as sshfs does
        const char* folder;   // what is created, below the case's folder
        const char* reason;   // after "the symbolic link '<link>' on its path "
    };
    const Case cases[] = {
        {"TheFolderItself", "link", "gone", 0, "link", "leads nowhere"},
        {"TheFolderItselfWithASeparatorAtTheEnd", "link", "gone", 0, "link/", "leads nowhere"},
        {"FurtherUp", "real/link", "gone/deeper", 0, "real/link/a/b", "leads nowhere"},
        {"ALoop", "loop", "loop", 0, "loop/a", "cannot be followed: Too many levels of symbolic links"},
        {"NotFollowedByTheFileSystem", "link", "elsewhere", EPERM, "link/a",
         "cannot be followed: Operation not permitted"},
    };
    using Create = void (*)(const fs::path&);
    // createDirectories returns bool, so a lambda adapts it to the void signature it shares with
    // createWritableDirectories.
    const std::pair<const char*, Create> creators[] = {
        {"createDirectories", [](const fs::path& path) { createDirectories(path); }},
        {"createWritableDirectories", createWritableDirectories},
    };
    for (const auto& c : cases) {
        for (const auto& [function, create] : creators) {
            SCOPED_TRACE(std::string(c.name) + " " + function);
            // Each case and creator pair gets its own base, so no pair sees links or folders left
            // by another.
            const fs::path base = dir_ / (std::string(c.name) + "-" + function);
            const fs::path link = base / c.link;
            fs::create_directories(link.parent_path());
            // "elsewhere" exists in every base, so the test can check that nothing was made inside
            // an existing link target.
            fs::create_directory(base / "elsewhere");
            // The link is absolute. In ALoop it points at itself, and elsewhere it points at a
            // missing "gone" path or at "elsewhere".
            fs::create_symlink(base / c.leadsTo, link);
            std::optional<testing_support::ScopedUnfollowableLink> refusal;
            // Only the case with a non-zero refusal makes the file system refuse to follow the
            // link with that error.
            if (c.refusal != 0) refusal.emplace(link, c.refusal);

            const std::string folder = base.string() + "/" + c.folder;
            try {
                create(folder);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to create directory '" + folder + "': the symbolic link '" +
                                                     link.string() + "' on its path " + c.reason);
            }
            if (refusal) {
                // A positive count shows that the failure actually went through the refused link.
                EXPECT_GT(refusal->refusals(), 0);
            }
            // The refusal is lifted before the link and its target are inspected below.
            refusal.reset();
            // The link itself is left pointing where it did, and neither the missing target nor
            // anything under "elsewhere" was created.
            EXPECT_EQ(fs::read_symlink(link), base / c.leadsTo);
            EXPECT_FALSE(fs::exists(base / "gone"));
            EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
        }
    }
}

class MoveLegacyFile : public testing::Test {
protected:
    TempDir dir_;
    // dir_ is declared first, so it is constructed before these members derive their paths from
    // it.
    fs::path source_ = dir_ / "old.xml";
    fs::path destination_ = dir_ / "new.xml";
};

TEST_F(MoveLegacyFile, MovesWhenOnlyTheSourceExists) {
    writeFile(source_, "old");
    EXPECT_TRUE(moveLegacyFile(source_, destination_));
    EXPECT_FALSE(fs::exists(source_));
    EXPECT_EQ(readFile(destination_), "old");
}

TEST_F(MoveLegacyFile, NeverReplacesAnExistingDestination) {
    writeFile(source_, "old");
    writeFile(destination_, "new");
    // An existing destination makes the move refuse and report false, leaving both files
    // unchanged.
    EXPECT_FALSE(moveLegacyFile(source_, destination_));
    EXPECT_EQ(readFile(source_), "old");
    EXPECT_EQ(readFile(destination_), "new");
}

TEST_F(MoveLegacyFile, MissingSourceDoesNothing) {
    EXPECT_FALSE(moveLegacyFile(source_, destination_));
    EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(MoveLegacyFile, FailureIsSilent) {
    writeFile(source_, "old");
    const fs::path intoMissingFolder = dir_ / "missing" / "new.xml";
    // A destination whose folder is missing makes the move fail. The result is false, nothing is
    // thrown, and the source stays intact.
    EXPECT_NO_THROW(EXPECT_FALSE(moveLegacyFile(source_, intoMissingFolder)));
    EXPECT_EQ(readFile(source_), "old");
    EXPECT_FALSE(fs::exists(intoMissingFolder));
}

}  // namespace
