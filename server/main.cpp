// The program entry of the worklist server.
#include "platform/LastError.h"
#include "platform/ServiceControl.h"
#include "platform/Socket.h"
#include "server/wlService.h"

#include <sys/stat.h>

#include <cstdio>

int main() {
    // Before anything is created: folders 0750 and files 0640, so patient
    // data and a configuration that can run a command are never world-readable.
    ::umask(027);
    // Before any thread exists, so that every thread inherits it and stop
    // requests reach only the framework's signal thread.
    platform::blockControlSignals();
    platform::ignoreBrokenPipeSignal();
    try {
        CNTServiceCommandLineInfo info;
        wlService service;
        service.ParseCommandLine(info);
        return platform::toExitStatus(service.ProcessShellCommand(info));
    } catch (...) {
        std::fputs("Unhandled exception in ", stdout);
        std::fputs("main", stdout);
        std::fflush(stdout);
        return -1;
    }
}
