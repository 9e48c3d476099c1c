// A service for the signal tests: it prints what happens to it, one line at a
// time, and waits in its body until it is asked to stop.
//
//   service_probe -console [options] [arguments]   console run
//   service_probe service [options]                run under the service manager
//
// Options: --early-stop sends the process its stop signal (SIGTERM, or SIGINT
// in a console run) before the run starts; --throw makes the body throw.
#include "platform/Event.h"
#include "platform/LastError.h"
#include "server/CNTService.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class ProbeService final : public CNTService {
public:
    explicit ProbeService(bool throwInBody)
        : CNTService("CorvaneProbe", "Corvane Probe", platform::service::AcceptStop, "Signal test service"),
          throwInBody_(throwInBody) {}

    void ServiceMain(int argc, char** argv) override {
        std::string line = "main";
        for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
        say(line);
        ReportStatus(platform::service::StartPending, 1, 10000);
        if (throwInBody_) throw std::runtime_error("probe failure");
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
    bool throwInBody_;
    std::atomic<std::uint32_t> checkPoint_{0};
    platform::Event stopped_{platform::Event::Reset::Manual};
};

}  // namespace

int main(int argc, char** argv) {
    platform::blockControlSignals();
    const std::string mode = argc > 1 ? argv[1] : "";
    bool earlyStop = false;
    bool throwInBody = false;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--early-stop") earlyStop = true;
        if (std::string(argv[i]) == "--throw") throwInBody = true;
    }
    ProbeService service(throwInBody);
    if (mode == "-console" || mode == "-CONSOLE") {
        if (earlyStop) ::kill(::getpid(), SIGINT);
        service.RunConsole();
        return 0;
    }
    if (mode == "service") {
        if (earlyStop) ::kill(::getpid(), SIGTERM);
        if (!service.RunAsService()) {
            const int error = platform::getLastWin32Error();
            say("dispatcher failed " + std::to_string(error));
            return platform::toExitStatus(static_cast<std::uint32_t>(error));
        }
        return platform::toExitStatus(service.StoppedExitCode());
    }
    say("usage: service_probe -console|service [--early-stop] [--throw]");
    return 2;
}
