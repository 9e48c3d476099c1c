#include "platform/LastError.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <thread>

namespace {

using platform::ErrorDomain;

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

TEST(LastError, IsPerThread) {
    platform::setLastError(platform::win32::ErrorAccessDenied);
    std::thread other([] {
        EXPECT_EQ(platform::getLastError().domain, ErrorDomain::None);
        platform::setLastErrno(EINVAL);
    });
    other.join();
    EXPECT_EQ(platform::getLastError().code, platform::win32::ErrorAccessDenied);
}

}  // namespace
