#include "DatasourceFixture.h"
#include "RawDatabase.h"
#include "database/wlDatasource.h"
#include "support/FaultySqliteVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using database_test::expectedIndexes;
using database_test::expectedSchema;
using database_test::RawDatabase;

const std::string visitsColumnOfVersion1 = "institution_name TEXT , ";

// The CREATE statements of the tables of a file, in creation order; SQLite's
// own tables (sqlite_sequence, sqlite_stat1) left out.
std::vector<std::string> storedSchema(RawDatabase& db) {
    std::vector<std::string> result;
    for (const auto& row : db.rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                   "ESCAPE '\\' ORDER BY rowid")) {
        result.push_back(row.front());
    }
    return result;
}

// The CREATE statements of the indexes of a file, in creation order.
std::vector<std::string> storedIndexes(RawDatabase& db) {
    std::vector<std::string> result;
    for (const auto& row :
         db.rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid")) {
        result.push_back(row.front());
    }
    return result;
}

// A file made by a program of schema version 0: visits without institution_name.
std::vector<std::string> schemaOfVersion0() {
    auto schema = expectedSchema();
    const auto at = schema[1].find(visitsColumnOfVersion1);
    if (at == std::string::npos) throw std::logic_error("visits has no institution_name");
    schema[1].erase(at, visitsColumnOfVersion1.size());
    return schema;
}

void createTables(RawDatabase& db, const std::vector<std::string>& statements, int version) {
    db.exec("BEGIN;");
    for (const auto& statement : statements) db.exec(statement);
    db.exec("PRAGMA user_version=" + std::to_string(version) + "; COMMIT;");
}

int executedStatements(const testing_support::MemoryLog& log) {
    int count = 0;
    for (const auto& line : log.lines()) count += line.text.find(": Execute query: ") != std::string::npos;
    return count;
}

// How often a statement of the update began to wait for another connection's
// lock (once per try).
std::size_t lockWaits(const testing_support::MemoryLog& log) {
    return log.countContaining("The database is locked by another connection; waiting up to", "DEBUG");
}

// Everything of a file the schema update could change: its tables, indexes,
// planner statistics and version.
std::vector<std::string> fileState(RawDatabase& db) {
    std::vector<std::string> state = storedSchema(db);
    const auto indexes = storedIndexes(db);
    state.insert(state.end(), indexes.begin(), indexes.end());
    if (db.value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") == "1") {
        for (const auto& row : db.rows("SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl")) {
            state.push_back(row[0] + " " + row[1] + " " + row[2]);
        }
    }
    state.push_back("user_version " + std::to_string(db.userVersion()));
    return state;
}

// A file as this program's update leaves it: every table, index and planner
// statistic, version 1.
void makeCurrentFile(const std::filesystem::path& path) {
    auto source = std::make_unique<Database::wlDatasourceSqlite>("setup", path);
    ASSERT_TRUE(source->updateDatabaseSchema().good());
}

// Within one statement's wait for a lock (which the tests keep short), tried
// as often as the program tries: a start that tried each statement so often
// would show each try as a wait of its own.
Database::SqliteBusyPolicy shortWaitsManyTries() {
    Database::SqliteBusyPolicy busy;
    busy.busyTimeout = std::chrono::milliseconds(50);
    busy.retryWait = std::chrono::milliseconds(1);
    return busy;
}

class SchemaUpdate : public database_test::DatasourceFixture {
protected:
    OFCondition update(Database::SqliteBusyPolicy busy = {}) {
        auto source = makeSource("UpdateDatabaseSchema", busy);
        const OFCondition result = source->updateDatabaseSchema();
        EXPECT_FALSE(source->isOpen());
        return result;
    }
};

