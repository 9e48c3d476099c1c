#include "server/wlMaintenance.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "platform/Clock.h"
#include "platform/ConfiguredFolder.h"
#include "platform/Folder.h"
#include "stdext/DateTime.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::int64_t nowInSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch()).count();
}

// The folder as an absolute path without "." or "..", symbolic links resolved
// as far as the folders exist, and no trailing separator. False when it
// cannot be resolved (a folder on the way cannot be read).
bool resolveFolder(const fs::path& folder, fs::path& resolved) {
    int ignored = 0;
    return platform::ConfiguredFolder::resolve(folder, resolved, ignored);
}

// Whether folder is inner or one of the folders above it (whole components).
bool isSameOrAbove(const fs::path& folder, const fs::path& inner) {
    auto i = inner.begin();
    for (const fs::path& component : folder) {
        if (i == inner.end() || component != *i) return false;
        ++i;
    }
    return true;
}

// Folders whose files the maintenance must never delete: the root, the
// workspace, and every folder that holds the configuration, the database or
// the log.
bool isProtectedFolder(const fs::path& resolved) {
    if (resolved == resolved.root_path()) return true;
    fs::path workspace;
    if (resolveFolder(getWorkspaceDirectory(), workspace) && resolved == workspace) return true;
    for (const fs::path& own : {getConfigDirectory(), getDataDirectory(), getLogDirectory()}) {
        fs::path ownResolved;
        // A folder of our own that cannot be resolved cannot be told apart:
        // refuse rather than guess.
        if (!resolveFolder(own, ownResolved) || isSameOrAbove(resolved, ownResolved)) return true;
    }
    return false;
}

}  // namespace

wlMaintenance::wlMaintenance() : wlMaintenance(*Config::Settings::instance(), createWorklistDatasource) {}

wlMaintenance::wlMaintenance(const Config::Settings& settings, wlDatasourceMaker makeDatasource)
    : interval_(settings.getMaintenanceInterval()),
      maxAge_(settings.getMaxDatasetAge()),
      settings_(settings),
      makeDatasource_(std::move(makeDatasource)) {
    scheduleNextRun();
    // Where the folders lead now, with the links the site has set up: a link
    // that appears later on the way leads the deletions elsewhere.
    for (const fs::path& folder : agedFileFolders()) atStart_.try_emplace(folder, folder);
}

wlMaintenance::~wlMaintenance() = default;

bool wlMaintenance::isDue() const {
    return nowInSeconds() > nextRun_;
}

void wlMaintenance::scheduleNextRun() {
    nextRun_ = nowInSeconds() + static_cast<std::int64_t>(interval_) * 3600;
}

void wlMaintenance::run() {
    stdext::Log& log = stdext::getLog();
    log.info("Start maintenance");
    ++runCounter_;
    datasource_ = makeDatasource_(std::to_string(runCounter_));
    if (!datasource_) {
        log.warning("Invalid database handle");
        return;
    }
    // A failed open is not checked here: the statements then fail and say so.
    datasource_->open(false);
    if (deleteAgedData()) {
        log.info("Maintenance successful");
    } else {
        log.warning("Failed to delete aged data");
    }
    datasource_->close();
    datasource_.reset();
    scheduleNextRun();
    log.debug(fmt::format("Next maintenance scheduled for {}", nextRun_));
}

bool wlMaintenance::deleteAgedData() {
    const std::string cutoff = getCutoffDate();
    if (cutoff.empty()) {
        stdext::getLog().warning("Cutoff date empty");
        return false;
    }
    bool ok = deleteAgedWorklistJobs(cutoff);
    ok = deleteAgedPerformedProcedures(cutoff) && ok;
    for (const fs::path& folder : agedFileFolders()) ok = deleteAgedFiles(cutoff, folder) && ok;
    return ok;
}

std::vector<fs::path> wlMaintenance::agedFileFolders() const {
    std::vector<fs::path> folders;
    folders.push_back(settings_.getDicomSettings()->getMPPSOutDir());
    // The import folder itself is the intake's: only what it has finished with.
    folders.push_back(settings_.getInDir() / "done");
    folders.push_back(settings_.getInDir() / "error");
    for (const auto& facility : settings_.getHL7Settings()->getFacilities()) {
        folders.push_back(facility->getInDir());
        folders.push_back(facility->getDoneDirectory());
        folders.push_back(facility->getErrorDirectory());
        folders.push_back(facility->getOutDir());
        folders.push_back(facility->getAcceptAckDirectory());
        folders.push_back(facility->getApplicationAckDirectory());
    }
    return folders;
}

