#include "intake/files/wlPlainTextProcessor.h"

#include "PlainTextTestSupport.h"

#include "resources/DefaultDocumentsSupport.h"

#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace intake_test;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// The golden order files of the default documents.
fs::path goldenFile(const char* name) {
    return (testing_support::testDataDir() / ".." / ".." / "resources" / "data" / name).lexically_normal();
}

// A workspace with the default mapping.xml and dictionaries.xml, as the
// start-up writes them.
class DefaultDocumentFiles : public PlainTextTest {
protected:
    DefaultDocumentFiles() {
        resources_test::writeFile(getMappingFile(), resources_test::mappingResource());
        resources_test::writeFile(getDictionariesFile(), resources_test::dictionariesResource());
    }
};

// Every non-empty value of the order tables, a line per row:
// "table: column=value, ...". A study instance UID that DCMTK generated under
// our root reads "<generated UID>".
std::vector<std::string> storedRows() {
    database_test::RawDatabase database(getDatabaseFile());
    std::vector<std::string> lines;
    for (const char* table : {"patients", "imaging_service_requests", "visits", "requested_procedures",
                              "scheduled_procedure_steps", "protocol_codes", "sps_has_protocol_codes"}) {
        const Rows names = database.rows(std::string("SELECT name FROM pragma_table_info('") + table + "')");
        for (const auto& row : database.rows(std::string("SELECT * FROM ") + table + " ORDER BY p_id")) {
            std::string line = std::string(table) + ":";
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (row[i].empty() || row[i] == "<NULL>") continue;
                std::string value = row[i];
                if (names[i][0] == "study_instance_uid" && value.rfind("1.2.276.0.7230010.3.", 0) == 0) {
                    value = "<generated UID>";
                }
                line += " " + names[i][0] + "=" + value;
            }
            lines.push_back(line);
        }
    }
    return lines;
}

struct GoldenCase {
    const char* file;
    std::vector<std::string> rows;
    std::vector<std::string> warnings;  // every warning the file gives
};

std::ostream& operator<<(std::ostream& out, const GoldenCase& c) {
    return out << c.file;
}

class GoldenFiles : public DefaultDocumentFiles, public testing::WithParamInterface<GoldenCase> {};

