/*
 * Tests the value checks of DicomValueCheck: checkDicomValue, which takes a tag and a text;
 * createDicomElement, which builds an empty element of the tag's VR class; and
 * checkDicomElementValue, which reads the values an element already holds. A global environment
 * stops the run early if DCMTK's data dictionary is not loaded, because every check looks up the
 * tag's VR there. The parameterized suite compares each resulting OFCondition field by field. The
 * other tests cover DCMTK's own US parse error, element creation for each VR, and the element form
 * of the check, including its null and unsupported-VR cases.
 */
#include "database/DicomValueCheck.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

// The checks take each tag's VR from DCMTK's data dictionary.
class DictionaryLoaded : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(dcmDataDict.isDictionaryLoaded()) << "DCMTK's data dictionary is missing"; }
};
// gtest takes ownership of the environment and runs its SetUp once, before any test. The pointer
// is kept only so that the registration happens during static initialization.
const auto* const dictionary = ::testing::AddGlobalTestEnvironment(new DictionaryLoaded);

// One row of the value table. An empty expected text means the result must be good, and the code
// is then not compared. Otherwise status, module, code and text must all match.
struct ValueCase {
    const char* name;
    DcmTagKey tag;
    std::string value;
    unsigned short code;  // 0 with an empty text: good
    std::string text;
};

// Lets gtest show a failing row by its name rather than by its raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class DicomValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DicomValue, IsCheckedAgainstTheVrOfItsTag) {
    const ValueCase& c = GetParam();
    const OFCondition result = Database::checkDicomValue(DcmTag(c.tag), c.value);
    if (c.text.empty()) {
        EXPECT_TRUE(result.good()) << result.text();
        return;
    }
    // Every failure is an OF_error in module 0. The code is 106 for a value that breaks its VR and
    // 0 for a VR the check does not implement.
    EXPECT_TRUE(result.bad());
    EXPECT_EQ(result.status(), OF_error);
    EXPECT_EQ(result.module(), 0);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(std::string(result.text()), c.text);
}

// The start of the text of each VR violation. Each row adds the offending value and a closing
// parenthesis.
const std::string violated = "Value Representation violated (Value: ";

// A date range is split at its first dash. In "20240101-20241231-", the second half "20241231-"
// therefore fails. A value of 100 nines is shown as its first 64 characters followed by "...".
INSTANTIATE_TEST_SUITE_P(
    Cases, DicomValue,
    ::testing::Values(
        // DA: a date or a range of dates, each half checked on its own.
        ValueCase{"da_date", DCM_ScheduledProcedureStepStartDate, "20240101", 0, ""},
        ValueCase{"da_range", DCM_ScheduledProcedureStepStartDate, "20240101-20241231", 0, ""},
        ValueCase{"da_open_start", DCM_ScheduledProcedureStepStartDate, "-20241231", 0, ""},
        ValueCase{"da_open_end", DCM_ScheduledProcedureStepStartDate, "20240101-", 0, ""},
        ValueCase{"da_empty", DCM_ScheduledProcedureStepStartDate, "", 0, ""},
        ValueCase{"da_with_dashes", DCM_ScheduledProcedureStepStartDate, "2024-01-01", 106, violated + "2024-01-01)"},
        ValueCase{"da_old_format", DCM_ScheduledProcedureStepStartDate, "2024.01.01", 106, violated + "2024.01.01)"},
        ValueCase{"da_bad_second_half", DCM_ScheduledProcedureStepStartDate, "20240101-2024", 106,
                  violated + "20240101-2024)"},
        ValueCase{"da_second_dash_stays_in_second_half", DCM_ScheduledProcedureStepStartDate, "20240101-20241231-", 106,
                  violated + "20240101-20241231-)"},
        ValueCase{"da_long_value_shown_shortened", DCM_ScheduledProcedureStepStartDate, std::string(100, '9'), 106,
                  violated + std::string(64, '9') + "...)"},
        // TM: the two halves of a range may differ in length.
        ValueCase{"tm_range", DCM_ScheduledProcedureStepStartTime, "0800-173000", 0, ""},
        ValueCase{"tm_fraction", DCM_ScheduledProcedureStepStartTime, "083015.123456", 0, ""},
        ValueCase{"tm_old_format", DCM_ScheduledProcedureStepStartTime, "08:30:15", 106, violated + "08:30:15)"},
        ValueCase{"tm_bad_hour", DCM_ScheduledProcedureStepStartTime, "2500", 106, violated + "2500)"},
        // AE, DS, IS, UI: the first value only, as one value.
        ValueCase{"ae", DCM_ScheduledStationAETitle, "STATION_1", 0, ""},
        ValueCase{"ae_second_value_not_checked", DCM_ScheduledStationAETitle, "CT1\\ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, ""},
        ValueCase{"ae_too_long", DCM_ScheduledStationAETitle, "ABCDEFGHIJKLMNOPQ", 106,
                  "Maximum VR length violated (Value: ABCDEFGHIJKLMNOPQ)"},
        ValueCase{"ds", DCM_PatientWeight, "72.5", 0, ""},
        ValueCase{"ds_text", DCM_PatientWeight, "heavy", 106, violated + "heavy)"},
        ValueCase{"is", DCM_SeriesNumber, "-12", 0, ""},
        ValueCase{"is_decimal", DCM_SeriesNumber, "1.5", 106, violated + "1.5)"},
        ValueCase{"ui", DCM_StudyInstanceUID, "1.2.840.10008.1.1", 0, ""},
        ValueCase{"ui_letters", DCM_StudyInstanceUID, "1.2.abc", 106, violated + "1.2.abc)"},
        // CS: every value.
        ValueCase{"cs_values", DCM_Modality, "MR\\CT", 0, ""},
        ValueCase{"cs_lower_case", DCM_Modality, "mr", 106, violated + "mr)"},
        ValueCase{"cs_second_value_checked", DCM_Modality, "MR\\ct", 106, violated + "MR\\ct)"},
        // US: a list of numbers; text fails already when it is put.
        ValueCase{"us_numbers", DCM_Rows, "512\\256", 0, ""},
        // Texts pass whatever they hold.
        ValueCase{"pn", DCM_PatientName, "Doe^John^^^", 0, ""},
        ValueCase{"lo_long", DCM_PatientID, std::string(300, 'x'), 0, ""},
        ValueCase{"sh_any_character", DCM_AccessionNumber, "A'1;--", 0, ""},
        ValueCase{"lt", DCM_AdditionalPatientHistory, "line\r\nline", 0, ""},
        ValueCase{"st", DCM_InstitutionAddress, "Street 1\\2", 0, ""},
        // No element class: no value suffix.
        ValueCase{"as_not_implemented", DCM_PatientAge, "045Y", 0, "VR not implemented"},
        ValueCase{"fd_not_implemented", DCM_DiffusionBValue, "1000", 0, "VR not implemented"},
        ValueCase{"unknown_private_tag", DcmTagKey(0x0009, 0x1001), "x", 0, "VR not implemented"}));

// For US the text is parsed as a number when it is put, so "abc" yields DCMTK's EC_CorruptedData
// rather than code 106.
TEST(DicomValueCheck, AUsTextThatIsNoNumberFailsWithDcmtksCondition) {
    const OFCondition result = Database::checkDicomValue(DcmTag(DCM_Rows), "abc");
    EXPECT_TRUE(result.bad());
    EXPECT_TRUE(result == EC_CorruptedData) << result.text();
}

// A new element has the tag's VR, the same tag and length 0. AS and a sequence tag have no element
// class, so they give nullptr.
TEST(DicomValueCheck, CreatesAnEmptyElementOfTheVrsClass) {
    const std::unique_ptr<DcmElement> date = Database::createDicomElement(DcmTag(DCM_ScheduledProcedureStepStartDate));
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->ident(), EVR_DA);
    EXPECT_EQ(date->getTag().getXTag(), DCM_ScheduledProcedureStepStartDate);
    EXPECT_EQ(date->getLength(), 0u);

    // Each tag of a VR that the value table accepts must yield an element whose ident matches the
    // VR the dictionary gives for that tag.
    for (const DcmTagKey& tag :
         {DCM_ScheduledStationAETitle, DCM_Modality, DCM_PatientWeight, DCM_SeriesNumber, DCM_PatientID,
          DCM_AdditionalPatientHistory, DCM_PatientName, DCM_AccessionNumber, DCM_InstitutionAddress,
          DCM_ScheduledProcedureStepStartTime, DCM_StudyInstanceUID, DCM_Rows}) {
        DcmTag dcmTag(tag);
        const std::unique_ptr<DcmElement> element = Database::createDicomElement(dcmTag);
        ASSERT_NE(element, nullptr) << dcmTag.getTagName();
        EXPECT_EQ(element->ident(), dcmTag.getEVR()) << dcmTag.getTagName();
    }
    EXPECT_EQ(Database::createDicomElement(DcmTag(DCM_PatientAge)), nullptr);
    EXPECT_EQ(Database::createDicomElement(DcmTag(DCM_ScheduledProcedureStepSequence)), nullptr);
}

