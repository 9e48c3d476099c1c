/*
 * Exercises the per-thread last-error slot, which records a code together with the space it came
 * from: Win32, POSIX errno or resolver. It also covers the helpers that turn a code into Windows
 * message text, a Windows code or a process exit status. Tests write the slot with the setter for
 * one space and read it back through getLastError, errorText or getLastWin32Error.
 */
#include "platform/LastError.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace {

using platform::ErrorDomain;

// Setting errno 0 after a Win32 error must empty the slot, leaving domain None and an empty text.
TEST(LastError, ZeroClearsTheSlot) {
    platform::setLastError(platform::win32::ErrorInvalidParameter);
    platform::setLastErrno(0);
    EXPECT_EQ(platform::getLastError().domain, ErrorDomain::None);
    EXPECT_EQ(platform::errorText(platform::getLastError()), "");
}

TEST(LastError, CodeSpacesAreKeptApart) {
    // One number means different errors in each code space.
    struct Case {
        void (*set)(int);
        int code;
        ErrorDomain domain;
        std::string text;
    };
    // The value 2 stands for a missing file in the Win32 space. A code with no known text, such as
    // 99999, gives an empty string rather than failing.
    const Case cases[] = {
        {platform::setLastError, 2, ErrorDomain::Win32, "The system cannot find the file specified."},
        {platform::setLastErrno, ENOENT, ErrorDomain::Posix, "No such file or directory"},
        {platform::setLastResolverError, EAI_NONAME, ErrorDomain::Resolver, gai_strerror(EAI_NONAME)},
        {platform::setLastError, platform::win32::ErrorInvalidParameter, ErrorDomain::Win32,
         "The parameter is incorrect."},
        {platform::setLastError, 99999, ErrorDomain::Win32, ""},
    };
    for (const auto& c : cases) {
        c.set(c.code);
        auto error = platform::getLastError();
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(platform::errorText(error), c.text);
    }
}

TEST(LastError, ServiceCodesHaveTheirWindowsTexts) {
    const std::pair<int, std::string> cases[] = {
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {13, "The data is invalid."},
        {14, "Not enough memory resources are available to complete this operation."},
        {120, "This function is not supported on this system."},
        {1052, "The requested control is not valid for this service."},
        {1055, "The service database is locked."},
        {1056, "An instance of the service is already running."},
        {1060, "The specified service does not exist as an installed service."},
        {1061, "The service cannot accept control messages at this time."},
        {1062, "The service has not been started."},
        {1063, "The service process could not connect to the service controller."},
        {1072, "The specified service has been marked for deletion."},
        {1073, "The specified service already exists."},
        {1332, "No mapping between account names and security IDs was done."},
        {1460, "This operation returned because the timeout period expired."},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(platform::win32ErrorText(code), text) << code;
}

// Both EACCES and EPERM map to the Win32 value 5. getLastWin32Error converts a POSIX slot through
// the same mapping and returns a Win32 slot as stored.
TEST(LastError, ErrnoValuesBecomeWindowsCodes) {
    const std::pair<int, int> cases[] = {
        {0, 0},      {EACCES, 5},   {EPERM, 5},   {ENOENT, 2},         {ENOTDIR, 3},      {ENOMEM, 14},
        {EROFS, 19}, {ENOSPC, 112}, {EINVAL, 87}, {ENAMETOOLONG, 206}, {ETIMEDOUT, 1460}, {EXDEV, 1359},
    };
    for (const auto& [errnoValue, code] : cases) EXPECT_EQ(platform::win32FromErrno(errnoValue), code) << errnoValue;
    platform::setLastErrno(EACCES);
    EXPECT_EQ(platform::getLastWin32Error(), 5);
    platform::setLastError(1073);
    EXPECT_EQ(platform::getLastWin32Error(), 1073);
    platform::clearLastError();
    EXPECT_EQ(platform::getLastWin32Error(), 0);
}

// The low eight bits are kept, so 1060 gives 36 (1060 minus 4 times 256). When those bits are all
// zero, as for 256, 512 or 0x80000000, the status becomes 1, so a failing code never reads as
// success.
TEST(LastError, ExitStatusKeepsEightBitsAndNeverTurnsAFailureIntoSuccess) {
    const std::pair<std::uint32_t, int> cases[] = {
        {0, 0},     {1, 1},     {2, 2},     {255, 255},  {256, 1},          {512, 1},
        {1060, 36}, {1063, 39}, {1073, 49}, {1460, 180}, {0xFFFFFFFF, 255}, {0x80000000, 1},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(platform::toExitStatus(code), status) << code;
}

TEST(LastError, IsPerThread) {
    platform::setLastError(platform::win32::ErrorAccessDenied);
    // A fresh thread starts with an empty slot, and the errno it sets must not reach the main
    // thread's stored Win32 value.
    std::thread other([] {
        EXPECT_EQ(platform::getLastError().domain, ErrorDomain::None);
        platform::setLastErrno(EINVAL);
    });
    other.join();
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorAccessDenied);
}

}  // namespace
