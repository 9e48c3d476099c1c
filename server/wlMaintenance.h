#pragma once

#include "platform/ConfiguredFolder.h"
#include "server/DatasourceMaker.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Config {
class Settings;
}

// Deletes aged data at the configured interval: the worklist jobs whose
// scheduled procedure step starts on or before the cutoff date (today minus
// the maximum age in days) with the requested procedures, imaging service
// requests, visits and patients left without them; the performed procedure
// steps that started on or before it; and, in the exchange folders, the files
// created on or before it whose names hold a full stop.
//
// The server thread owns it: it calls run once right after construction when
// isEnabled, then asks isDue once per pass of its loop. Each run has a data
// source of its own, named after the run's number, beside the connections of
// the other modules. Every reading of "now" goes through platform::now().
//
// One thread at a time.
class wlMaintenance {
public:
    // Takes interval and maximum age from the process-wide configuration and
    // makes its data sources on the worklist database.
    wlMaintenance();
    // The same from the given settings (kept by reference, read again for the
    // folders at each run) and data-source maker.
    wlMaintenance(const Config::Settings& settings, wlDatasourceMaker makeDatasource);
    ~wlMaintenance();
    wlMaintenance(const wlMaintenance&) = delete;
    wlMaintenance& operator=(const wlMaintenance&) = delete;

    // The interval is not 0.
    bool isEnabled() const { return interval_ != 0; }
    // Now is later than the time of the next run.
    bool isDue() const;
    // The next run, in seconds since 1970-01-01 UTC.
    std::int64_t nextRun() const { return nextRun_; }

    // One run: opens a data source of its own, deletes the aged data, closes
    // it, and schedules the next run one interval after its end. When no data
    // source can be made ("Invalid database handle"), the schedule stays as it
    // is and the run is due again at once.
    void run();

    // The deletion steps of a run, each one even when an earlier one failed:
    // worklist jobs, performed procedure steps, then the files of the MPPS
    // output folder, of the import folder's "done" and "error", and of each
    // HL7 facility's inDir, its "done" and "error", its outDir and its two
    // acknowledgement folders. True when every step succeeded; false at once
    // when there is no cutoff date.
    bool deleteAgedData();

    // The cutoff date as eight digits, today minus the maximum age; empty
    // (with a warning) when the maximum age is 0.
    std::string getCutoffDate() const;

    // "YYYYMMDD", each part zero-padded: (2024, 1, 31) gives "20240131".
    static std::string formatDate(std::uint16_t year, std::uint16_t month, std::uint16_t day);

    // Deletes the scheduled procedure steps that start on or before the
    // cutoff, then the rows left without them; stops at the first statement
    // that fails. Not in one transaction: each statement commits on its own.
    // Needs the data source of a run.
    bool deleteAgedWorklistJobs(const std::string& cutoff);

    // Deletes the performed procedure steps that started on or before the
    // cutoff; their child rows go with them. Needs the data source of a run.
    bool deleteAgedPerformedProcedures(const std::string& cutoff);

    // Deletes from folder the regular files and symbolic links (a link itself,
    // never its target) whose names hold a full stop and whose creation date
    // is on or before the cutoff; any other entry is left (a folder with a
    // full stop in its name is logged as not deletable). A missing folder
    // counts as done. The folder is resolved first, and refused with a
    // warning naming it (false) when it is the root folder, the workspace,
    // or the configuration, data or log folder or a folder above one of
    // them; when it is itself a symbolic link; and when its path passes
    // through a symbolic link that was not there when the maintenance was
    // made (it then resolves elsewhere than it did, or a link turns up on
    // the way while it is opened). Links on the way that were there at the
    // start (a workspace on another disk) are followed.
    bool deleteAgedFiles(const std::string& cutoff, const std::filesystem::path& folder);

private:
    // The folders whose files deleteAgedData cleans, in order.
    std::vector<std::filesystem::path> agedFileFolders() const;
    void scheduleNextRun();
    // Deletes the rows of table whose start_date is on or before the cutoff,
    // then, withOrphans, the rows left without a scheduled step (see
    // Database::wlDatasource::deleteOrphans); stops at the first failure.
    bool deleteStartedUpTo(const char* table, const std::string& cutoff, bool withOrphans);

    std::int64_t nextRun_ = 0;
    const std::uint16_t interval_;                        // hours
    const std::uint16_t maxAge_;                          // days
    std::unique_ptr<Database::wlDatasource> datasource_;  // of the run in progress
    int runCounter_ = 0;
    const Config::Settings& settings_;
    const wlDatasourceMaker makeDatasource_;
    // The folders of deleteAgedData as they resolved at construction.
    std::map<std::filesystem::path, platform::ConfiguredFolder> atStart_;
};
