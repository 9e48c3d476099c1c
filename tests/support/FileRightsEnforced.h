#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace testing_support {

// Holds the calling thread to the permission bits of files as any other
// account is, also when the test runs as root: CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH leave the thread's effective capabilities for the
// object's lifetime (they stay permitted and come back at its end, on the same
// thread). A thread started meanwhile inherits the smaller set and keeps it
// for its life, so a server thread started under it cannot open a file of
// mode 0000 for reading. For a test that does not run as root it changes
// nothing: the permission bits hold anyway.
class ScopedFileRightsEnforced {
public:
    ScopedFileRightsEnforced() {
        if (!get(saved_)) throw std::runtime_error("capget failed");
        Capabilities reduced{saved_[0], saved_[1]};
        reduced[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH));
        if (!set(reduced)) throw std::runtime_error("capset failed");
    }
    ~ScopedFileRightsEnforced() { (void)set(saved_); }
    ScopedFileRightsEnforced(const ScopedFileRightsEnforced&) = delete;
    ScopedFileRightsEnforced& operator=(const ScopedFileRightsEnforced&) = delete;

private:
    // Version 3 keeps 64 capabilities in two 32-bit words.
    using Capabilities = __user_cap_data_struct[2];

    // Both capabilities are below 32: they live in the first word.
    static std::uint32_t bit(int capability) { return std::uint32_t{1} << capability; }

    static bool get(Capabilities& data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool set(Capabilities& data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    Capabilities saved_{};
};

}  // namespace testing_support