// Each golden order file, read as the watcher reads it (the GDT file's CR LF
// as LF), becomes the worklist job its mapping describes. Fields a format
// leaves empty (a CSV order has no middle name and no protocol code) are
// not worth a warning; a value a dictionary does not know is.
TEST_P(GoldenFiles, BecomeTheirWorklistJobs) {
    load();
    const fs::path file = goldenFile(GetParam().file);
    EXPECT_TRUE(processor()->mapFile(file, resources_test::readAsText(file)));
    EXPECT_EQ(storedRows(), GetParam().rows);
    EXPECT_FALSE(log_->contains("", "ERROR"));
    std::vector<std::string> warnings;
    for (const auto& line : log_->lines()) {
        if (line.level == "WARN") warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoldenFiles,
    testing::Values(
        GoldenCase{"order.csv",
                   {"patients: p_id=1 patient_id=PAT-0815 name_dicom=Doe^Jane birthdate=19800412 sex=F",
                    "imaging_service_requests: p_id=1 patient_fk=1 accession_number=ACC-2024-17", "visits: p_id=1",
                    "requested_procedures: p_id=1 imaging_service_request_fk=1 visit_fk=1 procedure_id=ACC-2024-17 "
                    "description=Chest PA and lateral study_instance_uid=<generated UID>",
                    "scheduled_procedure_steps: p_id=1 requested_procedure_fk=1 stationaetitle=CR_ROOM_1 modality=CR "
                    "start_date=20240503 start_time=093000.000000 description=Chest PA and lateral "
                    "procedure_step_id=ACC-2024-17"},
                   {}},
        GoldenCase{"order.gdt",
                   {"patients: p_id=1 patient_id=PAT-0815 other_ids=A123456789 name_dicom=Doe^Jane^^Dr.^von "
                    "birthdate=19800412 sex=F weight=72.5 comment=Patient asks for an interpreter "
                    "pregnancy_status=0003 medical_alerts=Blut: Abwehrdefekt additional_history=Knee surgery 2019 "
                    "allergies=Latex",
                    "imaging_service_requests: p_id=1 patient_fk=1 requesting_physician=123456700 "
                    "referring_physician=Smith accession_number=ACC-2024-17 requesting_service=EKG01: ACC-2024-17",
                    "visits: p_id=1",
                    "requested_procedures: p_id=1 imaging_service_request_fk=1 visit_fk=1 procedure_id=ACC-2024-17 "
                    "description=Ruhe-EKG study_instance_uid=<generated UID> rpc_code_value=EKG01 "
                    "rpc_coding_scheme_version=02.10 rpc_coding_scheme_designator=GDT",
                    "scheduled_procedure_steps: p_id=1 requested_procedure_fk=1 stationaetitle=UNKNOWN modality=ECG "
                    "start_date=20240503 start_time=093000.000000 description=Resting ECG, 12 leads "
                    "procedure_step_id=ACC-2024-17"},
                   {"Found no entry for '123456700' in dictionary '(N)BSNR TO DICOM NAME'"}},
        GoldenCase{"order.xml",
                   {"patients: p_id=1 patient_id=PAT-0815 name_dicom=Doe^Jane^Mary^Dr.^Jr. birthdate=19800412 sex=F",
                    "imaging_service_requests: p_id=1 patient_fk=1 referring_physician=Smith^Anna^^Prof. "
                    "accession_number=ACC-2024-17",
                    "visits: p_id=1",
                    "requested_procedures: p_id=1 imaging_service_request_fk=1 visit_fk=1 procedure_id=ACC-2024-17 "
                    "description=Chest PA and lateral study_instance_uid=<generated UID>",
                    "scheduled_procedure_steps: p_id=1 requested_procedure_fk=1 stationaetitle=CR_ROOM_1 modality=CR "
                    "start_date=20240503 start_time=093000.000000 description=Chest PA and lateral "
                    "procedure_step_id=ACC-2024-17"},
                   {}},
        GoldenCase{"order.hl7",
                   {"patients: p_id=1 patient_id=PAT-0815^^^HOSP name_dicom=Doe^Jane^Mary^Dr.^Jr. "
                    "birthdate=19800412 sex=F confidentiality=VIP ethnicgroup=Hispanic or Latino state=Pregnant "
                    "pregnancy_status=0003 medical_alerts=Latex allergies=Latex special_needs=Pregnant",
                    "imaging_service_requests: p_id=1 patient_fk=1 requesting_physician=Jones^Bob^^Dr. "
                    "referring_physician=Smith^Anna^^Prof. comments=Handle with care accession_number=ACC-2024-17 "
                    "requesting_service=Radiology",
                    "visits: p_id=1 admission_id=VISIT-77 current_patient_location=WARD-3",
                    "requested_procedures: p_id=1 imaging_service_request_fk=1 visit_fk=1 procedure_id=CHEST "
                    "comments=Handle with care description=Chest PA and lateral study_instance_uid=1.2.3.4.5 "
                    "priority=R patient_transport_arrangements=Patient walks to diagnostic service "
                    "rpc_code_value=CP1 rpc_coding_scheme_version=2 rpc_coding_scheme_designator=LN "
                    "rpc_code_meaning=2",
                    "scheduled_procedure_steps: p_id=1 requested_procedure_fk=1 stationaetitle=CR_ROOM_1 "
                    "stationname=Room 1 modality=CR performing_physician=1234 start_date=20240503 "
                    "start_time=093000.000000 description=Chest PA and lateral location=RAD procedure_step_id=CHEST",
                    "protocol_codes: p_id=1 code_value=CHEST coding_scheme_designator=L code_meaning=Chest",
                    "sps_has_protocol_codes: p_id=1 scheduled_procedure_step_fk=1 protocol_code_fk=1"},
                   {}}),
    [](const auto& info) {
        std::string name = info.param.file;
        name[name.find('.')] = '_';
        return name;
    });

// A large order without an extension any mapping lists: every content
// identifier runs over it, and the XML mapping maps it as the small one.
TEST_F(DefaultDocumentFiles, AMegabyteXmlOrderWithoutExtensionIsMapped) {
    configure(R"(maxMappingTime="0")");  // a sanitizer build on a busy machine may be slow
    load();
    const std::string small = resources_test::readAsText(goldenFile("order.xml"));
    std::string notes = "  <notes>\n";
    while (notes.size() < 1024 * 1024) {
        notes += "    <line>Patient history, medication and remarks of the referring ward</line>\n";
    }
    notes += "  </notes>\n";
    std::string large = small;
    large.insert(large.find("  <study>"), notes);

    EXPECT_TRUE(processor()->mapFile("/import/large-order.txt", large));
    EXPECT_TRUE(log_->hasLine("DEBUG", P + " Found mapping ID by file content: XML mapping version 1.0"));
    const Rows patients = rows("SELECT patient_id, name_dicom FROM patients");
    EXPECT_EQ(patients, (Rows{{"PAT-0815", "Doe^Jane^Mary^Dr.^Jr."}}));
    EXPECT_FALSE(log_->contains("", "ERROR"));
}

class PlainTextFiles : public PlainTextTest {
protected:
    // The line mapping with one more rule for other patient IDs (0010,1000).
    void writeLineMapping(const std::string& otherIdsRule, const std::string& codePage = "0") {
        LineMapping mapping;
        mapping.codePage = codePage;
        mapping.data.insert(mapping.data.find("</Data>"), otherIdsRule);
        writeMapping(mappingDocument({mapping.text()}));
    }
};

// The code page of the mapping converts the file's bytes before the mapping.
TEST_F(PlainTextFiles, AnIso88591OrderIsStoredInUtf8) {
    writeLineMapping("", "28591");
    load();
    EXPECT_TRUE(processor()->mapFile("/import/order.line", "NEW|P1|M\xFCller^J\xFCrgen|A1|R\xF6ntgen|CR|AE1\n"));
    EXPECT_EQ(rows("SELECT name_dicom FROM patients"), (Rows{{"M\xC3\xBCller^J\xC3\xBCrgen"}}));
    EXPECT_EQ(rows("SELECT description FROM scheduled_procedure_steps"), (Rows{{"R\xC3\xB6ntgen"}}));
}

// The size limit holds before anything of the file is looked at.
TEST_F(PlainTextFiles, AFileOverTheSizeLimitIsRefusedBeforeMapping) {
    writeLineMapping("");
    configure(R"(maxFileSize="1")");
    load();
    std::string content = "NEW|P1|Doe^Jane|A1|X|CR|AE1|";
    content += std::string(1023 - content.size(), 'x') + "\n";
    EXPECT_TRUE(processor()->mapFile("/import/exactly-1-KiB.line", content));

    log_->clear();
    content += "\n";
    EXPECT_FALSE(processor()->mapFile("/import/over.line", content));
    EXPECT_EQ(reported(), (std::vector<std::string>{"ERROR " + P +
                                                    " Refused message file /import/over.line: its size of 1025 "
                                                    "bytes exceeds the limit of 1 KiB (maxFileSize)"}));
    EXPECT_FALSE(log_->contains(P + " Prepare message parsing"));
    EXPECT_EQ(rows("SELECT patient_id FROM patients"), (Rows{{"P1"}}));
}

// A pattern that backtracks for ever: the file is given up at the time limit,
// and its order is not stored.
TEST_F(PlainTextFiles, ASlowPatternIsGivenUpAtTheTimeLimit) {
    writeLineMapping(R"(<DCMTag group="0010" element="1000" format="$1">(a|aa)*c</DCMTag>)");
    configure(R"(maxMappingTime="1")");
    load();
    EXPECT_FALSE(
        processor()->mapFile("/import/slow.line", "NEW|P1|Doe^Jane|A1|X|CR|AE1|" + std::string(80, 'a') + "\n"));
    EXPECT_EQ(reported(),
              (std::vector<std::string>{
                  "INFO " + P + " Found 1 order(s) in message file",
                  "INFO " + P + " Start parsing order(s)",
                  "ERROR " + P + " Gave up mapping message file /import/slow.line after 1 s (maxMappingTime)",
              }));
    EXPECT_TRUE(rows("SELECT * FROM patients").empty());
}

// A captured repeated group recurses once per character; over a large order
// it is stopped before the end of the mapping thread's stack, as a failed
// expression, and the rest of the order is mapped and stored.
TEST_F(PlainTextFiles, AnExpressionThatRecursesTooDeepFailsWithoutCrashing) {
    writeLineMapping(R"(<DCMTag group="0010" element="1000" format="$1">\|((.|\n)*)$</DCMTag>)");
    configure(R"(maxMappingTime="0")");
    load();
    const std::string content = "NEW|P1|Doe^Jane|A1|X|CR|AE1|" + std::string(2 * 1024 * 1024, 'a') + "\n";
    EXPECT_TRUE(processor()->mapFile("/import/deep.line", content));
    EXPECT_TRUE(log_->hasLine("ERROR", P + " Regular expression failed: \\|((.|\\n)*)$"));
    EXPECT_TRUE(log_->contains("recursed too deep", "WARN"));
    EXPECT_EQ(rows("SELECT patient_id, other_ids FROM patients"), (Rows{{"P1", ""}}));
}

// Extensions are taken from the file name as written.
TEST(PlainTextFileNames, ExtensionIsTheTextAfterTheLastDotOfTheName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/import/order.csv", "csv"}, {"/import/ORDER.CSV", "CSV"}, {"/import/a.b.gdt", "gdt"},
        {"/import/order", ""},        {"/import/order.", ""},       {"/import.d/order", ""},
        {"C:\\in\\order.CSV", "CSV"}, {"/import/.hidden", "hidden"}};
    for (const auto& [file, extension] : cases) {
        EXPECT_EQ(wlPlainTextProcessor::fileNameExtension(file), extension) << file;
    }
}

}  // namespace
