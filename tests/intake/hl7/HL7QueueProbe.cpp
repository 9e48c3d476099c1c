// A program for the durability test, run as a child process and killed at a
// moment of the test's choice: it opens the workspace of $PROGRAMDATA as the
// server does (configuration, mapping, worklist.db), starts the HL7 message
// queue, and hands it the messages of the file named by its argument, one
// message per line. It prints "ready" once the queue runs and
// "accepted <control id>" each time addIncoming has returned true, so the
// test knows which orders were acknowledged; "done" after the queue stopped.
// Errors of the log go to standard output prefixed "log: "; standard error
// (DCMTK's own messages) is dropped, so that no line is torn. With
// HL7_QUEUE_PROBE_CRASH_AT set to a control ID the process dies (exit code
// 86, nothing cleaned up) as soon as the message with that ID goes to its
// processor, as a message that takes the server down would; with
// HL7_QUEUE_PROBE_CRASH_WHEN=kept as well, once the handling of that message
// (or of the group it begins) is committed and its responses are kept, before
// its messages leave the inbox.
#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/wlHL7MessageQueue.h"
#include "intake/mapping/MappingConfiguration.h"
#include "platform/Thread.h"
#include "server/wlProviderFactory.h"
#include "stdext/Logging/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    const std::lock_guard lock(outputMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class ErrorsToOutput final : public stdext::Log {
public:
    stdext::LogLevel level() const override { return stdext::LogLevel::Info; }
    void setLevel(stdext::LogLevel) override {}
    void warning(const std::string&) override {}
    void error(const std::string& message) override { say("log: " + message); }
    void info(const std::string&) override {}
    void debug(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        say("usage: hl7_queue_probe <file of messages, one per line>");
        return 2;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) (void)::dup2(null, STDERR_FILENO);
    stdext::setLog(std::make_unique<ErrorsToOutput>());
    resolveProgramDataPath();
    (void)Config::Settings::instance();
    if (!MappingConfiguration::instance().isLoaded() || wlProviderFactory::instance().updateDatabaseSchema().bad()) {
        say("cannot open the workspace");
        return 1;
    }
    wlHL7MessageQueue queue;
    queue.setProcessorFactory(wlProviderFactory::instance());
    if (const char* crashAt = std::getenv("HL7_QUEUE_PROBE_CRASH_AT")) {
        const std::string poison = crashAt;
        const char* when = std::getenv("HL7_QUEUE_PROBE_CRASH_WHEN");
        const wlHL7MessageQueue::SyncPoint crashPoint = when != nullptr && std::string(when) == "kept"
                                                            ? wlHL7MessageQueue::SyncPoint::Kept
                                                            : wlHL7MessageQueue::SyncPoint::Processing;
        queue.setSyncHook([poison, crashPoint](wlHL7MessageQueue::SyncPoint point, const std::string& controlId) {
            if (point == crashPoint && controlId == poison) ::_exit(86);
        });
    }
    if (!queue.start()) {
        say("cannot start the queue");
        return 1;
    }
    say("ready");
    std::ifstream in(argv[1], std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        HL7Message message;
        if (message.parse(line).bad()) {
            say("cannot parse " + line);
            return 1;
        }
        if (queue.addIncoming(message)) say("accepted " + message.getControlID());
    }
    (void)queue.stop(platform::Infinite);
    say("done");
    return 0;
}
