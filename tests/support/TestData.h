#pragma once

#include <filesystem>
#include <system_error>

namespace testing_support {

// The test's data folder. The build gives its place relative to the test
// executable's folder (CORVANE_TEST_DATA_REL), so that the compiled test is
// the same in every checkout and a compiler cache can share it between them.
inline std::filesystem::path testDataDir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return (exe.parent_path() / CORVANE_TEST_DATA_REL).lexically_normal();
}

}  // namespace testing_support
