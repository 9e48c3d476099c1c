#pragma once

#include "database/wlDatasourceSqlite.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace database_test {

// A database file in a fresh temporary folder, with the log in memory.
class DatasourceFixture : public ::testing::Test {
protected:
    std::unique_ptr<Database::wlDatasourceSqlite> makeSource(const std::string& client = "test",
                                                             Database::SqliteBusyPolicy busy = {}) {
        return std::make_unique<Database::wlDatasourceSqlite>(client, path_, busy);
    }

    // A file with the whole schema, made by the schema update.
    void createSchemaFile() {
        auto source = makeSource("setup");
        ASSERT_TRUE(source->updateDatabaseSchema().good());
        log_->clear();
    }

    // An open read-write data source on a file with the whole schema.
    std::unique_ptr<Database::wlDatasourceSqlite> openSchemaSource(const std::string& client = "test") {
        createSchemaFile();
        auto source = makeSource(client);
        EXPECT_TRUE(source->open(false).good());
        log_->clear();
        return source;
    }

    testing_support::TempDir dir_;
    testing_support::ScopedMemoryLog log_;
    const std::filesystem::path path_ = dir_ / "worklist.db";
};

// A short busy policy, for tests that meet a lock on purpose.
inline Database::SqliteBusyPolicy impatient() {
    Database::SqliteBusyPolicy busy;
    busy.busyTimeout = std::chrono::milliseconds(10);
    busy.retryWait = std::chrono::milliseconds(1);
    return busy;
}

// A busy policy under which a stop must end a wait for another connection's
// lock at once, named for a test row.
struct LockStopRow {
    const char* name;
    Database::SqliteBusyPolicy busy;
};

// The program's policy, and one under which each of the two places that end
// the wait on a stop (SQLite's busy handler, the tries around a busy call)
// would alone outlast a bound of 10 s: a wait inside one try lasts 60 s, and
// the tries alone 18 s.
inline const LockStopRow lockStopRows[] = {
    {"ProgramPolicy", {}},
    {"EachLayerAloneOutlastsTheBound", {std::chrono::seconds(60), 10, std::chrono::seconds(2)}},
};

inline void PrintTo(const LockStopRow& row, std::ostream* out) {
    *out << row.name;
}

inline std::string lockStopRowName(const ::testing::TestParamInfo<LockStopRow>& row) {
    return row.param.name;
}

}  // namespace database_test
