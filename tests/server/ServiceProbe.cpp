// A service for the tests that run it as a child process: its program entry
// is the one the server's is, and its body prints what happens to it, one
// line at a time, and waits until it is asked to stop.
//
// The environment variable PROBE_EARLY_STOP sends the process its stop signal
// (SIGINT in a console run, else SIGTERM) before the action starts;
// PROBE_THROW makes the body throw.
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "server/CNTService.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class ProbeService final : public CNTService {
public:
    ProbeService() : CNTService("CorvaneProbe", "Corvane Probe", platform::service::AcceptStop, "Signal test service") {
        // As the program: started on demand unless installed with -auto.
        errorControl_ = 1;
        allowExtraArguments_ = allowServiceName_ = allowDescription_ = allowDisplayName_ = true;
    }

    void ParseCommandLine(CNTServiceCommandLineInfo& info) override {
        if (platform::processArguments().size() <= 1) {
            info.action = CNTServiceCommandLineInfo::RunAsService;
            return;
        }
        info.action = CNTServiceCommandLineInfo::ShowHelp;
        CNTService::ParseCommandLine(info);
    }

    void ShowHelp() override { say("usage: service_probe [-install|-uninstall|-start|-stop|-console] ..."); }

    void ServiceMain(int argc, char** argv) override {
        std::string line = "main";
        for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
        say(line);
        ReportStatus(platform::service::StartPending, 1, 10000);
        if (std::getenv("PROBE_THROW") != nullptr) throw std::runtime_error("probe failure");
        ReportStatus(platform::service::Running);
        say("ready");
        stopped_.wait();
        say("main returns");
    }

    void OnStop() override {
        say("stop");
        ReportStatus(platform::service::StopPending, ++checkPoint_, 10000);
        stopped_.set();
    }

    bool OnConsoleControl(std::uint32_t ctrlType) override {
        say("console " + std::to_string(ctrlType));
        return CNTService::OnConsoleControl(ctrlType);
    }

private:
    std::atomic<std::uint32_t> checkPoint_{0};
    platform::Event stopped_{platform::Event::Reset::Manual};
};

}  // namespace

int main() {
    platform::blockControlSignals();
    ProbeService service;
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info);
    if (std::getenv("PROBE_EARLY_STOP") != nullptr) {
        ::kill(::getpid(), info.action == CNTServiceCommandLineInfo::RunConsole ? SIGINT : SIGTERM);
    }
    return platform::toExitStatus(service.ProcessShellCommand(info));
}
