// The worklist end to end on 127.0.0.1: DCMTK's findscu asks the SCP, whose
// provider answers from a worklist.db written through the job store.

#include "DicomScpFixture.h"
#include "WorklistEntries.h"

#include "dicom/DimseStatus.h"

#include "config/WellKnownPaths.h"
#include "database/wlDatasourceSqlite.h"

#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmnet/diutil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using dicom_test::DicomScpTest;
using dicom_test::ReadyFactory;
using dicom_test::WorklistEntry;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

using Strings = std::vector<std::string>;

class WorklistFindscuTest : public DicomScpTest {
protected:
    static constexpr const char* entities =
        R"(<Entity name="Remote" AETitle="REMOTEAE" characterSet="ISO_IR 100" supportWarningStatus="1"/>)"
        R"(<Entity name="Quiet" AETitle="QUIETAE" characterSet="ISO_IR 100" supportWarningStatus="0"/>)"
        R"(<Entity name="Japanese" AETitle="JISAE" characterSet="\ISO 2022 IR 87"/>)";

    // The configuration, worklist.db with the entries, and the SCP serving it
    // through a ready factory of the test's own.
    // providers: made by the test instead of the factory.
    void serve(const std::vector<WorklistEntry>& entries,
               std::function<std::unique_ptr<wlProviderDicomFind>(int)> providers = nullptr) {
        configure(R"(AETitle="KRVN")", entities);
        createDirectories(getDataDirectory());
        ASSERT_TRUE(factory_.updateDatabaseSchema().good());
        dicom_test::writeWorklist(getDatabaseFile(), entries);
        scp_.findProviders = providers ? std::move(providers) : [this](int assocId) {
            return factory_.createFindProvider(static_cast<unsigned int>(assocId));
        };
        start();
        log_->clear();
    }

    // findscu with the keys (and the options before them), its responses
    // extracted into out_ as rsp0001.dcm, rsp0002.dcm, ...
    testing_support::ProgramResult findscu(const Strings& keys, const Strings& options = {},
                                           const std::string& calling = "REMOTEAE") {
        std::filesystem::remove_all(out_.path());
        std::filesystem::create_directories(out_.path());
        Strings arguments = {"findscu", "-W",  "-d", "-aet", calling, "-aec", "KRVN", "-to",
                             "10",      "-ta", "10", "-td",  "10",    "-X",   "-od",  out_.path().string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        for (const std::string& key : keys) {
            arguments.push_back("-k");
            arguments.push_back(key);
        }
        arguments.push_back("127.0.0.1");
        arguments.push_back(std::to_string(port_));
        return testing_support::runProgram(arguments);
    }

    // The extracted responses, in the order they arrived.
    std::vector<DcmFileFormat> responses() const {
        std::vector<DcmFileFormat> files;
        for (int n = 1;; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "rsp%04d.dcm", n);
            const auto path = out_.path() / name;
            if (!std::filesystem::exists(path)) break;
            files.emplace_back();
            EXPECT_TRUE(files.back().loadFile(path.c_str()).good()) << path;
        }
        return files;
    }

    static std::string raw(DcmFileFormat& file, const DcmTagKey& tag) {
        OFString value;
        (void)file.getDataset()->findAndGetOFStringArray(tag, value, true);
        return value.c_str();
    }

    // The step IDs the statement the provider ran gives, in the database's
    // order (read from its "Prepare query" debug line).
    Strings databaseOrder() {
        std::string sql;
        for (const auto& line : log_->lines()) {
            const auto at = line.text.find("Prepare query: SELECT ");
            if (at != std::string::npos && line.text.find("pps_has_sps") != std::string::npos) {
                sql = line.text.substr(at + 15);
            }
        }
        EXPECT_FALSE(sql.empty());
        Database::wlDatasourceSqlite source("check", getDatabaseFile());
        EXPECT_TRUE(source.open(true).good());
        std::vector<Database::ResultRow> rows;
        EXPECT_TRUE(source.query(sql, rows).good());
        Strings steps;
        for (const auto& row : rows) {
            for (const auto& column : row) {
                if (column.column == "procedure_step_id") steps.push_back(column.value);
            }
        }
        return steps;
    }

    static WorklistEntry entry(const std::string& step, const std::string& name) {
        WorklistEntry e;
        e.stepId = step;
        e.patientId = "P" + step;
        e.patientName = name;
        e.accessionNumber = "A" + step;
        e.procedureId = "RP" + step;
        return e;
    }

    ReadyFactory factory_;
    testing_support::TempDir out_;
};

const Strings stepKeys = {"PatientName", "PatientID", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID",
                          "ScheduledProcedureStepSequence[0].Modality"};

