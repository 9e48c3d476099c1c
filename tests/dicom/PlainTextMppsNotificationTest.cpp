#include "dicom/PlainTextMppsNotification.h"

#include "MppsNotificationFixture.h"
#include "stdext/Logging/Log4Cplus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using dicom_test::entriesOf;
using dicom_test::fixtureUid;
using dicom_test::readText;

class PlainTextNotificationTest : public dicom_test::MppsNotificationTest {
protected:
    // The one file of the output folder (none: empty).
    std::filesystem::path writtenFile() const {
        const auto names = entriesOf(outDir_);
        return names.size() == 1 ? outDir_ / names.front() : std::filesystem::path();
    }

    // How the command is shown in the log for the file at path.
    static std::string shown(const std::string& command, const std::filesystem::path& path,
                             const std::string& shell = "/bin/sh") {
        return "'" + shell + " -c '" + command + " \"$1\"' sh " + path.string() + "'";
    }
};

TEST_F(PlainTextNotificationTest, ACreatedInstanceIsWrittenAsTheGoldenFileAndHandedToTheCommand) {
    PlainTextMppsNotification notification(outDir_, recordingCommand());
    notification.notify(fixtureUid, true);

    const auto names = entriesOf(outDir_);
    ASSERT_EQ(names.size(), 1u);  // no temporary file left beside it
    EXPECT_TRUE(std::regex_match(
        names.front(), std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}\.json)")))
        << names.front();
    const std::filesystem::path file = outDir_ / names.front();
    EXPECT_EQ(readText(file), readText(testing_support::testDataDir() / "mpps-notification.json"));
    EXPECT_EQ(readText(received()), file.string());
    EXPECT_TRUE(log_->hasLine(
        "INFO",
        std::string("Processing plain text notification for MPPS update of instance UID '") + fixtureUid + "'"));
    EXPECT_TRUE(log_->hasLine("DEBUG", "Running " + shown(recordingCommand(), file)));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

// An N-SET gives a file only when the step is no longer "IN PROGRESS"; an
// N-CREATE always does.
TEST_F(PlainTextNotificationTest, AFileForEveryCreateAndForEveryStepThatLeftInProgress) {
    struct Case {
        const char* status;
        bool created;
        bool file;
    };
    for (const Case& c : {Case{"IN PROGRESS", false, false}, Case{"IN PROGRESS", true, true},
                          Case{"COMPLETED", false, true}, Case{"DISCONTINUED", false, true}}) {
        std::filesystem::remove_all(outDir_);
        std::filesystem::create_directories(outDir_);
        std::filesystem::remove(received());
        db_->exec(std::string("UPDATE performed_procedure_steps SET status = '") + c.status + "'");
        PlainTextMppsNotification(outDir_, recordingCommand()).notify(fixtureUid, c.created);
        const std::filesystem::path file = writtenFile();
        EXPECT_EQ(!file.empty(), c.file) << c.status << " " << c.created;
        EXPECT_EQ(std::filesystem::exists(received()), c.file) << c.status << " " << c.created;
        if (c.file) {
            EXPECT_NE(readText(file).find(std::string("\"status\": \"") + c.status + "\""), std::string::npos);
        }
    }
}

// The folder's name is handed over as a positional parameter: its quotes,
// $(...) and ; run nothing.
TEST_F(PlainTextNotificationTest, AHostileFolderNameRunsNothingButTheCommand) {
    const std::filesystem::path hostile = dir_.path() / ";$(touch x)'\"";
    std::filesystem::create_directories(hostile);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    PlainTextMppsNotification(hostile, recordingCommand()).notify(fixtureUid, true);
    std::filesystem::current_path(previous);

    const auto names = entriesOf(hostile);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readText(received()), (hostile / names.front()).string());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

TEST_F(PlainTextNotificationTest, ACommandThatFailsIsLoggedWithItsErrorOutput) {
    const std::string command = script("fail.sh", "echo \"cannot take $1\" >&2; exit 1").string();
    PlainTextMppsNotification(outDir_, command).notify(fixtureUid, true);
    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(log_->hasLine(
        "ERROR", shown(command, file) + " failed with exit code 1. Output:\ncannot take " + file.string()));
}

struct OutputCase {
    const char* name;
    std::string script;                // writes to standard error, then exits 1
    std::vector<std::string> written;  // the lines below the error line
};

class PlainTextNotificationOutputTest : public PlainTextNotificationTest,
                                        public testing::WithParamInterface<OutputCase> {};

// In worklist.log the command's output keeps its own lines below the error
// line, each marked and with its other control characters escaped, so that
// what a command echoes (a value a modality sent) never passes for a line of
// the log; the error line stays one line whatever the folder's name holds. No
// output adds no line.
TEST_P(PlainTextNotificationOutputTest, TheFileLogKeepsTheLinesOfTheCommandsOutputMarked) {
    outDir_ = dir_.path() / "mpps\nout";
    std::filesystem::create_directories(outDir_);
    const std::filesystem::path logFile = dir_.path() / "worklist.log";
    stdext::setLog(std::make_unique<stdext::Log4Cplus>(logFile, "%p %m%n"));
    const std::string command = script("fail.sh", GetParam().script + "\nexit 1").string();
    PlainTextMppsNotification(outDir_, command).notify(fixtureUid, true);
    stdext::setLog(nullptr);

    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    std::string header = shown(command, file) + " failed with exit code 1. Output:";
    header.replace(header.find('\n'), 1, "\\n");
    std::string expected = std::string("INFO Processing plain text notification for MPPS update of instance UID '") +
                           fixtureUid + "'\nERROR " + header + "\n";
    for (const std::string& line : GetParam().written) expected += line + "\n";
    EXPECT_EQ(readText(logFile), expected);
}

const OutputCase outputCases[] = {
    {"TwoLines", "printf 'first\\nsecond\\n' >&2", {"  | first", "  | second"}},
    {"AnImitatedStampedLineWithEscape",
     "printf 'rejected\\r\\n261213:195055123 [    1] INFO    MPPS stored\\033[2J\\n' >&2",
     {"  | rejected", "  | 261213:195055123 [    1] INFO    MPPS stored\\x1B[2J"}},
    {"None", ":", {}},
};

INSTANTIATE_TEST_SUITE_P(Outputs, PlainTextNotificationOutputTest, testing::ValuesIn(outputCases),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(PlainTextNotificationTest, ACommandThatCannotStartIsAnError) {
    PlainTextMppsNotification::CommandSettings settings;
    settings.shell = (dir_.path() / "no-shell").string();
    PlainTextMppsNotification(outDir_, "true", settings).notify(fixtureUid, true);
    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(log_->hasLine(
        "ERROR", shown("true", file, settings.shell) + " could not be started: No such file or directory"));
}

TEST_F(PlainTextNotificationTest, ACommandThatCrashesIsAnError) {
    PlainTextMppsNotification(outDir_, "echo bye >&2; kill -SEGV $$;").notify(fixtureUid, true);
    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(
        log_->hasLine("ERROR", shown("echo bye >&2; kill -SEGV $$;", file) + " crashed with signal 11. Output:\nbye"));
}

// After 5000 ms the command's whole group is ended: the shell, the command
// and what it started in the background.
TEST_F(PlainTextNotificationTest, ACommandThatTakesTooLongIsEndedWithItsGroup) {
    const std::filesystem::path pidFile = dir_.path() / "pid";
    const std::string command = "echo $$ > '" + pidFile.string() + "'; sleep 600 & sleep 600; :";
    const auto started = std::chrono::steady_clock::now();
    PlainTextMppsNotification(outDir_, command).notify(fixtureUid, true);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(log_->hasLine("ERROR",
                              shown(command, file) + " timed out. Your MPPSCommand took longer than 5000 ms! Output:"));
    // SIGKILL went to the group; the kernel then ends every member.
    const pid_t group = std::stoi(readText(pidFile));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(-group, 0), 0);
}

// A command that wrote to standard error and then outlived its time is ended
// by the program and logged with what it wrote.
TEST_F(PlainTextNotificationTest, ACommandThatTimesOutIsLoggedWithItsErrorOutput) {
    PlainTextMppsNotification::CommandSettings settings;
    // Long enough for the shell to have written its line on a busy machine
    // under the sanitizers; the echo is a builtin.
    settings.timeoutMs = 5000;
    const std::string command = "echo \"still busy with $1\" >&2; sleep 600; :";
    PlainTextMppsNotification(outDir_, command, settings).notify(fixtureUid, true);
    const std::filesystem::path file = writtenFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(log_->hasLine("ERROR", shown(command, file) +
                                           " timed out. Your MPPSCommand took longer than 5000 ms! Output:\n"
                                           "still busy with " +
                                           file.string()));
}

// A file that cannot be written is logged, leaves nothing behind and runs no
// command.
TEST_F(PlainTextNotificationTest, AFileThatCannotBeWrittenRunsNoCommand) {
    const std::filesystem::path missing = dir_.path() / "missing";
    PlainTextMppsNotification(missing, recordingCommand()).notify(fixtureUid, true);
    EXPECT_TRUE(log_->contains("Failed to create MPPS notification file '" + missing.string() + "/{", "ERROR"));
    EXPECT_TRUE(
        log_->contains("}.json': cannot open folder " + missing.string() + ": No such file or directory", "ERROR"));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(received()));
}

// A step whose requested procedure row is missing: the links that lead
// nowhere show as null, the objects below them empty.
TEST_F(PlainTextNotificationTest, AMissingRequestedProcedureShowsItsLinksAsNull) {
    db_->exec("PRAGMA foreign_keys = false; DELETE FROM requested_procedures WHERE p_id = 2;");
    PlainTextMppsNotification(outDir_, recordingCommand()).notify(fixtureUid, true);
    const std::string text = readText(writtenFile());
    EXPECT_NE(text.find(R"("requested_procedures": {
                    "imaging_service_request_fk": null,
                    "imaging_service_requests": {
                        "patient_fk": null,
                        "patients": {
                        }
                    }
                },)"),
              std::string::npos)
        << text;
}

}  // namespace