TEST(DicomElementValue, ChecksTheElementsOwnValues) {
    // Several AE values: only the first is read.
    DcmApplicationEntity stations(DCM_ScheduledStationAETitle);
    // The second value is longer than the 16 characters an AE allows. It passes because only the
    // first value is read.
    stations.putString("CT1\\far too long for an AE title");
    EXPECT_TRUE(Database::checkDicomElementValue(&stations).good());

    // CS: all values against "1-n".
    DcmCodeString modalities(DCM_Modality);
    modalities.putString("MR\\ct");
    const OFCondition cs = Database::checkDicomElementValue(&modalities);
    EXPECT_EQ(cs.code(), 106);
    EXPECT_EQ(std::string(cs.text()), "Value Representation violated (Value: MR\\ct)");

    // An empty date is not checked at all.
    DcmDate empty(DCM_ScheduledProcedureStepStartDate);
    EXPECT_TRUE(Database::checkDicomElementValue(&empty).good());

    DcmUnsignedShort rows(DCM_Rows);
    // Three US values pass together.
    rows.putString("1\\2\\3");
    EXPECT_TRUE(Database::checkDicomElementValue(&rows).good());
}

// Unlike checkDicomValue, which returns code 0 and no value suffix here, the element form reports
// 106 with an empty value in the text.
TEST(DicomElementValue, AnUnsupportedVrIsAViolationWithAnEmptyValue) {
    DcmFloatingPointDouble bValue(DCM_DiffusionBValue);
    bValue.putFloat64(1000.0);
    const OFCondition result = Database::checkDicomElementValue(&bValue);
    EXPECT_EQ(result.module(), 0);
    EXPECT_EQ(result.code(), 106);
    EXPECT_EQ(std::string(result.text()), "VR not implemented (Value: )");
}

// A null element gives code 0 and a text of its own, with no value suffix.
TEST(DicomElementValue, NoElementIsAnError) {
    const OFCondition result = Database::checkDicomElementValue(nullptr);
    EXPECT_TRUE(result.bad());
    EXPECT_EQ(result.code(), 0);
    EXPECT_EQ(std::string(result.text()), "No DICOM element to check");
}

}  // namespace
