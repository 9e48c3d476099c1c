#include "server/wlProviderFactory.h"

#include "ServerTestSupport.h"

#include "config/Settings.h"
#include "config/WellKnownPaths.h"
#include "database/RawDatabase.h"
#include "dicom/DimseStatus.h"
#include "dicom/wlProviderDicomFind.h"
#include "dicom/wlProviderDicomMPPS.h"
#include "dicom/wlProviderDicomMPPSRetrieve.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace server_test;
namespace fs = std::filesystem;

class ProviderFactory : public ServerTest {};

// Data sources for the schema update only: every request finds none.
std::unique_ptr<Database::wlDatasource> schemaSourceOnly(const std::string& name) {
    if (name == "UpdateDatabaseSchema") return Database::createDatasource(name);
    return nullptr;
}

TEST_F(ProviderFactory, MakesNothingBeforeTheSchemaUpdateAndSaysNothing) {
    int made = 0;
    TestFactory factory([&](const std::string& name) {
        ++made;
        return Database::createDatasource(name);
    });
    EXPECT_FALSE(factory.isReady());
    EXPECT_EQ(factory.createTestProvider(7), nullptr);
    EXPECT_EQ(factory.createTestProcessor("MSG1"), nullptr);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ProviderFactory, SchemaUpdateCreatesTheDatabaseAndEachRequestGetsItsOwnClosedSource) {
    TestFactory factory;
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    EXPECT_TRUE(factory.isReady());
    EXPECT_TRUE(log_->contains("<UpdateDatabaseSchema>"));
    EXPECT_EQ(database_test::RawDatabase(getDatabaseFile()).userVersion(), 1);

    const auto provider = factory.createTestProvider(7);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->association, 7u);
    ASSERT_NE(provider->datasource, nullptr);
    EXPECT_EQ(provider->datasource->clientName(), "7");
    EXPECT_FALSE(provider->datasource->isOpen());

    // The HL7 processor's connection is named after the control ID, so its log
    // lines show it.
    const auto processor = factory.createTestProcessor("MSG-0001");
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->datasource->clientName(), "MSG-0001");
    EXPECT_TRUE(log_->hasLine("DEBUG", "Create SQLITE data source for ID #MSG-0001"));

    // Two requests, two connections on the one database.
    EXPECT_NE(provider->datasource.get(), processor->datasource.get());
    ASSERT_TRUE(provider->datasource->open(false).good());
    ASSERT_TRUE(processor->datasource->open(true).good());
    std::vector<Database::ResultRow> rows;
    EXPECT_TRUE(provider->datasource->query("INSERT INTO patients (patient_id) VALUES ('P1');", rows).good());
    EXPECT_EQ(processor->datasource->querySingleValue("SELECT patient_id FROM patients"), "P1");
}

// When no data source can be made for a request, the create operation logs
// its text with the request's number or control ID and makes nothing. A
// control ID is only ever an argument of the text, never part of its format.
TEST_F(ProviderFactory, ARequestWithoutDataSourceLogsItsText) {
    TestFactory factory(schemaSourceOnly);
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    log_->clear();

    EXPECT_EQ(factory.createTestProvider(42), nullptr);
    EXPECT_EQ(factory.createTestProcessor("{}{0}"), nullptr);
    struct Expected {
        std::string level;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {"ERROR", "No data source available for test association #42"},
        {"ERROR", "No data source available for test message #{}{0}"},
    };
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].text, expected[i].text);
    }
}

TEST_F(ProviderFactory, AFailedSchemaUpdateKeepsTheFactoryClosedUntilOneSucceeds) {
    // A folder where the database file belongs cannot be opened as one.
    fs::create_directory(getDatabaseFile());
    TestFactory factory;
    const OFCondition failed = factory.updateDatabaseSchema();
    EXPECT_TRUE(failed.bad());
    EXPECT_TRUE(log_->hasLine("ERROR", std::string("Data source initialization failed: ") + failed.text()));
    EXPECT_FALSE(factory.isReady());
    log_->clear();
    EXPECT_EQ(factory.createTestProvider(1), nullptr);
    EXPECT_TRUE(log_->lines().empty());

    fs::remove(getDatabaseFile());
    EXPECT_TRUE(factory.updateDatabaseSchema().good());
    EXPECT_TRUE(factory.isReady());
    EXPECT_NE(factory.createTestProvider(1), nullptr);
}

TEST_F(ProviderFactory, NoDataSourceForTheSchemaUpdate) {
    TestFactory factory([](const std::string&) { return nullptr; });
    const OFCondition result = factory.updateDatabaseSchema();
    EXPECT_TRUE(result.bad());
    EXPECT_STREQ(result.text(), "no data source available");
    EXPECT_TRUE(log_->hasLine("ERROR", "Data source initialization failed: no data source available"));
    EXPECT_FALSE(factory.isReady());
    EXPECT_FALSE(fs::exists(getDatabaseFile()));
}

