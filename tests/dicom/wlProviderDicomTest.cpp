/*
 * Tests the shared base that DICOM providers build on, using TestProvider: association 7 and no
 * database, so every log line it writes starts with "SCP-7: ". CheckAttribute is driven through a
 * table of requirement types, kinds of presence and check switches, and each case is checked
 * against the condition code, the text and the ERROR line. AddStatusDetail is tested on how it
 * copies an error comment or a list of tags into a wlDimseStatus, and on what it prints for a VR
 * it does not take. The file also tests findAndGetString and the time and range helpers the query
 * builder uses.
 */
#include "dicom/wlProviderDicom.h"

#include "dicom/DimseStatus.h"

#include "support/MemoryLog.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A provider of association 7 without a database.
class TestProvider : public wlProviderDicom {
public:
    // The third argument, the database, is nullptr, so these tests only reach the code that reads
    // the request. The using declaration makes the protected setErrorComment public for the status
    // detail tests.
    explicit TestProvider(wlProviderChecks checks = {}) : wlProviderDicom(7, checks, nullptr) {}
    using wlProviderDicom::setErrorComment;
};

// ---------------------------------------------------------------------------
// CheckAttribute

// How the attribute stands in the request.
enum class Presence { Absent, Empty, Value };

// One call of CheckAttribute. The request holds the tag as absent, empty or with a value, and the
// provider is built with the given checks.
struct CheckCase {
    const char* name;
    DcmTagKey tag;
    // The table uses 1, 2 and 3, and 0 for an attribute the request may not carry. With 0, the
    // check is skipped with a warning while requirement types are on.
    std::uint16_t requirementType;
    Presence presence;
    const char* value;  // for Presence::Value, raw bytes
    wlProviderChecks checks;
    unsigned short code;  // 0: success
    const char* text;     // the condition's text; for code 1 its beginning
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Each pair is {requirement-type check, value check}. The MPPS tests also pass {false, true},
// which matches noRequirementTypes.
constexpr wlProviderChecks allChecks{true, true};
constexpr wlProviderChecks noRequirementTypes{false, true};
constexpr wlProviderChecks noValueCheck{true, false};

// An example of how requirement types split: an empty Type 2 value passes, an empty Type 1 value
// gives 121, and either one passes once requirement types are off. A start date of "2024-01-01"
// breaks its VR (106) only when the value check is on. A date with a not-allowed type 0 counts as
// optional when requirement types are off, so its value is checked again.
const CheckCase checkCases[] = {
    {"MissingType2", DCM_PerformedProcedureStepStatus, 2, Presence::Absent, nullptr, allChecks, 120,
     "The DICOM tag (0040,0252) has to be present"},
    {"MissingType1", DCM_PerformedProcedureStepStatus, 1, Presence::Absent, nullptr, allChecks, 120,
     "The DICOM tag (0040,0252) has to be present"},
    {"MissingType3", DCM_PerformedProcedureStepStatus, 3, Presence::Absent, nullptr, allChecks, 0, ""},
    {"MissingType1WithoutRequirementTypes", DCM_PerformedProcedureStepStatus, 1, Presence::Absent, nullptr,
     noRequirementTypes, 0, ""},
    {"EmptyType1", DCM_PerformedProcedureStepStatus, 1, Presence::Empty, nullptr, allChecks, 121,
     "An empty value for DICOM tag (0040,0252) is forbidden"},
    {"EmptyType2", DCM_PerformedProcedureStepStatus, 2, Presence::Empty, nullptr, allChecks, 0, ""},
    {"EmptyType1WithoutRequirementTypes", DCM_PerformedProcedureStepStatus, 1, Presence::Empty, nullptr,
     noRequirementTypes, 0, ""},
    {"ValidValue", DCM_PerformedProcedureStepStartDate, 1, Presence::Value, "20240101", allChecks, 0, ""},
    {"ValueViolatesItsVR", DCM_PerformedProcedureStepStartDate, 1, Presence::Value, "2024-01-01", allChecks, 106,
     "DICOM tag (0040,0244) violates its value representation: Value Representation violated (Value: "
     "2024-01-01)"},
    {"ViolationUnseenWithoutValueCheck", DCM_PerformedProcedureStepStartDate, 1, Presence::Value, "2024-01-01",
     noValueCheck, 0, ""},
    {"NotAllowedIsSkipped", DCM_PerformedProcedureStepStartDate, 0, Presence::Value, "2024-01-01", allChecks, 0, ""},
    {"NotAllowedCountsAsOptionalWithoutRequirementTypes", DCM_PerformedProcedureStepStartDate, 0, Presence::Value,
     "2024-01-01", noRequirementTypes, 106,
     "DICOM tag (0040,0244) violates its value representation: Value Representation violated (Value: "
     "2024-01-01)"},
    // A byte the default repertoire does not define.
    {"UnreadableValue", DCM_PerformedProcedureStepDescription, 3, Presence::Value, "Kn\xE9", allChecks, 1,
     "Problem getting value from DICOM tag (0040,0254): "},
};

// The scoped log collects what the provider writes, so each case can look for its own ERROR line.
class CheckAttributeTest : public testing::TestWithParam<CheckCase> {
protected:
    testing_support::ScopedMemoryLog log_;
};

TEST_P(CheckAttributeTest, GivesTheCodeAndText) {
    const CheckCase& c = GetParam();
    DcmDataset request;
    // Absent means that nothing is inserted. Empty inserts the element without a value. Value
    // stores the raw bytes as they are.
    if (c.presence == Presence::Empty) {
        ASSERT_TRUE(request.insertEmptyElement(c.tag).good());
    } else if (c.presence == Presence::Value) {
        ASSERT_TRUE(request.putAndInsertString(c.tag, c.value).good());
    }
    TestProvider provider(c.checks);

    const OFCondition cond = provider.CheckAttribute(c.tag, c.requirementType, &request);

    // A success also needs no ERROR line at all; contains with an empty text matches any ERROR
    // line.
    if (c.code == 0) {
        EXPECT_TRUE(cond.good()) << cond.text();
        EXPECT_FALSE(log_->contains("", "ERROR"));
        return;
    }
    ASSERT_TRUE(cond.bad());
    // Every failure comes from module 0 with status OF_error, so the number in code() alone tells
    // the cases apart.
    EXPECT_EQ(cond.module(), 0);
    EXPECT_EQ(cond.code(), c.code);
    EXPECT_EQ(cond.status(), OF_error);
    // For code 1 the text goes on after the prefix with the reason from the decoder, so only its
    // beginning is compared.
    if (c.code == 1) {
        EXPECT_THAT(cond.text(), StartsWith(c.text));
    } else {
        EXPECT_STREQ(cond.text(), c.text);
    }
    // The log line is the condition's text with the association prefix in front, so the text that
    // is logged and the text that is returned stay the same.
    EXPECT_TRUE(log_->hasLine("ERROR", std::string("SCP-7: ") + cond.text()));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicom, CheckAttributeTest, testing::ValuesIn(checkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A type-0 attribute that is present still gives a good condition; the only trace is this WARN
// line.
TEST(wlProviderDicomCheck, WarnsAboutAnAttributeThatIsNotAllowed) {
    testing_support::ScopedMemoryLog log;
    DcmDataset request;
    request.putAndInsertString(DCM_PerformedProcedureStepStartDate, "20240101");
    EXPECT_TRUE(TestProvider().CheckAttribute(DCM_PerformedProcedureStepStartDate, 0, &request).good());
    EXPECT_TRUE(log->hasLine("WARN", "SCP-7: Skipping checks for DICOM tag (0040,0244), because it is not allowed"));
}

// An item whose element is gone after it has been found three times (the
// presence test, the test for a value and the read): the only way to meet an
// element that vanishes between the read and the value check.
class VanishingItem : public DcmItem {
public:
    // Used only for the tag it is given; searches for any other tag go straight to DcmItem.
    explicit VanishingItem(const DcmTagKey& tag) : tag_(tag) {}
    // found_ counts searches for the tag, using post-increment. The first three searches (found_
    // 0, 1, 2) find the element, and the fourth and every later one get EC_TagNotFound.
    OFCondition search(const DcmTagKey& tag, DcmStack& stack, E_SearchMode mode, OFBool searchIntoSub) override {
        if (tag == tag_ && found_++ >= 3) return EC_TagNotFound;
        return DcmItem::search(tag, stack, mode, searchIntoSub);
    }
    using DcmItem::search;

private:
    DcmTagKey tag_;
    int found_ = 0;
};

TEST(wlProviderDicomCheck, AnElementGoneAfterTheReadGivesCode110) {
    testing_support::ScopedMemoryLog log;
    VanishingItem request(DCM_PerformedProcedureStepDescription);
    ASSERT_TRUE(request.putAndInsertString(DCM_PerformedProcedureStepDescription, "CT Thorax").good());

    // With the element gone at the value check, the result is 110 with a text that says the
    // element is not there, rather than a failure to read it.
    const OFCondition cond = TestProvider().CheckAttribute(DCM_PerformedProcedureStepDescription, 1, &request);
    EXPECT_EQ(cond.code(), 110);
    EXPECT_STREQ(cond.text(), "DICOM tag (0040,0254) violates its value representation: DICOM element is not present!");
    EXPECT_TRUE(log->hasLine("ERROR", std::string("SCP-7: ") + cond.text()));
}

// ---------------------------------------------------------------------------
// Status details

TEST(wlProviderDicomStatusDetail, ANullElementAddsNothing) {
    // With a null element, nothing is printed and no detail dataset is created.
    wlDimseStatus status(DimseStatus::IdentifierDoesNotMatchSOPClass);
    EXPECT_EQ(TestProvider().AddStatusDetail(status, nullptr), "");
    EXPECT_EQ(status.detail(), nullptr);
}

TEST(wlProviderDicomStatusDetail, TheErrorCommentGoesIntoTheDetail) {
    TestProvider provider;
    provider.setErrorComment("Syntax error in 1 or more matching keys");
    wlDimseStatus status(DimseStatus::IdentifierDoesNotMatchSOPClass);

    // The returned text is a printout that starts with "Status Detail:" and then gives the element
    // in dump form.
    const std::string printout = provider.AddStatusDetail(status, provider.getErrorComment());

    EXPECT_THAT(printout, StartsWith("Status Detail:\n(0000,0902) LO [Syntax error in 1 or more matching keys]"));
    ASSERT_NE(status.detail(), nullptr);
    OFString comment;
    EXPECT_TRUE(status.detail()->findAndGetOFString(DCM_ErrorComment, comment).good());
    EXPECT_EQ(comment, "Syntax error in 1 or more matching keys");
    // The status owns a copy: the provider's element stays its own.
    EXPECT_NE(static_cast<DcmObject*>(provider.getErrorComment()), status.detail()->getElement(0));
}

// Each call to addUnsupportedKey adds one tag. Both tags end up in the one AT element, so the
// printout joins them with a backslash and its VM is 2.
TEST(wlProviderDicomStatusDetail, OffendingElementsNameEveryTag) {
    TestProvider provider;
    provider.addUnsupportedKey(DCM_Modality);
    provider.addUnsupportedKey(DCM_PatientSize);
    wlDimseStatus status(DimseStatus::PendingWarning);

    const std::string printout = provider.AddStatusDetail(status, provider.getUnsupportedKeys());

    EXPECT_THAT(printout, HasSubstr("(0000,0901) AT (0008,0060)\\(0010,1020)"));
    EXPECT_THAT(printout, testing::Not(HasSubstr("INTERNAL ERROR")));
    DcmElement* element = nullptr;
    ASSERT_TRUE(status.detail()->findAndGetElement(DCM_OffendingElement, element).good());
    EXPECT_EQ(element->getVM(), 2u);
}

// A US element is not a detail type the method takes. The status still gets a detail dataset, but
// that dataset holds no elements (card 0).
TEST(wlProviderDicomStatusDetail, AnotherVRAddsNothingButLeavesTheDetail) {
    DcmUnsignedShort number(DCM_NumberOfCompletedSuboperations);
    number.putUint16(3);
    wlDimseStatus status(DimseStatus::UnableToProcess);

    const std::string printout = TestProvider().AddStatusDetail(status, &number);

    EXPECT_EQ(printout, "Status Detail:\nAddStatusDetail: unsupported status detail type: US");
    ASSERT_NE(status.detail(), nullptr);
    EXPECT_EQ(status.detail()->card(), 0u);
}

// 70 characters go past the 64 that LO allows. The printout reports the internal error, yet the
// element is still put into the detail.
TEST(wlProviderDicomStatusDetail, ATooLongCommentIsAddedWithAnInternalError) {
    TestProvider provider;
    provider.setErrorComment(std::string(70, 'x'));
    wlDimseStatus status(DimseStatus::UnableToProcess);

    const std::string printout = provider.AddStatusDetail(status, provider.getErrorComment());

    EXPECT_THAT(printout, HasSubstr("AddStatusDetail: INTERNAL ERROR: value too large (max 64) for LO: "));
    EXPECT_TRUE(status.detail()->tagExists(DCM_ErrorComment));
}

// With no comment set and no keys added, each getter returns nullptr instead of an empty element,
// so AddStatusDetail is never handed an empty value.
TEST(wlProviderDicomStatusDetail, ElementsWithoutValueAreNotOffered) {
    TestProvider provider;
    EXPECT_EQ(provider.getErrorComment(), nullptr);
    EXPECT_EQ(provider.getOffendingElements(), nullptr);
    EXPECT_EQ(provider.getUnsupportedKeys(), nullptr);
}

// takeDetail hands the dataset to the caller and leaves the status without one. The status code
// stays as it was.
TEST(wlDimseStatus, HandsItsDetailOver) {
    wlDimseStatus status(DimseStatus::Pending);
    status.setDetail(std::make_unique<DcmDataset>());
    std::unique_ptr<DcmDataset> detail = status.takeDetail();
    EXPECT_NE(detail, nullptr);
    EXPECT_EQ(status.detail(), nullptr);
    EXPECT_EQ(status.status, DimseStatus::Pending);
}

// ---------------------------------------------------------------------------
// Reading values

TEST(wlProviderDicomRead, NumbersAreJoinedByBackslashes) {
    // An unsigned short element with two values, at positions 0 and 1.
    DcmDataset dataset;
    auto* numbers = new DcmUnsignedShort(DcmTag(DCM_NumberOfCompletedSuboperations));
    numbers->putUint16(1, 0);
    numbers->putUint16(2, 1);
    // The true argument to insert replaces any element with the same tag.
    ASSERT_TRUE(dataset.insert(numbers, true).good());
    std::string value = "unchanged";

    // With the last argument false, the numbers come back as text separated by backslashes. The
    // next test passes true and expects the text decoded into UTF-8.
    EXPECT_TRUE(
        wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_NumberOfCompletedSuboperations), value, false).good());
    EXPECT_EQ(value, "1\\2");
}

TEST(wlProviderDicomRead, TextIsDecodedFromTheItemsCharacterSetIntoUtf8) {
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    DcmItem* step = nullptr;
    // The name sits inside a sequence item, while the character set is on the dataset. The search
    // goes into the item and decodes with ISO_IR 100, so the single byte is stored as the two
    // bytes expected below.
    ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step).good());
    step->putAndInsertString(DCM_ScheduledPerformingPhysicianName, "M\xFCller^Hans");
    std::string value;

    EXPECT_TRUE(
        wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_ScheduledPerformingPhysicianName), value, true).good());
    EXPECT_EQ(value, "M\xC3\xBCller^Hans");
}

