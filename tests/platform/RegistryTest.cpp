/*
 * Exercises a registry kept as folders under "Corvane/registry/HKEY_LOCAL_MACHINE" inside the
 * folder that PROGRAMDATA names: each key is a folder and each value an entry of its key's folder.
 * Each fixture test points PROGRAMDATA at a fresh temporary folder before the machine key is made,
 * so tests never share a store. Calls return zero or a Win32-style error code, and the tests cover
 * creating and opening keys, typed values, name encoding, access checks, key deletion and a
 * relative root.
 */
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

using platform::RegistryKey;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace registry = platform::registry;
namespace win32 = platform::win32;

// Both masks together, so a key opened with it may query, set and delete values.
constexpr std::uint32_t ReadWrite = registry::KeyRead | registry::KeyWrite;

class RegistryTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order: root_ must exist before env_ reads its path,
    // and env_ sets PROGRAMDATA before machine_ is made.
    TempDir root_;
    ScopedEnv env_{"PROGRAMDATA", root_.path().c_str()};
    RegistryKey machine_ = RegistryKey::localMachine();
};

TEST_F(RegistryTest, KeysAreFoldersUnderTheProgramDataRoot) {
    RegistryKey key;
    bool created = false;
    // The backslash-separated path becomes nested folders; created tells whether the key was new,
    // so the second call below reports false.
    ASSERT_EQ(machine_.createKey("SYSTEM\\CurrentControlSet\\Services\\Corvane", ReadWrite, key, &created), 0);
    EXPECT_TRUE(created);
    const auto folder = root_.path() / "Corvane/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/Corvane";
    EXPECT_EQ(key.folder(), folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Key folders get mode 0750.
    EXPECT_EQ(info.st_mode & 0777, 0750u);

    RegistryKey again;
    ASSERT_EQ(machine_.createKey("SYSTEM\\CurrentControlSet\\Services\\Corvane", ReadWrite, again, &created), 0);
    EXPECT_FALSE(created);
    RegistryKey opened;
    EXPECT_EQ(machine_.openKey("SYSTEM\\CurrentControlSet", registry::KeyRead, opened), 0);
    // A missing key gives ErrorFileNotFound and leaves the output key closed.
    EXPECT_EQ(machine_.openKey("SYSTEM\\Missing", registry::KeyRead, opened), win32::ErrorFileNotFound);
    EXPECT_FALSE(opened.isOpen());
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes) {
    RegistryKey key;
    ASSERT_EQ(machine_.createKey("Software\\Test", ReadWrite, key), 0);
    struct Case {
        std::string name;
        std::uint32_t type;
        std::string data;
    };
    // The empty name is the key's default value, and the last name tries to climb out of the
    // folder. Data comes back byte for byte: trailing zeros of Sz and MultiSz, zero bytes in
    // Binary, and empty data.
    const Case cases[] = {
        {"Text", registry::Sz, std::string("value\0", 6)},
        {"", registry::Sz, std::string("default value\0", 14)},
        {"Number", registry::Dword, std::string("\x0A\0\0\0", 4)},
        {"List", registry::MultiSz, std::string("a\0b\0\0", 5)},
        {"Bytes", registry::Binary, std::string("\0\xFF\x01", 3)},
        {"Empty", registry::Binary, ""},
        {"../../etc/passwd", registry::Sz, std::string("x\0", 2)},
    };
    for (const auto& c : cases) ASSERT_EQ(key.setValue(c.name, c.type, c.data), 0) << c.name;
    for (const auto& c : cases) {
        std::uint32_t type = 0;
        std::string data;
        ASSERT_EQ(key.queryValue(c.name, type, data), 0) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // A value name never leaves its key's folder.
    EXPECT_TRUE(std::filesystem::exists(key.folder() / "@%2E.%2F..%2Fetc%2Fpasswd"));

    // Setting an existing name replaces its type as well, here Sz with Dword.
    ASSERT_EQ(key.setValue("Text", registry::Dword, std::string(4, '\0')), 0);  // replaced, type and all
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(key.queryValue("Text", type, data), 0);
    EXPECT_EQ(type, registry::Dword);
    EXPECT_EQ(key.deleteValue("Text"), 0);
    EXPECT_EQ(key.queryValue("Text", type, data), win32::ErrorFileNotFound);
    EXPECT_EQ(key.deleteValue("Text"), win32::ErrorFileNotFound);
    EXPECT_EQ(key.flush(), 0);
}

TEST_F(RegistryTest, KeyNamesAreEncodedIntoOneFolderEach) {
    EXPECT_EQ(platform::encodeRegistryName("Corvane"), "Corvane");
    // Only a leading dot is escaped, so "." and ".." cannot name a parent; "/", "@" and "%" become
    // %XX, while inner dots and spaces stay.
    EXPECT_EQ(platform::encodeRegistryName(".."), "%2E.");
    EXPECT_EQ(platform::encodeRegistryName("a/b"), "a%2Fb");
    EXPECT_EQ(platform::encodeRegistryName("@x%"), "%40x%25");
    EXPECT_EQ(platform::encodeRegistryName("x.y z"), "x.y z");
    RegistryKey key;
    // Backslash splits keys but "/" stays inside a name, so this makes the two folders "%2E." and
    // "a%2Fb".
    ASSERT_EQ(machine_.createKey("..\\a/b", ReadWrite, key), 0);
    EXPECT_EQ(key.folder(), root_.path() / "Corvane/registry/HKEY_LOCAL_MACHINE/%2E./a%2Fb");
    // An empty segment and a 256-character name are both refused with ErrorInvalidParameter.
    EXPECT_EQ(machine_.createKey("a\\\\b", ReadWrite, key), win32::ErrorInvalidParameter);
    EXPECT_EQ(machine_.createKey(std::string(256, 'k'), ReadWrite, key), win32::ErrorInvalidParameter);
}

TEST_F(RegistryTest, AccessRightsAreChecked) {
    RegistryKey writable;
    ASSERT_EQ(machine_.createKey("Software\\Test", ReadWrite, writable), 0);
    ASSERT_EQ(writable.setValue("v", registry::Sz, std::string("x\0", 2)), 0);
    RegistryKey readOnly;
    ASSERT_EQ(machine_.openKey("Software\\Test", registry::KeyRead, readOnly), 0);
    // KeyRead allows queries but not sets or deletes; KeySetValue alone does not allow queries.
    EXPECT_EQ(readOnly.setValue("v", registry::Sz, std::string("y\0", 2)), win32::ErrorAccessDenied);
    EXPECT_EQ(readOnly.deleteValue("v"), win32::ErrorAccessDenied);
    std::uint32_t type = 0;
    std::string data;
    EXPECT_EQ(readOnly.queryValue("v", type, data), 0);
    RegistryKey writeOnly;
    ASSERT_EQ(machine_.openKey("Software\\Test", registry::KeySetValue, writeOnly), 0);
    EXPECT_EQ(writeOnly.queryValue("v", type, data), win32::ErrorAccessDenied);
    EXPECT_EQ(RegistryKey().queryValue("v", type, data), win32::ErrorInvalidHandle);
}

TEST_F(RegistryTest, DeletingAKeyNeedsItToHaveNoSubkeys) {
    RegistryKey key;
    ASSERT_EQ(machine_.createKey("Software\\Parent\\Child", ReadWrite, key), 0);
    ASSERT_EQ(key.setValue("v", registry::Sz, std::string("x\0", 2)), 0);
    // A key that still has a subkey cannot be deleted; once Child is gone, Parent can be.
    EXPECT_EQ(machine_.deleteKey("Software\\Parent"), win32::ErrorAccessDenied);
    EXPECT_EQ(machine_.deleteKey("Software\\Parent\\Child"), 0);  // its values go with it
    EXPECT_EQ(machine_.deleteKey("Software\\Parent\\Child"), win32::ErrorFileNotFound);
    // A handle on a deleted key reports it.
    std::uint32_t type = 0;
    std::string data;
    // The handle opened before the deletion still exists, but querying, setting and creating
    // subkeys through it all report ErrorKeyDeleted.
    EXPECT_EQ(key.queryValue("v", type, data), win32::ErrorKeyDeleted);
    EXPECT_EQ(key.setValue("v", registry::Sz, std::string("x\0", 2)), win32::ErrorKeyDeleted);
    RegistryKey child;
    EXPECT_EQ(key.createKey("Grandchild", ReadWrite, child), win32::ErrorKeyDeleted);
    EXPECT_EQ(machine_.deleteKey("Software\\Parent"), 0);
}

TEST(Registry, ARelativeProgramDataRootHasNoStore) {
    ScopedEnv env("PROGRAMDATA", "relative/path");
    RegistryKey key;
    // With a PROGRAMDATA that is not absolute there is no root folder, so even creating SYSTEM
    // fails with ErrorPathNotFound.
    EXPECT_EQ(RegistryKey::localMachine().createKey("SYSTEM", ReadWrite, key), win32::ErrorPathNotFound);
}

}  // namespace
