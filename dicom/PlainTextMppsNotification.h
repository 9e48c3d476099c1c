#pragma once

#include "dicom/IMppsChangeObserver.h"
#include "platform/ConfiguredFolder.h"

#include <cstdint>
#include <filesystem>
#include <string>

class QJsonArray;
class QJsonObject;

namespace Database {
class wlDatasource;
}

// Hands new and finished performed procedure steps to an external program:
// for every MPPS instance that was created, or that is no longer "IN
// PROGRESS" after an N-SET, it writes the stored instance with its scheduled
// steps, requested procedure, imaging service request and patient as a JSON
// file "{<uuid>}.json" into the output folder and runs the configured command
// on it.
//
// The file (UTF-8, indented, keys sorted) is one object under the key
// "performed_procedure_steps": every column of the performed step as a
// string (NULL as ""), and
//   "scheduled_procedure_steps"  array: every linked scheduled step, each with
//                                "requested_procedures" -> "imaging_service_requests"
//                                -> "patients" nested as objects
//   "protocol_codes"             array: every linked performed protocol code
//   "radiation_dose", "exposure_dose", "pp_discontinuation_reason"
//                                object: the instance's rows merged
//   "pp_reason", "film_consumption", "billing_supplies", "billing_procedure_step"
//                                array: one object per row
// It is written beside its final name and renamed when complete, so the
// command, and anything watching the folder, never sees a partial file. The
// file is the notification's only copy: a process that ends between the
// stored request and the rename loses it, and its command never runs.
//
// The output folder is the site's: where it leads is recorded when the
// notification is made (the program's start), and each file is written by
// the rule of platform::ConfiguredFolder. A folder that was a symbolic link
// then is still followed; one whose path passes through a link made since
// is refused with an error line naming it and why, and then no file is
// written and the command does not run (the N-CREATE or N-SET is answered as
// before). The file is created and renamed relative to the opened folder,
// never through a link.
//
// The command runs as `/bin/sh -c '<command> "$1"' sh <path>`: the path is a
// positional parameter of the configured command line, never shell text. It
// has commandTimeoutMs to finish; then its process group is ended. Its
// standard output is discarded; its standard error is logged when it fails,
// crashes or runs past its time.
//
// Threads: notify runs on association threads, several at once; each
// notification has its own data source, so they share nothing.
class PlainTextMppsNotification : public IMppsChangeObserver {
public:
    static constexpr std::uint32_t commandTimeoutMs = 5000;

    // How the command is run; tests point the shell elsewhere.
    struct CommandSettings {
        std::string shell = "/bin/sh";
        std::uint32_t timeoutMs = commandTimeoutMs;
        // Between SIGTERM and SIGKILL to the group of a command that timed out.
        std::uint32_t killGraceMs = 1000;
    };

    // Records where outputFolder leads now.
    PlainTextMppsNotification(std::filesystem::path outputFolder, std::string command);
    PlainTextMppsNotification(std::filesystem::path outputFolder, std::string command, CommandSettings settings);

    void notify(const std::string& sopInstanceUid, bool created) override;

    // Removes from outputFolder the hidden temporary files of notification
    // files that a write cut off by the end of the process left
    // (platform::ConfiguredFolder::removeLeftTemporaries); every other file
    // stays. For the program's start, before any notification is written.
    static platform::ConfiguredFolder::Cleaned removeLeftTemporaries(const std::filesystem::path& outputFolder);

private:
    static bool isStillInProgress(Database::wlDatasource& datasource, const std::string& uid);
    static QJsonObject buildStepObject(Database::wlDatasource& datasource, const std::string& uid);
    static QJsonArray buildScheduledStepArray(Database::wlDatasource& datasource, const std::string& uid);
    static QJsonArray buildProtocolCodeArray(Database::wlDatasource& datasource, const std::string& uid);
    // Writes the bytes as the file <name>.json of the output folder through a
    // temporary file there, synced; path receives the file (under the
    // configured folder's path). False (logged, nothing left behind) when the
    // folder is refused or the file cannot be written.
    bool writeFile(const std::string& content, const std::string& name, std::filesystem::path& path) const;
    void runCommand(const std::filesystem::path& path) const;

    const platform::ConfiguredFolder outputFolder_;
    const std::string command_;
    const CommandSettings settings_;
};