TEST(wlProviderDicomRead, AnAbsentOrEmptyValueLeavesTheTextAlone) {
    DcmDataset dataset;
    dataset.insertEmptyElement(DCM_PatientName);
    std::string value = "unchanged";
    // An absent tag gives EC_TagNotFound, while an empty element gives a good result. In both
    // cases the string keeps the value it had.
    EXPECT_EQ(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_PatientID), value, false), EC_TagNotFound);
    EXPECT_TRUE(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_PatientName), value, false).good());
    EXPECT_EQ(value, "unchanged");
}

// ---------------------------------------------------------------------------
// Value operations of the query builder

TEST(wlProviderDicomValues, PadTimeValue) {
    struct Case {
        DcmTagKey tag;
        const char* value;
        const char* expected;
    };
    // Only time tags are padded: "0930" becomes "093000" and "09" becomes "090000". A value that
    // already has six digits or a fraction is left alone. The date tag keeps "0930" as it is.
    for (const Case& c : {Case{DCM_ScheduledProcedureStepStartTime, "0930", "093000"},
                          Case{DCM_ScheduledProcedureStepStartTime, "09", "090000"},
                          Case{DCM_ScheduledProcedureStepStartTime, "093015", "093015"},
                          Case{DCM_ScheduledProcedureStepStartTime, "093015.5", "093015.5"},
                          Case{DCM_ScheduledProcedureStepStartDate, "0930", "0930"}}) {
        std::string value = c.value;
        wlProviderDicom::padTimeValue(c.tag, value);
        EXPECT_EQ(value, c.expected) << c.value;
    }
}

TEST(wlProviderDicomValues, StripTimeFraction) {
    for (const auto& [value, expected] :
         {std::pair{"101500.5", "101500"}, std::pair{"10.5.1", "10"}, std::pair{"1015", "1015"}, std::pair{".5", ""}}) {
        std::string text = value;
        wlProviderDicom::stripTimeFraction(text);
        EXPECT_EQ(text, expected) << value;
    }
}

TEST(wlProviderDicomValues, SplitRange) {
    struct Case {
        const char* range;
        const char* lower;
        const char* upper;
    };
    // The split comes at the first hyphen. Either side may be empty, as with "-0930" and "-". In
    // "20240101-20240131-x" everything after the first hyphen, later hyphens included, becomes the
    // upper bound.
    for (const Case& c : {Case{"0800-1200", "0800", "1200"}, Case{"-0930", "", "0930"}, Case{"0800-", "0800", ""},
                          Case{"-", "", ""}, Case{"20240101-20240131-x", "20240101", "20240131-x"}}) {
        const auto range = wlProviderDicom::splitRange(c.range);
        EXPECT_EQ(range.lower, c.lower) << c.range;
        EXPECT_EQ(range.upper, c.upper) << c.range;
    }
}

}  // namespace
