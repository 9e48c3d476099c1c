#pragma once

#include "config/WellKnownPaths.h"
#include "support/TempDir.h"

#include <filesystem>

namespace testing_support {

// Points $PROGRAMDATA at a fresh temporary folder and resolves it for the
// well-known paths; afterwards restores the variable and forgets the folder.
// Only for tests that link corvane_config.
class ScopedProgramData {
public:
    ScopedProgramData() : env_("PROGRAMDATA", dir_.path().c_str()) { resolveProgramDataPath(); }
    ~ScopedProgramData() { resetProgramDataPath(); }
    ScopedProgramData(const ScopedProgramData&) = delete;
    ScopedProgramData& operator=(const ScopedProgramData&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace testing_support
