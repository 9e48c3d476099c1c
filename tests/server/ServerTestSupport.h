#pragma once

#include "config/WellKnownPaths.h"
#include "database/wlDatasource.h"
#include "server/wlProviderFactory.h"
#include "support/MemoryLog.h"
#include "support/ScopedProgramData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace server_test {

// Products of the test factory, shaped like the real ones: leading arguments,
// then the data source they own.
struct TestProvider {
    TestProvider(unsigned int association, std::unique_ptr<Database::wlDatasource> source)
        : association(association), datasource(std::move(source)) {}
    unsigned int association;
    std::unique_ptr<Database::wlDatasource> datasource;
};

struct TestProcessor {
    explicit TestProcessor(std::unique_ptr<Database::wlDatasource> source) : datasource(std::move(source)) {}
    std::unique_ptr<Database::wlDatasource> datasource;
};

// A factory with two create operations written as the real ones are: one
// named by a number, one by a text.
class TestFactory : public wlProviderFactory {
public:
    explicit TestFactory(wlDatasourceMaker makeDatasource = createWorklistDatasource)
        : wlProviderFactory(std::move(makeDatasource)) {}

    std::unique_ptr<TestProvider> createTestProvider(unsigned int association) {
        return makeProduct<TestProvider>(std::to_string(association),
                                         "No data source available for test association #{}", association);
    }
    std::unique_ptr<TestProcessor> createTestProcessor(const std::string& controlId) {
        return makeProduct<TestProcessor>(controlId, "No data source available for test message #{}");
    }
};

// A workspace in a temporary ProgramData with its config and data folders,
// and the log in memory.
class ServerTest : public testing::Test {
protected:
    ServerTest() {
        createDirectories(getConfigDirectory());
        createDirectories(getDataDirectory());
    }

    // worklist.db with the whole schema.
    void createSchema() {
        ASSERT_TRUE(Database::createDatasource("setup")->updateDatabaseSchema().good());
        log_->clear();
    }

    testing_support::ScopedProgramData programData_;
    testing_support::ScopedMemoryLog log_;
};

}  // namespace server_test