std::string wlMaintenance::getCutoffDate() const {
    stdext::Log& log = stdext::getLog();
    // One reading of the clock for the whole date.
    const platform::LocalTime today = platform::localNow();
    auto year = static_cast<std::uint16_t>(today.year);
    auto month = static_cast<std::uint16_t>(today.month);
    auto day = static_cast<std::uint16_t>(today.day);
    if (year == 0 || month == 0 || day == 0) {
        log.warning("Current date seems to be invalid.");
        return {};
    }
    if (maxAge_ == 0) {
        log.warning("The maximum age of a dataset must not be 0");
        return {};
    }
    subtractDays(year, month, day, maxAge_);
    std::string cutoff = formatDate(year, month, day);
    log.debug(fmt::format("Cutoff date for maintenance is {}", cutoff));
    return cutoff;
}

std::string wlMaintenance::formatDate(std::uint16_t year, std::uint16_t month, std::uint16_t day) {
    return formatPaddedNumber(year, '0', 4) + formatPaddedNumber(month, '0', 2) + formatPaddedNumber(day, '0', 2);
}

bool wlMaintenance::deleteAgedWorklistJobs(const std::string& cutoff) {
    stdext::getLog().debug("Deleting aged worklist jobs");
    return deleteStartedUpTo("scheduled_procedure_steps", cutoff, true);
}

bool wlMaintenance::deleteAgedPerformedProcedures(const std::string& cutoff) {
    stdext::getLog().debug("Deleting aged performed procedures");
    return deleteStartedUpTo("performed_procedure_steps", cutoff, false);
}

bool wlMaintenance::deleteStartedUpTo(const char* table, const std::string& cutoff, bool withOrphans) {
    stdext::Log& log = stdext::getLog();
    if (!datasource_) {
        log.warning("Database handle invalid");
        return false;
    }
    std::vector<Database::ResultRow> rows;
    const std::string statement = datasource_->produceDeleteStatement(table, "start_date <= " + sqlQuote(cutoff));
    if (datasource_->query(statement, rows).bad() || (withOrphans && !datasource_->deleteOrphans())) {
        log.warning("Query could not be executed");
        return false;
    }
    return true;
}

bool wlMaintenance::deleteAgedFiles(const std::string& cutoff, const fs::path& folder) {
    stdext::Log& log = stdext::getLog();
    log.debug(fmt::format("Deleting aged files from {}", folder.string()));
    if (folder.empty() || cutoff.empty()) {
        log.warning(fmt::format("Cannot delete aged files. (directory: {} cutoff date: {})", folder.string(), cutoff));
        return false;
    }
    fs::path resolved;
    const auto refuse = [&](const std::string& why) {
        log.warning(fmt::format("Refusing to delete aged files from {} (resolved: {}): {}", folder.string(),
                                resolved.string(), why));
        return false;
    };
    if (!resolveFolder(folder, resolved) || isProtectedFolder(resolved)) {
        return refuse("it is the root folder, the workspace, or holds the configuration, data or log folder");
    }
    // Deleting through a link would delete outside the folders the
    // configuration names.
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(platform::ConfiguredFolder::plainPath(folder), error)))
        return refuse("it is a symbolic link");

    platform::Folder listing;
    // A folder the maintenance was not made with is taken as it leads now.
    const auto start = atStart_.find(folder);
    const platform::ConfiguredFolder::Opening opening =
        start != atStart_.end() ? start->second.open(listing) : platform::ConfiguredFolder(folder).open(listing);
    if (opening.refused()) return refuse(opening.why());
    std::vector<platform::FolderEntry> entries;
    if (!opening.opened() || !listing.list(entries)) {
        log.debug("No files found. We skip this part of the maintenance.");
        return true;
    }
    for (const platform::FolderEntry& entry : entries) {
        // Only names with a full stop: status folders such as "done" and
        // "error" stay.
        if (entry.name.find('.') == std::string::npos) continue;
        const platform::LocalTime created = fileTimeToLocalSystemTime(entry.creationTime);
        const std::string date =
            formatDate(static_cast<std::uint16_t>(created.year), static_cast<std::uint16_t>(created.month),
                       static_cast<std::uint16_t>(created.day));
        if (cutoff < date) continue;
        log.debugWithDump(fmt::format("This aged file gets deleted: {}", entry.name),
                          fmt::format(" CreationDate: {}", date));
        if (!listing.deleteFile(entry.name)) {
            log.warning(fmt::format("Cannot delete aged file: {}", getLastErrorText()));
        }
    }
    return true;
}