TEST_F(SchemaUpdate, CreatesAMissingFileWithEveryTable) {
    const mode_t previous = ::umask(022);
    const OFCondition result = update();
    ::umask(previous);
    ASSERT_TRUE(result.good()) << result.text();

    RawDatabase db(path_);
    EXPECT_EQ(storedSchema(db), expectedSchema());
    EXPECT_EQ(storedIndexes(db), expectedIndexes());
    EXPECT_EQ(db.userVersion(), 1);
    EXPECT_TRUE(log_->hasLine("DEBUG", std::string("Use SQLite ") + sqlite3_libversion()));
    EXPECT_TRUE(log_->hasLine("DEBUG", "Database file does not exist. Creating a new database."));

    // Patient data: never readable by others, whatever the umask.
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(SchemaUpdate, LeavesACurrentFileAsItIs) {
    ASSERT_TRUE(update().good());
    log_->clear();

    ASSERT_TRUE(update().good());
    EXPECT_TRUE(log_->contains("Prepare query: PRAGMA user_version;"));
    EXPECT_FALSE(log_->contains("Creating a new database"));
    EXPECT_FALSE(log_->contains("Performing migration"));
    // It looks and writes nothing: no statement but the foreign-key pragma of
    // the open runs.
    EXPECT_EQ(executedStatements(*log_), 1);
    RawDatabase db(path_);
    EXPECT_EQ(storedSchema(db), expectedSchema());
    EXPECT_EQ(storedIndexes(db), expectedIndexes());
    EXPECT_EQ(db.userVersion(), 1);
}

// A file of an earlier program of the same version gains the indexes; its
// tables and version stay, so that program still reads it as before.
TEST_F(SchemaUpdate, AVersion1FileWithoutIndexesGainsThem) {
    {
        RawDatabase db(path_);
        createTables(db, expectedSchema(), 1);
        db.exec("INSERT INTO patients (patient_id) VALUES ('P1');");
    }
    const OFCondition result = update();
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_FALSE(log_->contains("Creating a new database"));
    EXPECT_FALSE(log_->contains("Performing migration"));

    RawDatabase db(path_);
    EXPECT_EQ(storedSchema(db), expectedSchema());
    EXPECT_EQ(storedIndexes(db), expectedIndexes());
    EXPECT_EQ(db.userVersion(), 1);
    EXPECT_EQ(db.value("SELECT patient_id FROM patients"), "P1");
}

// The file works without indexes, only slower: a start that cannot add them
// (here: a full disk) goes on, and says why. A warning names what is missing.
TEST_F(SchemaUpdate, WhatCannotBeAddedIsAWarningNamingItsCause) {
    testing_support::FaultySqliteVfs& vfs = testing_support::FaultySqliteVfs::install();
    const struct {
        const char* name;
        bool fromCurrentFile;  // made by the update, then changed; else made from nothing
        std::function<void(RawDatabase&)> make;
        std::string warning;
    } cases[] = {
        {"no indexes", false, [](RawDatabase& db) { createTables(db, expectedSchema(), 1); },
         "<UpdateDatabaseSchema>: The database indexes could not be created (database or disk is full); look-ups "
         "read whole tables"},
        {"no planner statistics", true, [](RawDatabase& db) { db.exec("DROP TABLE sqlite_stat1;"); },
         "<UpdateDatabaseSchema>: The planner statistics could not be written (database or disk is full)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        if (c.fromCurrentFile) makeCurrentFile(path_);
        RawDatabase db(path_);
        c.make(db);
        const auto before = fileState(db);
        log_->clear();

        vfs.failOnce(testing_support::FaultySqliteVfs::Fault::Write, SQLITE_FULL);
        const OFCondition result = update();
        vfs.clear();
        ASSERT_TRUE(result.good()) << result.text();
        EXPECT_TRUE(log_->hasLine("WARN", c.warning));
        EXPECT_EQ(log_->countContaining("", "WARN"), 1U);
        EXPECT_EQ(fileState(db), before);
    }
}

// Another program writes a file that lacks nothing: the update only reads
// it, which a write lock allows, and does not wait for the lock.
TEST_F(SchemaUpdate, ACurrentFileUnderAnotherProgramsWriteLockIsOnlyRead) {
    makeCurrentFile(path_);
    RawDatabase writer(path_);
    writer.exec("BEGIN IMMEDIATE; INSERT INTO patients (patient_id) VALUES ('P1');");
    log_->clear();

    const OFCondition result = update();  // the program's waits
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_EQ(lockWaits(*log_), 0U);
    EXPECT_EQ(executedStatements(*log_), 1);  // the foreign-key pragma of the open
    EXPECT_FALSE(log_->contains("could not be created"));

    writer.exec("COMMIT;");
    EXPECT_EQ(writer.value("SELECT patient_id FROM patients"), "P1");
}

// A file the update must write (create, migrate, complete) while another
// program holds the write lock: the update waits as one statement waits, not
// through every try, fails naming the lock and leaves the file as it was.
TEST_F(SchemaUpdate, AFileThatNeedsAWriteUnderAnotherProgramsWriteLockFailsNamingTheLock) {
    const struct {
        const char* name;
        bool fromCurrentFile;  // made by the update, then changed; else made from nothing
        std::function<void(RawDatabase&)> make;
    } cases[] = {
        {"no tables", false, [](RawDatabase&) {}},
        {"version 0", false, [](RawDatabase& db) { createTables(db, schemaOfVersion0(), 0); }},
        {"no indexes", false, [](RawDatabase& db) { createTables(db, expectedSchema(), 1); }},
        {"one index missing", true, [](RawDatabase& db) { db.exec("DROP INDEX idx_patients_name_dicom;"); }},
        {"no planner statistics", true, [](RawDatabase& db) { db.exec("DELETE FROM sqlite_stat1;"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        if (c.fromCurrentFile) makeCurrentFile(path_);
        RawDatabase holder(path_);
        c.make(holder);
        const auto before = fileState(holder);
        holder.exec("BEGIN IMMEDIATE;");
        log_->clear();

        const OFCondition result = update(shortWaitsManyTries());
        EXPECT_STREQ(result.text(), ("The database " + path_.string() + " is locked by another program").c_str());
        EXPECT_EQ(lockWaits(*log_), 1U);
        EXPECT_FALSE(log_->contains("could not be created"));

        holder.exec("ROLLBACK;");
        EXPECT_EQ(fileState(holder), before);
    }
}

// Each look-up by natural key and each join on a foreign key finds its rows
// through an index instead of reading the table.
TEST_F(SchemaUpdate, LookUpsUseTheIndexes) {
    ASSERT_TRUE(update().good());
    RawDatabase db(path_);
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT p_id FROM patients WHERE patient_id = 'P1'", "idx_patients_patient_id"},
        {"SELECT p_id FROM imaging_service_requests WHERE accession_number = 'A1'",
         "idx_imaging_service_requests_accession_number"},
        {"SELECT p_id FROM visits WHERE admission_id = 'V1'", "idx_visits_admission_id"},
        {"SELECT p_id FROM requested_procedures WHERE procedure_id = 'R1'", "idx_requested_procedures_procedure_id"},
        {"SELECT p_id FROM scheduled_procedure_steps WHERE procedure_step_id = 'S1'",
         "idx_scheduled_procedure_steps_procedure_step_id"},
        {"SELECT p_id FROM protocol_codes WHERE code_value = 'C1' AND coding_scheme_designator = 'L'",
         "idx_protocol_codes_code_value_coding_scheme_designator"},
        {"SELECT p_id FROM hl7_msh WHERE message_controle_id = 'M1'", "idx_hl7_msh_message_controle_id"},
        {"SELECT patients.patient_id FROM imaging_service_requests JOIN patients ON "
         "imaging_service_requests.patient_fk = patients.p_id WHERE imaging_service_requests.accession_number = 'A1' "
         "AND patients.patient_id <> 'P1' LIMIT 1",
         "idx_imaging_service_requests_accession_number"},
        {"DELETE FROM sps_has_protocol_codes WHERE scheduled_procedure_step_fk = '7'",
         "idx_sps_has_protocol_codes_scheduled_procedure_step_fk"},
        {"SELECT p_id FROM scheduled_procedure_steps WHERE requested_procedure_fk = 7",
         "idx_scheduled_procedure_steps_requested_procedure_fk"},
    };
    for (const auto& [query, index] : cases) {
        std::string plan;
        for (const auto& row : db.rows(std::string("EXPLAIN QUERY PLAN ") + query)) plan += row.back() + "\n";
        EXPECT_NE(plan.find(index), std::string::npos) << query << "\n" << plan;
    }
}

// Without figures of its own the planner takes every link between the
// worklist tables to find ten rows per key, and reads every step rather than
// start from a few patients; it is told the shape of a worklist instead. A
// file its owner has analysed keeps the figures ANALYZE wrote.
TEST_F(SchemaUpdate, ThePlannerIsToldTheShapeOfAWorklist) {
    ASSERT_TRUE(update().good());
    RawDatabase db(path_);
    const std::string statistics = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl";
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(
        db.rows(statistics),
        (Rows{{"imaging_service_requests", "idx_imaging_service_requests_patient_fk", "1000000 4"},
              {"requested_procedures", "idx_requested_procedures_imaging_service_request_fk", "1000000 2"},
              {"scheduled_procedure_steps", "idx_scheduled_procedure_steps_requested_procedure_fk", "1000000 2"}}));

    db.exec("DELETE FROM sqlite_stat1;");
    db.exec(
        "INSERT INTO sqlite_stat1 VALUES ('scheduled_procedure_steps', "
        "'idx_scheduled_procedure_steps_modality_start_date', '80 40 2');");
    ASSERT_TRUE(update().good());
    EXPECT_EQ(db.rows(statistics),
              (Rows{{"imaging_service_requests", "idx_imaging_service_requests_patient_fk", "1000000 4"},
                    {"requested_procedures", "idx_requested_procedures_imaging_service_request_fk", "1000000 2"},
                    {"scheduled_procedure_steps", "idx_scheduled_procedure_steps_modality_start_date", "80 40 2"}}));
}

TEST_F(SchemaUpdate, MigratesAVersion0File) {
    {
        RawDatabase db(path_);
        createTables(db, schemaOfVersion0(), 0);
        db.exec("INSERT INTO visits (admission_id) VALUES ('A1');");
    }
    const OFCondition result = update();
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_TRUE(log_->hasLine("DEBUG", "Outdated database file found. Performing migration."));

    RawDatabase db(path_);
    EXPECT_EQ(db.userVersion(), 1);
    const auto columns = db.rows("PRAGMA table_info(visits);");
    ASSERT_EQ(columns.size(), 6u);
    EXPECT_EQ(columns.back()[1], "institution_name");
    EXPECT_EQ(columns.back()[2], "TEXT");
    EXPECT_EQ(columns.back()[3], "0");  // no NOT NULL
    EXPECT_EQ(db.rows("SELECT admission_id, institution_name FROM visits;"),
              (std::vector<std::vector<std::string>>{{"A1", "<NULL>"}}));
    EXPECT_EQ(storedIndexes(db), expectedIndexes());
}

TEST_F(SchemaUpdate, AVersion0FileWithTheColumnOnlyGetsTheVersion) {
    {
        RawDatabase db(path_);
        createTables(db, expectedSchema(), 0);
    }
    const OFCondition result = update();
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_TRUE(log_->hasLine(
        "ERROR", "<UpdateDatabaseSchema>: Failed to execute query (duplicate column name: institution_name)"));

    RawDatabase db(path_);
    EXPECT_EQ(db.userVersion(), 1);
    EXPECT_EQ(storedSchema(db), expectedSchema());
}

// A version-0 file that the migration cannot bring to version 1 keeps its
// version, so the failure shows again at the next start.
TEST_F(SchemaUpdate, AFailedMigrationKeepsVersion0) {
    {
        RawDatabase db(path_);
        auto withoutVisits = schemaOfVersion0();
        withoutVisits.erase(withoutVisits.begin() + 1);
        createTables(db, withoutVisits, 0);
    }
    const OFCondition result = update();
    EXPECT_STREQ(result.text(), "Database migration failed (return code: 1)");
    EXPECT_TRUE(log_->contains("Failed to execute query (no such table: visits)", "ERROR"));
    RawDatabase db(path_);
    EXPECT_EQ(db.userVersion(), 0);
}

TEST_F(SchemaUpdate, LeavesANewerFileAlone) {
    {
        RawDatabase db(path_);
        createTables(db, schemaOfVersion0(), 2);
    }
    const OFCondition result = update();
    EXPECT_TRUE(result.bad());
    EXPECT_STREQ(result.text(), "Unknown database version found.");
    EXPECT_EQ(executedStatements(*log_), 1);

    RawDatabase db(path_);
    EXPECT_EQ(db.userVersion(), 2);
    EXPECT_EQ(storedSchema(db), schemaOfVersion0());
}

// A file without tables (zero bytes, or left by a creation that failed) is
// created in full, not migrated.
TEST_F(SchemaUpdate, CreatesEveryTableInAnEmptyFile) {
    std::ofstream(path_).close();
    const OFCondition result = update();
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_FALSE(log_->contains("Performing migration"));

    RawDatabase db(path_);
    EXPECT_EQ(storedSchema(db), expectedSchema());
    EXPECT_EQ(db.userVersion(), 1);
}

TEST_F(SchemaUpdate, AFailedCreationLeavesNoTable) {
    testing_support::FaultySqliteVfs& vfs = testing_support::FaultySqliteVfs::install();
    std::ofstream(path_).close();

    vfs.failOnce(testing_support::FaultySqliteVfs::Fault::Write, SQLITE_FULL);
    const OFCondition result = update();
    vfs.clear();
    EXPECT_STREQ(result.text(), "Database creation failed (return code: 13)");
    EXPECT_TRUE(log_->hasLine("ERROR", "<UpdateDatabaseSchema>: Failed to execute query (database or disk is full)"));

    RawDatabase db(path_);
    EXPECT_TRUE(storedSchema(db).empty());
    EXPECT_EQ(db.userVersion(), 0);
}

TEST_F(SchemaUpdate, AFileThatIsNoDatabaseIsLeftAlone) {
    const std::string content = "this is not a database file, but a little longer than its header would be.......";
    std::ofstream(path_) << content;

    const OFCondition result = update();
    EXPECT_STREQ(result.text(), "Unknown database version found.");
    EXPECT_TRUE(log_->hasLine("ERROR", "Failed to fetch version number (return code: 26)"));

    std::ifstream in(path_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// Another program holds the whole file (BEGIN EXCLUSIVE), so not even its
// version can be read: the reason is the lock and names the file, whatever
// version the file has, and the file is left as it is. (A file whose version
// is read keeps its own result: the tests above.)
TEST_F(SchemaUpdate, AFileAnotherProgramHoldsLockedFailsWithThatReason) {
    const struct {
        const char* name;
        std::function<void(RawDatabase&)> make;
        int version;
    } cases[] = {
        {"current", [](RawDatabase& db) { createTables(db, expectedSchema(), 1); }, 1},
        {"version 0", [](RawDatabase& db) { createTables(db, schemaOfVersion0(), 0); }, 0},
        {"newer", [](RawDatabase& db) { createTables(db, schemaOfVersion0(), 2); }, 2},
        {"empty", [](RawDatabase&) {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        log_->clear();
        RawDatabase holder(path_);
        c.make(holder);
        const auto tablesBefore = storedSchema(holder);
        holder.exec("BEGIN EXCLUSIVE;");

        const OFCondition result = update(database_test::impatient());
        EXPECT_STREQ(result.text(), ("The database " + path_.string() + " is locked by another program").c_str());
        // The one look at the version is enough to know.
        EXPECT_EQ(log_->countContaining("Failed to fetch version number (return code: 5)", "ERROR"), 1U);
        EXPECT_EQ(executedStatements(*log_), 1);  // the foreign-key pragma of the open

        holder.exec("ROLLBACK;");
        EXPECT_EQ(holder.userVersion(), c.version);
        EXPECT_EQ(storedSchema(holder), tablesBefore);
    }
}

TEST_F(SchemaUpdate, ReportsAFileThatCannotBeOpened) {
    const struct {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"a folder in place of the file", dir_.path()},
        {"a missing folder", dir_ / "missing" / "worklist.db"},
    };
    for (const auto& c : cases) {
        log_->clear();
        Database::wlDatasourceSqlite source("UpdateDatabaseSchema", c.path);
        const OFCondition result = source.updateDatabaseSchema();
        EXPECT_STREQ(result.text(), "database access failed") << c.name;
        EXPECT_TRUE(log_->contains("<UpdateDatabaseSchema>: Failed to access database (", "ERROR")) << c.name;
        EXPECT_FALSE(source.isOpen()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
