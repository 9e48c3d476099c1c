// The provider factory's plain-text processor, with the process-wide mapping
// configuration and settings: a test executable of its own, since those are
// made once per process.

#include "intake/files/wlPlainTextProcessor.h"
#include "server/ConfiguredJobSettings.h"
#include "server/wlProviderFactory.h"

#include "../IntakeTestSupport.h"

#include "config/Settings.h"
#include "database/RawDatabase.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace intake_test;

const char* const Mapping = R"(<MappingConfiguration>
  <Mapping ID="Line">
    <MappingType>RegexPCRE</MappingType>
    <FileExtensions><Extension>line</Extension></FileExtensions>
    <DataSets multipledatasets="false"/>
    <Data>
      <DCMTag group="0010" element="0020" format="$1">^(?:[^|\n]*\|){1}([^|\n]*)</DCMTag>
      <DCMTag group="0010" element="0010" format="$1">^(?:[^|\n]*\|){2}([^|\n]*)</DCMTag>
      <DCMTag group="0032" element="1060" format="$1">^(?:[^|\n]*\|){3}([^|\n]*)</DCMTag>
      <DCMTag group="0040" element="0100" sequence="true">
        <DCMTag group="0040" element="0001" default="AE1"/>
        <DCMTag group="0008" element="0060" default="CR"/>
        <DCMTag group="0040" element="0007" format="$1">^(?:[^|\n]*\|){3}([^|\n]*)</DCMTag>
      </DCMTag>
    </Data>
    <Actions><Trigger>^(\w+)</Trigger><ExpectedValues><Value action="new">NEW</Value></ExpectedValues></Actions>
  </Mapping>
</MappingConfiguration>)";

class PlainTextFactory : public server_test::ServerTest {
protected:
    PlainTextFactory() {
        writeFile(getMappingFile(), Mapping);
        // The counter starts at accNoID and each accession number takes the next value,
        // zero-padded to nine digits after the prefix: 41 gives "KRVN000000042" for the first
        // order mapped by the test below.
        writeFile(getConfigurationFile(), R"(<Corvane version="3">)"
                                          R"(<DICOM accNoSuffixType="IncrementedId" accNoPrefix="KRVN" accNoID="41"/>)"
                                          R"(<Mapping maxMappingTime="30"/><General logLevel="Info"/></Corvane>)");
        // The settings are requested only after both files are written, and the log is set to
        // Debug and emptied, so each test sees its own configuration and only its own log lines.
        Config::Settings::instance(true);
        log_->setLevel(stdext::LogLevel::Debug);
        log_->clear();
    }
};

// A default factory whose schema has not been updated yields no processor and logs nothing.
TEST_F(PlainTextFactory, MakesNothingBeforeTheSchemaUpdate) {
    server_test::TestFactory factory;
    EXPECT_EQ(factory.createPlainTextProcessor(9050307), nullptr);
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(PlainTextFactory, WithoutDataSourceLogsItsText) {
    // Only the schema update gets a data source; every other name gets nullptr. The schema update
    // succeeds, but the processor's own data source cannot be made, and the error names the
    // message number.
    server_test::TestFactory factory([](const std::string& name) -> std::unique_ptr<Database::wlDatasource> {
        if (name == "UpdateDatabaseSchema") return Database::createDatasource(name);
        return nullptr;
    });
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    // Emptied so that the check below sees only what creating the processor logs.
    log_->clear();
    EXPECT_EQ(factory.createPlainTextProcessor(9050307), nullptr);
    EXPECT_TRUE(log_->hasLine("ERROR", "No data source available for plain text message #9050307"));
}

// The processor works on the program's configuration: the preset limits,
// mapping.xml, and accession numbers from the configured counter.
TEST_F(PlainTextFactory, TheProcessorMapsAFileOnItsOwnDataSource) {
    server_test::TestFactory factory;
    ASSERT_TRUE(factory.updateDatabaseSchema().good());
    log_->clear();
    std::unique_ptr<wlPlainTextProcessor> processor = factory.createPlainTextProcessor(9050307);
    ASSERT_NE(processor, nullptr);
    EXPECT_TRUE(log_->hasLine("DEBUG", "Create SQLITE data source for ID #9050307"));

    // The Mapping above reads the fields after the first, second and third pipe: "P1" becomes the
    // patient ID, "Doe^Jane" the name and "Chest PA" the description, and the trigger's "NEW"
    // selects the new action. The stored request gets accession number "KRVN000000042".
    EXPECT_TRUE(processor->mapFile("/import/order.line", "NEW|P1|Doe^Jane|Chest PA\n"));
    EXPECT_EQ(database_test::RawDatabase(getDatabaseFile())
                  .rows("SELECT patient_id, accession_number FROM patients JOIN imaging_service_requests "
                        "ON patient_fk = patients.p_id"),
              (std::vector<std::vector<std::string>>{{"P1", "KRVN000000042"}}));
}

TEST_F(PlainTextFactory, JobSettingsComeFromTheDicomSection) {
    // Rewritten and reloaded in this test alone; the fixture's configuration is replaced.
    writeFile(getConfigurationFile(), R"(<Corvane version="3"><DICOM checkValueRepresentation="0" )"
                                      R"(accNoSuffixType="IncrementedId" accNoPrefix="X" accNoID="7"/></Corvane>)");
    Config::Settings::instance(true);
    const Database::JobSettings settings = configuredJobSettings();
    EXPECT_FALSE(settings.checkValueRepresentation);
    // Each call takes the next counter value: accNoID 7 gives 8, then 9, each padded to nine
    // digits after the prefix "X".
    EXPECT_EQ(settings.createAccessionNumber(), "X000000008");
    EXPECT_EQ(settings.createAccessionNumber(), "X000000009");
    // rfind with position 0 only tests for the prefix, so the rest of the UID may differ on each
    // call.
    EXPECT_EQ(settings.createUID().rfind("1.2.276.0.7230010.3.1.4.", 0), 0u);
}

}  // namespace