// ---------------------------------------------------------------------------
// The DICOM providers: C-FIND, MPPS and MPPS N-GET

// One kind of DICOM provider: how the factory makes it for an association,
// the client name its data source gets, and the text logged when no data
// source can be made for it.
struct DicomProviderKind {
    const char* name;
    bool (*create)(TestFactory& factory, unsigned int association);
    unsigned int association;
    const char* dataSourceId;
    unsigned int refusedAssociation;
    const char* missingSourceText;
};

const DicomProviderKind dicomProviderKinds[] = {
    {"Find", [](TestFactory& f, unsigned int a) { return f.createFindProvider(a) != nullptr; }, 7, "7", 42,
     "No data source available for C-FIND association #42"},
    {"Mpps", [](TestFactory& f, unsigned int a) { return f.createMppsProvider(a) != nullptr; }, 7, "MPPS", 42,
     "No data source available for MPPS request association #42"},
    {"MppsRetrieve", [](TestFactory& f, unsigned int a) { return f.createMppsRetrieveProvider(a) != nullptr; }, 8, "8",
     43, "No data source available for MPPS Retrieve request association #43"},
};

class DicomProviderFactory : public ServerTest, public testing::WithParamInterface<DicomProviderKind> {};

TEST_P(DicomProviderFactory, TheProviderComesOnceTheDatabaseIsReady) {
    const DicomProviderKind& kind = GetParam();
    TestFactory factory;
    EXPECT_FALSE(kind.create(factory, kind.association));
    EXPECT_TRUE(log_->lines().empty());

    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    ASSERT_NE(Config::Settings::instance(), nullptr);  // loaded with defaults, which set the log level
    log_->setLevel(stdext::LogLevel::Debug);
    log_->clear();
    EXPECT_TRUE(kind.create(factory, kind.association));
    EXPECT_TRUE(log_->hasLine("DEBUG", std::string("Create SQLITE data source for ID #") + kind.dataSourceId));
}

TEST_P(DicomProviderFactory, AProviderWithoutDataSourceLogsItsText) {
    const DicomProviderKind& kind = GetParam();
    TestFactory factory(schemaSourceOnly);
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    log_->clear();
    EXPECT_FALSE(kind.create(factory, kind.refusedAssociation));
    EXPECT_TRUE(log_->hasLine("ERROR", kind.missingSourceText));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DicomProviderFactory, testing::ValuesIn(dicomProviderKinds),
                         [](const testing::TestParamInfo<DicomProviderKind>& info) { return info.param.name; });

// The provider checks matching keys as the DICOM settings say.
TEST_F(ProviderFactory, TheFindProviderTakesTheConfiguredChecks) {
    DcmDataset request;
    request.putAndInsertString(DCM_PatientBirthDate, "1970-01-01");
    for (const bool checked : {true, false}) {
        std::ofstream(getConfigurationFile()) << "<?xml version=\"1.0\"?><Corvane version=\"3\"><DICOM "
                                              << "checkValueRepresentation=\"" << (checked ? 1 : 0) << "\"/></Corvane>";
        ::chmod(getConfigurationFile().c_str(), 0640);
        ASSERT_TRUE(Config::Settings::instance(true)->isLoaded());
        TestFactory factory;
        ASSERT_TRUE(factory.updateDatabaseSchema().good());
        auto provider = factory.createFindProvider(3);
        ASSERT_NE(provider, nullptr);
        wlDimseStatus status(DimseStatus::Pending);
        provider->startFind(&request, status);
        EXPECT_EQ(status.status == DimseStatus::IdentifierDoesNotMatchSOPClass, checked) << status.status;
    }
}

// The MPPS providers alive share one writer and its data source; once the
// last is gone, the next provider gets a new one.
TEST_F(ProviderFactory, TheMppsProvidersAliveShareOneDataSource) {
    TestFactory factory;
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    ASSERT_NE(Config::Settings::instance(), nullptr);
    log_->setLevel(stdext::LogLevel::Debug);
    log_->clear();
    auto first = factory.createMppsProvider(1);
    auto second = factory.createMppsProvider(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(log_->countContaining("Create SQLITE data source for ID #", "DEBUG"), 1u);
    first.reset();
    EXPECT_NE(factory.createMppsProvider(3), nullptr);
    EXPECT_EQ(log_->countContaining("Create SQLITE data source for ID #", "DEBUG"), 1u);
    second.reset();
    EXPECT_NE(factory.createMppsProvider(4), nullptr);
    EXPECT_EQ(log_->countContaining("Create SQLITE data source for ID #MPPS", "DEBUG"), 2u);
}

}  // namespace