TEST_F(WorklistFindscuTest, AnswersInReverseDatabaseOrderThenSuccess) {
    serve({entry("S1", "Doe^Jane"), entry("S2", "Doe^John"), entry("S3", "Roe^Richard"), entry("S4", "Doe^Baby")});

    const auto result = findscu(stepKeys);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    stop();

    auto files = responses();
    Strings answered;
    for (auto& file : files) answered.push_back(raw(file, DCM_ScheduledProcedureStepID));
    Strings expected = databaseOrder();
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_EQ(answered, expected);
    EXPECT_THAT(result.output, HasSubstr("Received Final Find Response"));
    EXPECT_THAT(result.output, HasSubstr("DIMSE Status                  : 0x0000: Success"));
    EXPECT_TRUE(log_->hasLine("INFO", "SCP-1: 4 matching records found"));
}

TEST_F(WorklistFindscuTest, AnEmptyWorklistAnswersSuccessAlone) {
    serve({entry("S1", "Doe^Jane")});

    const auto result = findscu({"PatientName=Nobody*", "PatientID"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(responses().empty());
    EXPECT_THAT(result.output, HasSubstr("0x0000: Success"));
    EXPECT_THAT(result.output, testing::Not(HasSubstr("Pending")));
}

// The entity's character set: "Müller" goes out as ISO 8859-1 bytes.
TEST_F(WorklistFindscuTest, AnIsoIr100EntityGetsLatin1Names) {
    serve({entry("S1", "Müller^Hans")});

    const auto result = findscu({"PatientName=M*", "PatientID"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    auto files = responses();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(raw(files[0], DCM_SpecificCharacterSet), "ISO_IR 100");
    EXPECT_EQ(raw(files[0], DCM_PatientName), "\x4D\xFC\x6C\x6C\x65\x72^Hans");
}

// A modality configured for JIS asks in JIS for 山田* and gets the name, as
// the default HL7 mapping stores it (kanji only), in JIS: ESC $ B (1B 24 42)
// before each kanji component, ESC ( B (1B 28 42) back to ASCII before "^"
// and at the end, as the ideographic group of PS3.5 H.3.1.
TEST_F(WorklistFindscuTest, AJisEntityGetsKanjiNamesInJis) {
    serve({entry("S1", "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E"), entry("S2", "Doe^John")});

    const auto result =
        findscu({"SpecificCharacterSet=\\ISO 2022 IR 87", "PatientName=\x1b$B;3ED\x1b(B*", "PatientID"}, {}, "JISAE");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    auto files = responses();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(raw(files[0], DCM_PatientID), "PS1");
    EXPECT_EQ(raw(files[0], DCM_SpecificCharacterSet), "\\ISO 2022 IR 87");
    const std::string jis = "\x1b$B\x3b\x33\x45\x44\x1b(B^\x1b$B\x42\x40\x4f\x3a\x1b(B";
    EXPECT_EQ(raw(files[0], DCM_PatientName), jis);
    // As DCMTK's dcmdump prints the file findscu wrote.
    const auto dump = testing_support::runProgram({"dcmdump", (out_.path() / "rsp0001.dcm").string()});
    ASSERT_EQ(dump.exitCode, 0) << dump.output;
    EXPECT_THAT(dump.output, HasSubstr("(0008,0005) CS [\\ISO 2022 IR 87]"));
    EXPECT_THAT(dump.output, HasSubstr("(0010,0010) PN [" + jis + "]"));
}

// A stored value may hold an ESC that is no code extension of the response
// (a plain-text order, a row stored before MSH-18 was checked): each goes out
// without it, beside the JIS entity's own escapes and in ISO 8859-1 alike,
// with one warning per attribute and query however many rows hold one.
TEST_F(WorklistFindscuTest, AStoredEscapeNeverReachesAResponse) {
    // 山田, then ESC $ A (GB 2312) and its first character (0!) as the
    // converter of an unchecked message left them.
    WorklistEntry kanji = entry("S1", "\xE5\xB1\xB1\xE7\x94\xB0\x1B$A0!^Tarou");
    kanji.stepDescription = "CT\x1B(I head";
    WorklistEntry latin = entry("S2", "M\xC3\xBCller\x1B^Hans");
    latin.stepDescription = "CT\x1B head";
    serve({kanji, latin, entry("S3", "Roe^Rita")});
    const Strings keys = {"PatientName", "PatientID",
                          "ScheduledProcedureStepSequence[0].ScheduledProcedureStepDescription"};
    const auto answers = [this] {
        std::map<std::string, Strings> byPatient;
        for (auto& file : responses()) {
            byPatient[raw(file, DCM_PatientID)] = {raw(file, DCM_SpecificCharacterSet), raw(file, DCM_PatientName),
                                                   raw(file, DCM_ScheduledProcedureStepDescription)};
        }
        return byPatient;
    };
    const auto warnings = [this] {
        Strings lines;
        for (const auto& line : log_->lines()) {
            if (line.level == "WARN") lines.push_back(line.text);
        }
        return lines;
    };
    const Strings once = {
        "SCP-1: A stored value of PatientName (0010,0010) holds the control character ESC, which is left out of "
        "this query's responses",
        "SCP-1: A stored value of ScheduledProcedureStepDescription (0040,0007) holds the control character ESC, "
        "which is left out of this query's responses"};

    auto result = findscu(keys, {}, "JISAE");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::map<std::string, Strings> expected = {{"PS1", {"\\ISO 2022 IR 87", "\x1b$B;3ED\x1b(B$A0!^Tarou", "CT(I head"}},
                                               // ü has no place in JIS: the item switches to UTF-8.
                                               {"PS2", {"ISO_IR 192", "M\xC3\xBCller^Hans", "CT head"}},
                                               {"PS3", {"\\ISO 2022 IR 87", "Roe^Rita", "CT head plain"}}};
    EXPECT_EQ(answers(), expected);
    EXPECT_THAT(warnings(), testing::UnorderedElementsAreArray(once));

    log_->clear();
    result = findscu(keys);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    expected = {{"PS1", {"ISO_IR 192", "\xE5\xB1\xB1\xE7\x94\xB0$A0!^Tarou", "CT(I head"}},
                {"PS2", {"ISO_IR 100", "M\xFCller^Hans", "CT head"}},
                {"PS3", {"ISO_IR 100", "Roe^Rita", "CT head plain"}}};
    EXPECT_EQ(answers(), expected);
    Strings again = once;
    for (std::string& line : again) line.replace(0, 5, "SCP-2");
    EXPECT_THAT(warnings(), testing::UnorderedElementsAreArray(again));
}

// The real provider, but its second response waits until the peer's next
// message (findscu's C-CANCEL) has reached the server's socket, so that
// DCMTK's loop finds the cancel before the third response at the latest.
class CancelAwareProvider : public wlProviderDicomFind {
public:
    CancelAwareProvider(int assocId, std::uint16_t port)
        : wlProviderDicomFind(assocId, {}, createWorklistDatasource(std::to_string(assocId))), port_(port) {}

    std::unique_ptr<DcmDataset> nextResponse(wlDimseStatus& status) override {
        if (++calls_ == 2) (void)testing_support::waitUntil([this] { return testing_support::hasUnreadInput(port_); });
        return wlProviderDicomFind::nextResponse(status);
    }

private:
    std::uint16_t port_;
    int calls_ = 0;
};

TEST_F(WorklistFindscuTest, ACancelAfterTheFirstResponseEndsWithFE00) {
    serve({entry("S1", "Doe^Jane"), entry("S2", "Doe^John"), entry("S3", "Doe^Baby"), entry("S4", "Roe^Rita")},
          [this](int assocId) {
              return std::make_unique<CancelAwareProvider>(assocId, static_cast<std::uint16_t>(port_));
          });

    const auto result = findscu(stepKeys, {"--cancel", "1"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The cancel may overtake the second response, never the third.
    EXPECT_GE(responses().size(), 1u);
    EXPECT_LE(responses().size(), 2u);
    EXPECT_THAT(result.output, HasSubstr("DIMSE Status                  : 0xfe00: Cancel"));
    stop();
    EXPECT_TRUE(log_->contains(fmt::format("[status: {}]", DU_cfindStatusString(DimseStatus::Cancel)), "INFO"));
}

// A top-level Modality is not a worklist key: removed from the mask, and the
// pending responses warn the entities that want to know.
TEST_F(WorklistFindscuTest, AnUnsupportedKeyWarnsOnlyEntitiesThatAskForIt) {
    serve({entry("S1", "Doe^Jane")});
    const Strings keys = {"PatientName", "Modality=CT"};

    auto result = findscu(keys);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("0xff01: Pending"));
    ASSERT_EQ(responses().size(), 1u);
    auto files = responses();
    EXPECT_FALSE(files[0].getDataset()->tagExists(DCM_Modality));

    result = findscu(keys, {}, "QUIETAE");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("0xff00: Pending"));
    EXPECT_THAT(result.output, testing::Not(HasSubstr("0xff01")));
    EXPECT_EQ(responses().size(), 1u);
}

}  // namespace
