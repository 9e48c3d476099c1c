#pragma once

#include "support/TempDir.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// A stand-in for systemctl: a script that appends each call's arguments as
// one line to a log and answers "show" with the properties set here. Point
// CORVANE_SYSTEMCTL at program() (and CORVANE_SYSTEMD_UNIT_DIR at
// unitFolder()); its exit status is the one set here.
class FakeSystemctl {
public:
    FakeSystemctl() {
        std::filesystem::create_directory(unitFolder());
        setShow("LoadState=loaded\nActiveState=inactive\n");
        setExitStatus(0);
        std::ofstream script(program());
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$*\" >> '" << (dir_ / "calls").string() << "'\n"
               << "if [ \"$1\" = show ]; then cat '" << (dir_ / "show").string() << "'; fi\n"
               << "exit $(cat '" << (dir_ / "status").string() << "')\n";
        script.close();
        ::chmod(program().c_str(), 0755);
    }

    std::string program() const { return (dir_ / "systemctl").string(); }
    std::filesystem::path unitFolder() const { return dir_ / "units"; }

    void setShow(const std::string& properties) { std::ofstream(dir_ / "show") << properties; }
    void setExitStatus(int status) { std::ofstream(dir_ / "status") << status << "\n"; }

    // The argument lines of every call so far.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir dir_;
};

}  // namespace testing_support
