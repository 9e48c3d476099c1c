#include "platform/LastError.h"

#include <netdb.h>

#include <array>
#include <cstring>
#include <utility>

namespace platform {
namespace {

thread_local LastError tlsLastError;

struct Win32Text {
    int code;
    const char* text;
};

// The system texts of the codes our stand-ins report.
constexpr std::array win32Texts{
    Win32Text{win32::ErrorSuccess, "The operation completed successfully."},
    Win32Text{win32::ErrorFileNotFound, "The system cannot find the file specified."},
    Win32Text{win32::ErrorAccessDenied, "Access is denied."},
    Win32Text{win32::ErrorInvalidHandle, "The handle is invalid."},
    Win32Text{win32::ErrorInvalidParameter, "The parameter is incorrect."},
    Win32Text{win32::ErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    Win32Text{win32::ErrorNoUnicodeTranslation,
              "No mapping for the Unicode character exists in the target multi-byte code page."},
};

void set(ErrorDomain domain, int code) {
    tlsLastError = code == 0 ? LastError{} : LastError{domain, code};
}

}  // namespace

void setLastError(int win32Code) { set(ErrorDomain::Win32, win32Code); }
void setLastErrno(int errnoValue) { set(ErrorDomain::Posix, errnoValue); }
void setLastResolverError(int gaiCode) { set(ErrorDomain::Resolver, gaiCode); }
void clearLastError() { tlsLastError = LastError{}; }
void restoreLastError(const LastError& error) { set(error.domain, error.code); }
LastError getLastError() { return tlsLastError; }

std::string errorText(const LastError& error) {
    switch (error.domain) {
    case ErrorDomain::None:
        return {};
    case ErrorDomain::Win32:
        for (const auto& entry : win32Texts) {
            if (entry.code == error.code) return entry.text;
        }
        return {};
    case ErrorDomain::Posix: {
        char buffer[256];
        // The GNU strerror_r returns the text, which need not be in the buffer.
        return strerror_r(error.code, buffer, sizeof buffer);
    }
    case ErrorDomain::Resolver:
        return gai_strerror(error.code);
    }
    return {};
}

}  // namespace platform
