/*
 * For one MPPS instance, reads the stored performed step, its child rows, its linked scheduled
 * steps and their requested procedure, service request and patient, and its protocol codes, and
 * builds them into one JSON object. That object is written as a new file in the configured folder,
 * and the configured shell command is then run on that file. notify opens a read-only data source
 * of its own and closes it before any file work. A failed open or query reads as no rows, so the
 * file still appears, with empty objects or arrays.
 */
#include "dicom/PlainTextMppsNotification.h"

#include "database/wlDatasource.h"
#include "platform/ShellCommand.h"
#include "stdext/Logging/Log.h"
#include "stdext/SqlQuote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

namespace {

// Of every notification file, and so of the temporary names it is written under.
constexpr const char* FileExtension = ".json";

using Database::ResultRow;
using Database::wlDatasource;

std::vector<ResultRow> rowsOf(wlDatasource& datasource, const std::string& sql) {
    // A failed query reads as no rows: the file then shows what could be read.
    std::vector<ResultRow> rows;
    if (datasource.query(sql, rows).bad()) rows.clear();
    return rows;
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Each column becomes a string keyed by its column name; if a name is already present, this row's
// value replaces the earlier one.
void addColumns(QJsonObject& object, const ResultRow& row) {
    for (const Database::ResultColumn& column : row) object.insert(text(column.column), text(column.value));
}

// All rows of the statement merged into one object (a later row's value
// replaces an earlier one under the same key).
QJsonObject mergedRows(wlDatasource& datasource, const std::string& sql) {
    QJsonObject object;
    // For example, two radiation_dose rows give one object: columns found in both rows, such as
    // p_id, keep the second row's value.
    for (const ResultRow& row : rowsOf(datasource, sql)) addColumns(object, row);
    return object;
}

// The first row's columns.
QJsonObject firstRow(wlDatasource& datasource, const std::string& sql) {
    QJsonObject object;
    const std::vector<ResultRow> rows = rowsOf(datasource, sql);
    if (!rows.empty()) addColumns(object, rows.front());
    return object;
}

QJsonArray rowArray(wlDatasource& datasource, const std::string& sql) {
    QJsonArray array;
    for (const ResultRow& row : rowsOf(datasource, sql)) {
        QJsonObject object;
        addColumns(object, row);
        array.append(object);
    }
    return array;
}

// The value of a key as text; a missing key is added with the value null, so
// the file shows which link was missing.
std::string linkValue(QJsonObject& object, const char* key) {
    // QJsonValue::toString gives an empty string for null, so the next lookup runs with an empty
    // key instead of being skipped.
    if (!object.contains(key)) object.insert(key, QJsonValue());
    return object.value(key).toString().toStdString();
}

// Every row of a table that refers to the instance with pps_fk.
std::string childRowsOf(const char* table, const std::string& quotedUid) {
    // Placeholder 0 is used three times, so childRowsOf("pp_reason", u) gives "SELECT * FROM
    // pp_reason WHERE pp_reason.pps_fk = u ORDER BY pp_reason.p_id". Ordering by p_id makes the
    // merged objects and arrays come out in a fixed order.
    return fmt::format("SELECT * FROM {0} WHERE {0}.pps_fk = {1} ORDER BY {0}.p_id", table, quotedUid);
}

std::string systemText(int error) {
    // Turns the errno-style start error into readable text for the log line.
    return std::error_code(error, std::generic_category()).message();
}

// Trailing line ends of a command's output; the log adds its own.
std::string withoutTrailingLineEnds(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// Closes the notification's data source on every way out.
class CloseGuard {
public:
    explicit CloseGuard(wlDatasource& datasource) : datasource_(datasource) {}
    // Also covers the early return for an instance still in progress, and any exception thrown
    // while the object is built.
    ~CloseGuard() { datasource_.close(); }
    CloseGuard(const CloseGuard&) = delete;
    CloseGuard& operator=(const CloseGuard&) = delete;

private:
    wlDatasource& datasource_;
};

}  // namespace

PlainTextMppsNotification::PlainTextMppsNotification(std::filesystem::path outputFolder, std::string command)
    : PlainTextMppsNotification(std::move(outputFolder), std::move(command), CommandSettings()) {}

PlainTextMppsNotification::PlainTextMppsNotification(std::filesystem::path outputFolder, std::string command,
                                                     CommandSettings settings)
    : outputFolder_(std::move(outputFolder)), command_(std::move(command)), settings_(std::move(settings)) {}

void PlainTextMppsNotification::notify(const std::string& sopInstanceUid, bool created) {
    // A data source of this notification alone: association threads notify
    // at the same time.
    const std::unique_ptr<wlDatasource> datasource = Database::createDatasource("PlainTextMPPS");
    // Only read: a failed open shows as empty values, as a failed query does.
    (void)datasource->open(true);
    const CloseGuard guard(*datasource);

    // For an N-SET, a status that still reads exactly "IN PROGRESS" gives no file. A created
    // instance always gets a file, whatever its status.
    if (!created && isStillInProgress(*datasource, sopInstanceUid)) return;
    stdext::getLog().info(
        fmt::format("Processing plain text notification for MPPS update of instance UID '{}'", sopInstanceUid));

    QJsonObject root;
    root.insert("performed_procedure_steps", buildStepObject(*datasource, sopInstanceUid));
    const QByteArray content = QJsonDocument(root).toJson();
    // Closed before writing and running the command, so no connection stays open while the command
    // may run for up to its timeout.
    datasource->close();

    // WithBraces gives the "{<uuid>}" form, so the file is named "{<uuid>}.json".
    const std::string name = QUuid::createUuid().toString(QUuid::WithBraces).toStdString();
    std::filesystem::path path;
    // The length is passed explicitly from the signed QByteArray size, so every byte of the JSON
    // is kept, not just the bytes up to a terminator.
    if (writeFile(std::string(content.constData(), static_cast<std::size_t>(content.size())), name, path)) {
        runCommand(path);
    }
}

bool PlainTextMppsNotification::isStillInProgress(wlDatasource& datasource, const std::string& uid) {
    return datasource.querySingleValue("SELECT status FROM performed_procedure_steps WHERE sop_instance_uid = " +
                                       sqlQuote(uid) + ";") == "IN PROGRESS";
}

QJsonObject PlainTextMppsNotification::buildStepObject(wlDatasource& datasource, const std::string& uid) {
    // Quoted once for the child-table queries. The two array builders receive the raw uid and
    // quote it themselves.
    const std::string u = sqlQuote(uid);
    QJsonObject step = mergedRows(
        datasource, "SELECT * FROM performed_procedure_steps WHERE performed_procedure_steps.sop_instance_uid = " + u);
    // These inserts replace any column of the step row that has the same name.
    step.insert("scheduled_procedure_steps", buildScheduledStepArray(datasource, uid));
    step.insert("radiation_dose", mergedRows(datasource, childRowsOf("radiation_dose", u)));
    step.insert("exposure_dose", mergedRows(datasource, childRowsOf("exposure_dose", u)));
    step.insert("pp_discontinuation_reason", mergedRows(datasource, childRowsOf("pp_discontinuation_reason", u)));
    step.insert("pp_reason", rowArray(datasource, childRowsOf("pp_reason", u)));
    step.insert("film_consumption", rowArray(datasource, childRowsOf("film_consumption", u)));
    step.insert("billing_supplies", rowArray(datasource, childRowsOf("billing_supplies", u)));
    step.insert("billing_procedure_step", rowArray(datasource, childRowsOf("billing_procedure_step", u)));
    step.insert("protocol_codes", buildProtocolCodeArray(datasource, uid));
    return step;
}

QJsonArray PlainTextMppsNotification::buildScheduledStepArray(wlDatasource& datasource, const std::string& uid) {
    QJsonArray steps;
    const std::vector<ResultRow> rows =
        rowsOf(datasource,
               "SELECT * FROM scheduled_procedure_steps WHERE scheduled_procedure_steps.p_id IN "
               "(SELECT scheduled_procedure_step_fk FROM pps_has_sps WHERE pps_has_sps.performed_procedure_step_fk = " +
                   sqlQuote(uid) + ") ORDER BY scheduled_procedure_steps.p_id");
    for (const ResultRow& row : rows) {
        QJsonObject step;
        addColumns(step, row);
        // The chain runs step → requested_procedure_fk → procedure → imaging_service_request_fk →
        // request → patient_fk → patient. A missing link adds its key as null to the object that
        // lacks it.
        QJsonObject procedure = firstRow(datasource, "SELECT * FROM requested_procedures WHERE p_id = " +
                                                         sqlQuote(linkValue(step, "requested_procedure_fk")));
        QJsonObject request = firstRow(datasource, "SELECT * FROM imaging_service_requests WHERE p_id = " +
                                                       sqlQuote(linkValue(procedure, "imaging_service_request_fk")));
        const QJsonObject patient =
            firstRow(datasource, "SELECT * FROM patients WHERE p_id = " + sqlQuote(linkValue(request, "patient_fk")));
        // QJsonObject::insert stores a copy, so each inner object is nested before its holder is
        // inserted: patient into request, request into procedure, procedure into step.
        request.insert("patients", patient);
        procedure.insert("imaging_service_requests", request);
        step.insert("requested_procedures", procedure);
        steps.append(step);
    }
    return steps;
}

QJsonArray PlainTextMppsNotification::buildProtocolCodeArray(wlDatasource& datasource, const std::string& uid) {
    return rowArray(datasource,
                    "SELECT * FROM protocol_codes WHERE protocol_codes.p_id IN (SELECT protocol_code_fk FROM "
                    "pps_has_protocol_codes WHERE pps_has_protocol_codes.performed_procedure_step_fk = " +
                        sqlQuote(uid) + ") ORDER BY protocol_codes.p_id");
}

platform::ConfiguredFolder::Cleaned PlainTextMppsNotification::removeLeftTemporaries(
    const std::filesystem::path& outputFolder) {
    // Uses the same extension as writeFile, so only temporaries of notification files match.
    return platform::ConfiguredFolder(outputFolder).removeLeftTemporaries({}, FileExtension);
}

bool PlainTextMppsNotification::writeFile(const std::string& content, const std::string& name,
                                          std::filesystem::path& path) const {
    const platform::ConfiguredFolder::Written written =
        outputFolder_.writeNewFile({}, name, FileExtension, content, platform::Folder::Sync::Durable);
    // Set even on failure, because the error line below names the file.
    path = written.file;
    if (written.written()) return true;
    // A refused folder is named with why: a link put on its way since the
    // start.
    stdext::getLog().error(
        fmt::format("Failed to create MPPS notification file '{}': {}", written.file.string(), written.failure()));
    return false;
}

void PlainTextMppsNotification::runCommand(const std::filesystem::path& path) const {
    // command_ is shell text. "$1" is double-quoted so the path stays one word even if it contains
    // spaces.
    const std::string script = command_ + " \"$1\"";
    const std::string& program = settings_.shell;
    // Used only for log lines; the real call below passes the script and the path as separate
    // arguments.
    const std::string arguments = fmt::format("-c '{}' sh {}", script, path.string());
    stdext::Log& log = stdext::getLog();
    log.debug(fmt::format("Running '{} {}'", program, arguments));

    const platform::ShellResult result =
        platform::runShellCommand(program, script, {path.string()}, settings_.timeoutMs, settings_.killGraceMs);
    // The command's output is its own: its lines are kept as it wrote them.
    const std::string output = withoutTrailingLineEnds(result.errorOutput);
    switch (result.outcome) {
        case platform::ShellResult::Outcome::Exited:
            // Exit code 0 logs nothing.
            if (result.exitCode != 0) {
                log.errorWithOutput(
                    fmt::format("'{} {}' failed with exit code {}. Output:", program, arguments, result.exitCode),
                    output);
            }
            break;
        case platform::ShellResult::Outcome::TimedOut:
            log.errorWithOutput(fmt::format("'{} {}' timed out. Your MPPSCommand took longer than {} ms! Output:",
                                            program, arguments, settings_.timeoutMs),
                                output);
            break;
        case platform::ShellResult::Outcome::Signalled:
            log.errorWithOutput(
                fmt::format("'{} {}' crashed with signal {}. Output:", program, arguments, result.signal), output);
            break;
        case platform::ShellResult::Outcome::StartFailed:
            // A process that never started has no output to log, only the system error text.
            log.error(
                fmt::format("'{} {}' could not be started: {}", program, arguments, systemText(result.startError)));
            break;
    }
}
