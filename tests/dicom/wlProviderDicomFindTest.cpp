/*
 * Tests a DICOM worklist find provider: its tables of matching and return keys, how startFind
 * turns the request's identifier into a search mask, which identifiers it refuses with 0xA900
 * before any query, how a calling entity's forced values and character set enter the mask, and the
 * order and statuses of its responses. Most tests run through SearchMaskFixture, whose provider's
 * database can never be opened, so an accepted mask ends at the query with 0xC000 and the captured
 * log shows whether analysis got that far. Masks are compared as flattened "Name=value" lines,
 * which flatten emits in DCMTK's tag order.
 */
#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "FindRequest.h"

#include "database/wlDatasourceSqlite.h"
#include "platform/Clock.h"

#include "support/LocalTime.h"
#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpath.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dicom_test::request;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The elements of an item as lines "Name=value" (raw bytes), a sequence as
// "Name[i].Key=value" per element of item i, an empty item as "Name[i]" and a
// sequence without items as "Name[]", in the item's order.
void flatten(DcmItem& item, const std::string& prefix, std::vector<std::string>& lines) {
    // Walks the item's elements by index. DCMTK keeps an item's elements in ascending tag order,
    // so the lines come out in tag order, not in the order the request was built. That is why
    // expected masks list PatientName before PatientWeight.
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        const std::string name = prefix + DcmTag(element->getTag()).getTagName();
        if (element->ident() != EVR_SQ) {
            OFString value;
            (void)element->getOFStringArray(value, false);
            lines.push_back(name + "=" + value.c_str());
            continue;
        }
        // The VR is SQ here, so the element is a DcmSequenceOfItems. A sequence tag sent with
        // another VR takes the text branch above, whatever its dictionary VR.
        auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
        // A sequence with no items still leaves a line, so an expected mask can tell an empty
        // sequence from an absent one.
        if (sequence.card() == 0) lines.push_back(name + "[]");
        for (unsigned long n = 0; n < sequence.card(); ++n) {
            const std::string itemName = name + "[" + std::to_string(n) + "]";
            // An empty item yields no lines from the recursion, so it gets its own line. A
            // non-empty item shows only through its children's prefixed lines.
            if (sequence.getItem(n)->card() == 0) lines.push_back(itemName);
            flatten(*sequence.getItem(n), itemName + ".", lines);
        }
    }
}

std::vector<std::string> flatten(const DcmItem& item) {
    std::vector<std::string> lines;
    // The recursive overload takes a non-const item because it calls DCMTK accessors that are
    // non-const; this overload only reads.
    flatten(const_cast<DcmItem&>(item), "", lines);
    return lines;
}

// The lines of an expanded Scheduled Procedure Step Sequence item.
std::vector<std::string> expandedStep(const std::string& prefix = "ScheduledProcedureStepSequence[0].") {
    // Lists the 15 plain keys of the step item and the four lines of its single
    // ScheduledProtocolCodeSequence item, all with empty values and in the tag order flatten
    // emits. sequenceExpansion's 16 entries for the step sequence are these 15 keys plus the
    // nested sequence.
    std::vector<std::string> lines;
    for (const char* key :
         {"Modality=", "RequestedContrastAgent=", "ScheduledStationAETitle=", "ScheduledProcedureStepStartDate=",
          "ScheduledProcedureStepStartTime=", "ScheduledProcedureStepEndDate=", "ScheduledProcedureStepEndTime=",
          "ScheduledPerformingPhysicianName=", "ScheduledProcedureStepDescription=",
          "ScheduledProtocolCodeSequence[0].CodeValue=", "ScheduledProtocolCodeSequence[0].CodingSchemeDesignator=",
          "ScheduledProtocolCodeSequence[0].CodingSchemeVersion=", "ScheduledProtocolCodeSequence[0].CodeMeaning=",
          "ScheduledProcedureStepID=", "ScheduledStationName=", "ScheduledProcedureStepLocation=", "PreMedication=",
          "ScheduledProcedureStepStatus=", "CommentsOnTheScheduledProcedureStep="}) {
        lines.push_back(prefix + key);
    }
    return lines;
}

// Takes the first vector by value, so the caller's list is copied or moved and then extended. This
// lets a table row put fixed lines in front of expandedStep().
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A provider of association 7 whose database cannot be opened: every search
// that gets as far as the query ends with 0xC000 and "database query failed",
// and the log shows whether it got there.
class SearchMaskFixture {
protected:
    // The datasource gets association "7" and a path below a subdirectory of the temporary
    // directory that nothing creates, so opening the database fails. The provider's log lines
    // carry the prefix SCP-7, and checks is passed through unchanged.
    std::unique_ptr<wlProviderDicomFind> makeProvider(wlProviderChecks checks = {}) {
        auto source = std::make_unique<Database::wlDatasourceSqlite>("7", dir_ / "missing" / "worklist.db");
        return std::make_unique<wlProviderDicomFind>(7, checks, std::move(source));
    }

    // True only if analysis accepted the mask: this debug line is logged on the way to the
    // database, and refused identifiers never produce it.
    bool queried() const { return log_->hasLine("DEBUG", "SCP-7: Determining matching records from database"); }

    // startFind on identifier with a new provider (provider_), given the
    // calling entity when there is one; status_ holds the outcome.
    OFCondition find(const DcmDataset* identifier, wlProviderChecks checks = {},
                     const std::optional<Config::DicomEntity>& caller = {}) {
        // A fresh provider for each call keeps state such as unsupportedKeyFound and the error
        // comment from one search out of the next. The test that checks reuse builds its own
        // provider instead.
        provider_ = makeProvider(checks);
        if (caller) provider_->setEntity(*caller);
        // Reset to Pending before each search, so a status left by an earlier call cannot satisfy
        // an assertion.
        status_ = wlDimseStatus(DimseStatus::Pending);
        return provider_->startFind(identifier, status_);
    }
    // Shorthand for an identifier built on the stack and checked with the default checks.
    OFCondition find(const DcmDataset& identifier, const std::optional<Config::DicomEntity>& caller = {}) {
        return find(&identifier, {}, caller);
    }

    // The analysed mask, flattened.
    std::vector<std::string> mask() const { return flatten(provider_->searchMask()); }
    // Non-const access to the mask for DCMTK and findAndGetString lookups. The provider owns the
    // dataset, so the reference holds only while provider_ lives and until the next find replaces
    // it.
    DcmUnicodeDataset& maskDataset() const { return const_cast<DcmUnicodeDataset&>(provider_->searchMask()); }

    // Holds the provider from the last find, so mask() and unsupportedKeyFound() read that
    // search's state.
    std::unique_ptr<wlProviderDicomFind> provider_;
    wlDimseStatus status_{DimseStatus::Pending};

    // Root of the database path. The subdirectory below it that does not exist is what makes the
    // open fail.
    testing_support::TempDir dir_;
    // Captures the provider's log lines for queried() and for the tests' hasLine and contains
    // checks.
    testing_support::ScopedMemoryLog log_;
};

// ---------------------------------------------------------------------------
// The key tables

TEST(wlProviderDicomFindKeys, TablesHoldTheirKeys) {
    // There are 17 matching keys and 83 return keys. A change to either table must be reflected
    // here and in the classification cases below.
    EXPECT_EQ(wlProviderDicomFind::matchingKeys().size(), 17u);
    EXPECT_EQ(wlProviderDicomFind::returnKeys().size(), 83u);
    const DcmTagKey step = DCM_ScheduledProcedureStepSequence;
    // The step sequence expands to 16 entries: 15 keys plus the nested
    // ScheduledProtocolCodeSequence, whose own four keys appear in expandedStep. A sequence that
    // is not supported has no expansion at all.
    EXPECT_EQ(wlProviderDicomFind::sequenceExpansion(step).size(), 16u);
    EXPECT_EQ(wlProviderDicomFind::sequenceExpansion(DCM_ReferencedPatientSequence).size(), 2u);
    EXPECT_THAT(wlProviderDicomFind::sequenceExpansion(DCM_ReferencedImageSequence), IsEmpty());
}

// One classification case: whether tag counts as a matching key and as a return key when it
// appears directly in context.
struct KeyCase {
    DcmTagKey tag;
    const DcmTagKey* context;  // null: top level
    bool matching;
    bool returned;
};

// These are named constants rather than temporaries because KeyCase stores a pointer to its
// context, and that pointer must outlive the case table.
const DcmTagKey stepContext = DCM_ScheduledProcedureStepSequence;
const DcmTagKey protocolContext = DCM_ScheduledProtocolCodeSequence;
const DcmTagKey procedureCodeContext = DCM_RequestedProcedureCodeSequence;
const DcmTagKey studyContext = DCM_ReferencedStudySequence;

TEST(wlProviderDicomFindKeys, ClassifyByContext) {
    // The same tag changes class with its context. Modality is neither kind of key at the top
    // level but a matching key in the step item. Code keys are return keys only inside code
    // sequences, and a top-level key such as PatientName is rejected inside the step item.
    const KeyCase cases[] = {
        {DCM_PatientName, nullptr, true, true},
        {DCM_PatientBirthDate, nullptr, true, true},
        {DCM_AccessionNumber, nullptr, true, true},
        {DCM_InstitutionName, nullptr, true, true},
        {DCM_PatientWeight, nullptr, false, true},
        {DCM_ScheduledProcedureStepSequence, nullptr, false, true},
        {DCM_RETIRED_OtherPatientIDs, nullptr, false, true},
        {DCM_Modality, nullptr, false, false},
        {DCM_Modality, &stepContext, true, true},
        {DCM_ScheduledStationAETitle, &stepContext, true, true},
        {DCM_ScheduledProcedureStepStartTime, &stepContext, true, true},
        {DCM_ScheduledProcedureStepEndDate, &stepContext, false, true},
        {DCM_ScheduledProtocolCodeSequence, &stepContext, false, true},
        {DCM_ScheduledProtocolCodeSequence, nullptr, false, false},
        {DCM_PatientName, &stepContext, false, false},
        {DCM_CodeValue, &protocolContext, false, true},
        {DCM_CodeMeaning, &procedureCodeContext, false, true},
        {DCM_CodeValue, nullptr, false, false},
        {DCM_ReferencedSOPInstanceUID, &studyContext, false, true},
        {DCM_ReferencedSOPInstanceUID, &stepContext, false, false},
    };
    for (const KeyCase& c : cases) {
        // Labels each failure with tag and context, since otherwise the loop reports only the line
        // of the failing check.
        const std::string where = std::string(DcmTag(c.tag).getTagName()) + " in " +
                                  (c.context ? DcmTag(*c.context).getTagName() : "top level");
        EXPECT_EQ(wlProviderDicomFind::isMatchingKey(c.tag, c.context), c.matching) << where;
        EXPECT_EQ(wlProviderDicomFind::isReturnKey(c.tag, c.context), c.returned) << where;
    }
}

// ---------------------------------------------------------------------------
// Analysis and expansion

struct MaskCase {
    // Test name, used both by PrintTo and as the suffix of the instantiated test's name.
    const char* name;
    // Elements of the identifier, written in the same notation as flatten's lines; a bare name
    // gives an empty element or an empty sequence.
    std::vector<std::string> request;
    // Expected flattened mask after analysis, in tag order.
    std::vector<std::string> mask;
    // Expected value of unsupportedKeyFound() after analysis.
    bool unsupportedKeyFound;
    std::vector<std::string> warnings;  // warning lines, in order
};

// Makes gtest print a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.name;
}

// Logged for an empty supported sequence in the request. An empty item inside the sequence is
// filled the same way but without this warning.
const std::string emptyStepWarning =
    "SCP-7: Empty sequence (ScheduledProcedureStepSequence) encountered within the query, treating as if an empty "
    "item within the sequence has been sent.";

// Each row exercises one analysis rule. An empty supported sequence or item gets its expansion,
// only the first item of a sequence is kept, and a lone dash, with or without blanks, becomes
// empty while a real range stays. A return key's value is cleared, and an unsupported element or
// sequence is removed and sets unsupportedKeyFound. Warnings follow the walk in tag order: the
// top-level (0040,0008) sequence is reported before PatientName inside the (0040,0100) step item,
// and extra items are cut before the kept item's values are checked.
const MaskCase maskCases[] = {
    {"AnEmptyStepSequenceIsFilled",
     {"PatientName", "ScheduledProcedureStepSequence"},
     concat({"PatientName="}, expandedStep()),
     false,
     {emptyStepWarning}},
    {"AnEmptyItemIsFilledWithoutWarning", {"ScheduledProcedureStepSequence[0]"}, expandedStep(), false, {}},
    {"AnEmptyCodeSequenceGetsItsFourKeys",
     {"RequestedProcedureCodeSequence"},
     {"RequestedProcedureCodeSequence[0].CodeValue=", "RequestedProcedureCodeSequence[0].CodingSchemeDesignator=",
      "RequestedProcedureCodeSequence[0].CodingSchemeVersion=", "RequestedProcedureCodeSequence[0].CodeMeaning="},
     false,
     {"SCP-7: Empty sequence (RequestedProcedureCodeSequence) encountered within the query, treating as if an empty "
      "item within the sequence has been sent."}},
    {"OnlyTheFirstOfThreeItemsStays",
     {"ScheduledProcedureStepSequence[0].Modality=MR", "ScheduledProcedureStepSequence[1].Modality=CT",
      "ScheduledProcedureStepSequence[2].Modality=US"},
     {"ScheduledProcedureStepSequence[0].Modality=MR"},
     false,
     {"SCP-7: More than one item in sequence (ScheduledProcedureStepSequence) within the query encountered, "
      "discarding all items except for the first one."}},
    {"ALoneDashIsNoCondition",
     {"PatientBirthDate=-", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate= - ",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=-"},
     {"PatientBirthDate=", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime="},
     false,
     {}},
    {"RangesStay",
     {"ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101-20240131",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=0800-1200"},
     {"ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101-20240131",
      "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=0800-1200"},
     false,
     {}},
    {"AReturnKeyValueIsCleared",
     {"PatientWeight=80", "PatientName=Doe*"},
     {"PatientName=Doe*", "PatientWeight="},
     false,
     {"SCP-7: Non-empty return key attribute (PatientWeight) encountered in the search mask. The specified value "
      "will be cleared."}},
    {"ModalityAtTheTopLevelIsUnsupported",
     {"Modality=MR", "PatientName=Doe*"},
     {"PatientName=Doe*"},
     true,
     {"SCP-7: Unsupported (non-sequence) attribute (Modality) encountered in the search mask. This attribute will "
      "not be existent in any result dataset."}},
    {"AnUnsupportedSequenceIsRemoved",
     {"ReferencedImageSequence[0].ReferencedSOPClassUID=1.2.3", "PatientID=42"},
     {"PatientID=42"},
     true,
     {"SCP-7: Unsupported (sequence) attribute (ReferencedImageSequence) encountered in the search mask. This "
      "attribute will not be existent in any result dataset."}},
    {"KeysOutsideTheirSequenceAreRemoved",
     {"ScheduledProcedureStepSequence[0].PatientName=Doe", "ScheduledProcedureStepSequence[0].Modality=MR",
      "ScheduledProtocolCodeSequence[0].CodeValue=X"},
     {"ScheduledProcedureStepSequence[0].Modality=MR"},
     true,
     {"SCP-7: Unsupported (sequence) attribute (ScheduledProtocolCodeSequence) encountered in the search mask. This "
      "attribute will not be existent in any result dataset.",
      "SCP-7: Unsupported (non-sequence) attribute (PatientName) encountered in the search mask. This attribute "
      "will not be existent in any result dataset."}},
    {"TheCharacterSetStaysAtEveryLevel",
     {"SpecificCharacterSet=ISO_IR 100", "ScheduledProcedureStepSequence[0].SpecificCharacterSet=ISO_IR 100",
      "ScheduledProcedureStepSequence[0].Modality=MR"},
     {"SpecificCharacterSet=ISO_IR 100", "ScheduledProcedureStepSequence[0].SpecificCharacterSet=ISO_IR 100",
      "ScheduledProcedureStepSequence[0].Modality=MR"},
     false,
     {}},
    {"NestedCodeItemsAreCut",
     {"ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeValue=A",
      "ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[1].CodeValue=B"},
     {"ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeValue="},
     false,
     {"SCP-7: More than one item in sequence (ScheduledProtocolCodeSequence) within the query encountered, "
      "discarding all items except for the first one.",
      "SCP-7: Non-empty return key attribute (CodeValue) encountered in the search mask. The specified value will "
      "be cleared."}},
};

// Combines the fixture with value parameters; each instance gets its own fixture, and so its own
// provider, temporary directory and log.
class SearchMaskTest : public SearchMaskFixture, public testing::TestWithParam<MaskCase> {};

TEST_P(SearchMaskTest, IsAnalysedAndExpanded) {
    const MaskCase& c = GetParam();
    DcmDataset identifier = request(c.request);
    const OFCondition cond = find(identifier);

    EXPECT_THAT(mask(), ElementsAreArray(c.mask));
    EXPECT_EQ(provider_->unsupportedKeyFound(), c.unsupportedKeyFound);
    std::vector<std::string> warnings;
    // Only WARN lines are collected, and their order must match the case's list exactly.
    for (const auto& line : log_->lines()) {
        if (line.level == "WARN") warnings.push_back(line.text);
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings));
    // A valid mask goes on to the query (which fails here: no database).
    EXPECT_TRUE(queried());
    // 0xC000 with this condition text shows that the search stopped at the database that cannot be
    // opened, not during analysis.
    EXPECT_STREQ(cond.text(), "database query failed");
    EXPECT_EQ(status_.status, DimseStatus::UnableToProcess);
}

// Names each instance after its case, so a failure reads e.g.
// wlProviderDicomFind/SearchMaskTest.IsAnalysedAndExpanded/RangesStay.
INSTANTIATE_TEST_SUITE_P(wlProviderDicomFind, SearchMaskTest, testing::ValuesIn(maskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain fixture for tests that build their identifier by hand or need more than the table gives.
class SearchMask : public SearchMaskFixture, public testing::Test {};

TEST_F(SearchMask, BlanksAroundAStartDateAreRemoved) {
    DcmDataset identifier;
    DcmItem* step = nullptr;
    // findOrCreateSequenceItem creates the sequence and its first item, so step points at item 0.
    ASSERT_TRUE(identifier.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step).good());
    // Leading blanks and a tab plus trailing blanks around an otherwise valid date; the mask must
    // hold the bare date.
    ASSERT_TRUE(step->putAndInsertString(DCM_ScheduledProcedureStepStartDate, " \t20240101  ").good());
    find(identifier);
    EXPECT_THAT(mask(),
                ElementsAreArray({"ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101"}));
}

TEST_F(SearchMask, GroupLengthsAndPaddingAreDropped) {
    DcmDataset identifier = request({"PatientName=Doe"});
    // A group length element (element 0000) for group 0010, holding an arbitrary 12. The mask must
    // drop it silently, without counting it as an unsupported key.
    ASSERT_TRUE(identifier.putAndInsertUint32(DcmTagKey(0x0010, 0x0000), 12).good());
    find(identifier);
    EXPECT_THAT(mask(), ElementsAreArray({"PatientName=Doe"}));
    EXPECT_FALSE(provider_->unsupportedKeyFound());
}

// Attributes that arrive with a VR their tag never has (explicit VR lets a
// peer say anything): a sequence key as text, a matching key as a sequence.
TEST_F(SearchMask, ASequenceKeySentAsTextIsUnsupported) {
    DcmDataset identifier = request({"PatientName=Doe"});
    // A text element carrying the sequence's tag with VR LO. The provider must remove it and flag
    // an unsupported key instead of treating it as the step sequence.
    auto text = std::make_unique<DcmLongString>(DcmTag(DCM_ScheduledProcedureStepSequence, EVR_LO));
    text->putString("MR");
    ASSERT_TRUE(identifier.insert(text.release()).good());
    find(identifier);
    EXPECT_THAT(mask(), ElementsAreArray({"PatientName=Doe"}));
    EXPECT_TRUE(provider_->unsupportedKeyFound());
}

TEST_F(SearchMask, AMatchingKeySentAsASequenceIsRefused) {
    DcmDataset identifier;
    // PatientName with VR SQ and one empty item. A matching key in this form refuses the whole
    // search, unlike the text-typed sequence above, which is only removed.
    auto sequence = std::make_unique<DcmSequenceOfItems>(DcmTag(DCM_PatientName, EVR_SQ));
    sequence->append(new DcmItem);
    ASSERT_TRUE(identifier.insert(sequence.release()).good());
    EXPECT_STREQ(find(identifier).text(), "invalid query search mask");
    EXPECT_EQ(status_.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    // The refusal happens before the database is touched.
    EXPECT_FALSE(queried());
}

TEST_F(SearchMask, NoIdentifierGivesAnEmptyMask) {
    // A null identifier leaves nothing to analyse, and the mask stays empty.
    find(nullptr);
    EXPECT_THAT(mask(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Invalid matching keys

struct InvalidCase {
    const char* name;
    std::vector<std::string> request;
    // Passed to the provider. With {true, false}, used by the rows named Unchecked, a malformed
    // value no longer refuses the search.
    wlProviderChecks checks;
    // Whether startFind must refuse with 0xA900; otherwise the search must reach the query.
    bool refused;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

// Refused rows: a birth date with dashes, an AE title of 17 characters (one over the 16 the AE VR
// allows), a time with colons, and a byte the declared set cannot decode. The last stays refused
// with {true, false}. A malformed return key such as PatientSize=tall is cleared, not refused.
const InvalidCase invalidCases[] = {
    {"ABirthDateWithDashes", {"PatientName=Doe", "PatientBirthDate=1970-01-01"}, {}, true},
    {"ABirthDateWithDashesUnchecked", {"PatientName=Doe", "PatientBirthDate=1970-01-01"}, {true, false}, false},
    {"AStationTitleOf17Letters",
     {"ScheduledProcedureStepSequence[0].ScheduledStationAETitle=SEVENTEEN-LETTERS"},
     {},
     true},
    {"AStartTimeWithColons", {"ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=08:30"}, {}, true},
    // 0xD2 is no character of ISO 8859-7.
    {"AByteTheDeclaredSetLacks", {"SpecificCharacterSet=ISO_IR 126", "PatientName=\xD2"}, {}, true},
    // Whether a value can be read is no matter of the value check.
    {"AByteTheDeclaredSetLacksUnchecked", {"SpecificCharacterSet=ISO_IR 126", "PatientName=\xD2"}, {true, false}, true},
    {"AnInvalidReturnKeyIsOnlyCleared", {"PatientBirthDate=19700101", "PatientSize=tall"}, {}, false},
};

// One fixture per row, so each row starts with its own provider and log.
class InvalidKeyTest : public SearchMaskFixture, public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidKeyTest, RefusesWith0xA900AndNoQuery) {
    const InvalidCase& c = GetParam();
    DcmDataset identifier = request(c.request);
    const OFCondition cond = find(&identifier, c.checks);

    // Accepted rows only have to get past analysis. Their status is whatever the failed query
    // leaves, which must not be the refusal.
    if (!c.refused) {
        EXPECT_TRUE(queried());
        EXPECT_NE(status_.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
        return;
    }
    EXPECT_STREQ(cond.text(), "invalid query search mask");
    EXPECT_EQ(status_.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    // The refusal carries a status detail with exactly one element, the Error Comment (0000,0902).
    ASSERT_NE(status_.detail(), nullptr);
    EXPECT_EQ(status_.detail()->card(), 1u);
    OFString comment;
    EXPECT_TRUE(status_.detail()->findAndGetOFString(DCM_ErrorComment, comment).good());
    EXPECT_EQ(comment, "Syntax error in 1 or more matching keys");
    EXPECT_TRUE(log_->hasLine("ERROR", "SCP-7: Invalid query search mask"));
    // The status detail is also logged at WARN in DCMTK's dump form: tag, VR and value in
    // brackets.
    EXPECT_TRUE(
        log_->contains("SCP-7: Status Detail:\n(0000,0902) LO [Syntax error in 1 or more matching keys]", "WARN"));
    EXPECT_FALSE(queried());
    // After a refusal, neither the query nor the attempt to open the database happens.
    EXPECT_FALSE(log_->contains("Failed to open database"));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFind, InvalidKeyTest, testing::ValuesIn(invalidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero byte in a matching key is the requester's invalid key, refused with
// 0xA900 and the syntax-error text whether values are checked or not: no
// DICOM text holds one, and the database would read the value only up to it.
struct ZeroByteCase {
    const char* name;
    DcmTagKey tag;
    bool inStep;        // in the Scheduled Procedure Step Sequence's item
    std::string value;  // holds the zero byte
    wlProviderChecks checks;
};

void PrintTo(const ZeroByteCase& c, std::ostream* os) {
    *os << c.name;
}

using namespace std::string_literals;

// The s suffix makes each value a std::string whose size counts the zero bytes and everything
// after them; a plain literal would end at the first zero. The rows put a zero inside a value,
// alone, as trailing padding and inside the step item, with and without value checks.
const ZeroByteCase zeroByteCases[] = {
    {"InAPatientId", DCM_PatientID, false, "P1\0' OR 1=1"s, {}},
    {"InAPatientNameUnchecked", DCM_PatientName, false, "Doe\0^John"s, {true, false}},
    {"AloneInAnAccessionNumber", DCM_AccessionNumber, false, "\0\0"s, {}},
    {"AsPaddingOfAPatientId", DCM_PatientID, false, "P1\0"s, {true, false}},
    {"InAStationTitle", DCM_ScheduledStationAETitle, true, "CT\0*"s, {}},
    {"AfterAStartDateUnchecked", DCM_ScheduledProcedureStepStartDate, true, "20240115\0"s, {true, false}},
};

class ZeroByteTest : public SearchMaskFixture, public testing::TestWithParam<ZeroByteCase> {};

TEST_P(ZeroByteTest, RefusesWith0xA900) {
    const ZeroByteCase& c = GetParam();
    // PatientName and a step item with ScheduledProcedureStepID make the mask valid apart from the
    // value put in below. They also make sure the step item exists for the in-step rows.
    DcmDataset identifier = request({"PatientName", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID"});
    DcmItem* holder = &identifier;
    if (c.inStep) {
        // holder moves to item 0 of the step sequence for keys that belong there.
        ASSERT_TRUE(identifier.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, holder, 0).good());
    }
    // The explicit length stores every byte, zeros included, and OFTrue replaces the empty
    // PatientName already in the request for that row.
    ASSERT_TRUE(holder->putAndInsertString(c.tag, c.value.data(), static_cast<Uint32>(c.value.size()), OFTrue).good());

    const OFCondition cond = find(&identifier, c.checks);
    EXPECT_STREQ(cond.text(), "invalid query search mask");
    EXPECT_EQ(status_.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    ASSERT_NE(status_.detail(), nullptr);
    OFString comment;
    EXPECT_TRUE(status_.detail()->findAndGetOFString(DCM_ErrorComment, comment).good());
    EXPECT_EQ(comment, "Syntax error in 1 or more matching keys");
    // The warning names the offending key by its dictionary name, e.g. "Matching key attribute
    // (PatientID) holds a zero byte".
    EXPECT_TRUE(log_->hasLine(
        "WARN", "SCP-7: Matching key attribute (" + std::string(DcmTag(c.tag).getTagName()) + ") holds a zero byte"));
    EXPECT_FALSE(queried());
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFind, ZeroByteTest, testing::ValuesIn(zeroByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchMask, ASecondSearchStartsWithACleanErrorComment) {
    // One provider serves both searches, unlike find(), to check that the first refusal's state
    // does not carry over.
    auto provider = makeProvider();
    DcmDataset invalid = request({"PatientBirthDate=1970-01-01"});
    wlDimseStatus first(DimseStatus::Pending);
    // The dashed birth date is refused with 0xA900 and the syntax-error comment.
    provider->startFind(&invalid, first);
    ASSERT_EQ(first.status, DimseStatus::IdentifierDoesNotMatchSOPClass);

    DcmDataset valid = request({"PatientBirthDate=19700101"});
    wlDimseStatus second(DimseStatus::Pending);
    // The valid date reaches the failed query. That status also carries a detail, and its Error
    // Comment must not repeat the first search's syntax-error text.
    provider->startFind(&valid, second);
    EXPECT_EQ(second.status, DimseStatus::UnableToProcess);
    OFString comment;
    ASSERT_NE(second.detail(), nullptr);
    second.detail()->findAndGetOFString(DCM_ErrorComment, comment);
    EXPECT_EQ(comment.find("Syntax error"), OFString_npos) << comment;
}

// A modality that writes ISO 8859-1 without (0008,0005): its key is read as
// such, never dropped.
TEST_F(SearchMask, AnUndeclaredLatin1KeyIsReadAsIsoIr100) {
    // Bytes above 0x7F with no SpecificCharacterSet in the request. The literal is split after
    // \xFC because a hex escape takes every following hex digit, and d is one.
    DcmDataset identifier = request({"PatientName=M\xFCller*", "PatientID=42",
                                     "ScheduledProcedureStepSequence[0].ScheduledStationName=S\xFC"
                                     "d"});
    find(identifier);

    EXPECT_TRUE(queried());
    DcmUnicodeDataset& dataset = maskDataset();
    std::string name, station;
    // findAndGetString returns the value converted to UTF-8, so the single ISO_IR 100 byte reads
    // back as two bytes. The last argument is true only for the key that sits in the step item.
    EXPECT_TRUE(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_PatientName), name, false).good());
    EXPECT_EQ(name, "M\xC3\xBCller*");
    EXPECT_TRUE(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_ScheduledStationName), station, true).good());
    EXPECT_EQ(station,
              "S\xC3\xBC"
              "d");
    // The provider records the set it assumed in the mask itself, so later reads decode the same
    // way.
    OFString characterSet;
    dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, characterSet);
    EXPECT_EQ(characterSet, "ISO_IR 100");
    // The warning names the key whose bytes fell outside the default repertoire.
    EXPECT_TRUE(log_->hasLine("WARN",
                              "SCP-7: Matching key attribute (PatientName) is not in the default character "
                              "repertoire; reading the request as ISO_IR 100"));
}

// A key that is undecodable in the set the request declares cannot be applied.
TEST_F(SearchMask, AKeyUnreadableInTheDeclaredSetIsRefused) {
    // Same input as the AByteTheDeclaredSetLacks rows; here the test checks the warning that names
    // the key.
    DcmDataset identifier = request({"SpecificCharacterSet=ISO_IR 126", "PatientName=\xD2"});
    find(identifier);
    EXPECT_EQ(status_.status, DimseStatus::IdentifierDoesNotMatchSOPClass);
    EXPECT_TRUE(log_->hasLine(
        "WARN", "SCP-7: Matching key attribute (PatientName) cannot be read in the character set of the request"));
}

// ---------------------------------------------------------------------------
// The calling entity

Config::DicomEntity entity(const std::string& characterSet = "") {
    // A calling entity with only name and AE title set; the AE title REMOTEAE appears in the
    // provider's debug lines. An empty characterSet leaves the choice of set to the request.
    Config::DicomEntity result;
    result.name = "Remote";
    result.AETitle = "REMOTEAE";
    result.characterSet = characterSet;
    return result;
}

TEST_F(SearchMask, ForcedModalityAndDateReplaceTheRequested) {
    // The clock is pinned to the last millisecond of a local day, so the TODAY start date must
    // come from that same local day.
    platform::ScopedClock clock([] { return testing_support::localTime(2026, 3, 5, 23, 59, 59, 999); });
    Config::DicomEntity forcing = entity();
    // Both forced values replace what the request sent in the step item: CT and an older date.
    forcing.modality = "MR";
    forcing.scheduledProcedureStartDate = Config::StartDateType::TODAY;
    DcmDataset identifier = request({"PatientName=", "ScheduledProcedureStepSequence[0].Modality=CT",
                                     "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20200101"});
    find(identifier, forcing);

    EXPECT_THAT(mask(),
                ElementsAreArray({"PatientName=", "ScheduledProcedureStepSequence[0].Modality=MR",
                                  "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20260305"}));
    // Each forced key logs a debug line with the entity's AE title and the value used.
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-7: Modality filter found for REMOTEAE: MR"));
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-7: ScheduledProcedureStepStartDate filter found for REMOTEAE: 20260305"));
}

TEST_F(SearchMask, AForcedValueCreatesTheStepSequence) {
    Config::DicomEntity forcing = entity();
    // The request has no step sequence. Forcing keys that belong in it makes the provider create
    // the sequence with one item holding just these two keys, without expanding it.
    forcing.scheduledStationAETitle = "CT01";
    forcing.scheduledStationName = "CT Raum 1";
    DcmDataset identifier = request({"PatientID=42"});
    find(identifier, forcing);

    EXPECT_THAT(mask(),
                ElementsAreArray({"PatientID=42", "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=CT01",
                                  "ScheduledProcedureStepSequence[0].ScheduledStationName=CT Raum 1"}));
}

// The forced institution is written in the mask's character set, so it reads
// back as configured whatever set the mask has.
struct InstitutionCase {
    const char* name;
    // Configured set for the entity; empty means none.
    const char* entityCharacterSet;
    const char* requestCharacterSet;  // null: the request has none
    const char* characterSet;         // (0008,0005) of the mask afterwards
    const char* bytes;                // the stored value
};

void PrintTo(const InstitutionCase& c, std::ostream* os) {
    *os << c.name;
}

// The mask's set is the entity's set when the provider knows it, otherwise the request's, and
// ISO_IR 100 when neither gives one. The stored institution is then one byte per character under
// ISO_IR 100, or the configured UTF-8 bytes under ISO_IR 192.
const InstitutionCase institutionCases[] = {
    {"EntityIsoIr100", "ISO_IR 100", nullptr, "ISO_IR 100",
     "Klinikum S\xFC"
     "d"},
    {"NoCharacterSetAnywhere", "", nullptr, "ISO_IR 100",
     "Klinikum S\xFC"
     "d"},
    {"RequestIsoIr192", "", "ISO_IR 192", "ISO_IR 192",
     "Klinikum S\xC3\xBC"
     "d"},
    {"EntityIsoIr192OverRequestIsoIr100", "ISO_IR 192", "ISO_IR 100", "ISO_IR 192",
     "Klinikum S\xC3\xBC"
     "d"},
    {"UnknownEntityCharacterSetIsIgnored", "ISO_IR 999", "ISO_IR 100", "ISO_IR 100",
     "Klinikum S\xFC"
     "d"},
};

class ForcedInstitutionTest : public SearchMaskFixture, public testing::TestWithParam<InstitutionCase> {};

TEST_P(ForcedInstitutionTest, IsEncodedInTheMasksCharacterSet) {
    const InstitutionCase& c = GetParam();
    Config::DicomEntity forcing = entity(c.entityCharacterSet);
    // Configured as UTF-8, and it must replace the request's InstitutionName=Elsewhere.
    forcing.institutionName =
        "Klinikum S\xC3\xBC"
        "d";
    DcmDataset identifier = request({"InstitutionName=Elsewhere", "PatientName="});
    if (c.requestCharacterSet != nullptr) {
        // The return value is not checked; a failed insert would show up as a wrong characterSet
        // below.
        identifier.putAndInsertString(DCM_SpecificCharacterSet, c.requestCharacterSet);
    }
    find(identifier, forcing);

    DcmUnicodeDataset& dataset = maskDataset();
    OFString characterSet, bytes;
    dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, characterSet);
    dataset.findAndGetOFStringArray(DCM_InstitutionName, bytes);
    EXPECT_EQ(characterSet, c.characterSet);
    EXPECT_EQ(bytes, c.bytes);
    std::string institution;
    // Reading back converts from the mask's set to UTF-8, so every row must yield the configured
    // value.
    EXPECT_TRUE(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_InstitutionName), institution, false).good());
    EXPECT_EQ(institution, forcing.institutionName);
    EXPECT_TRUE(log_->hasLine("DEBUG",
                              "SCP-7: InstitutionName filter found for REMOTEAE: Klinikum S\xC3\xBC"
                              "d"));
}

INSTANTIATE_TEST_SUITE_P(wlProviderDicomFind, ForcedInstitutionTest, testing::ValuesIn(institutionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchMask, TheEntitysCharacterSetReachesTheSequenceItems) {
    // Both sequences are sent empty, so they are expanded. Each new item, including the nested
    // protocol code item, must carry the entity's set.
    DcmDataset identifier =
        request({"PatientName=", "ScheduledProcedureStepSequence", "RequestedProcedureCodeSequence"});
    find(identifier, entity("ISO_IR 192"));

    std::vector<std::string> characterSets;
    // Keeps only the character set lines, which come out in tag order: top level first, then
    // RequestedProcedureCodeSequence (0032,1064), then ScheduledProcedureStepSequence (0040,0100)
    // and its nested item.
    for (const auto& line : mask()) {
        if (line.find("SpecificCharacterSet=") != std::string::npos) characterSets.push_back(line);
    }
    EXPECT_THAT(characterSets, ElementsAreArray({"SpecificCharacterSet=ISO_IR 192",
                                                 "RequestedProcedureCodeSequence[0].SpecificCharacterSet=ISO_IR 192",
                                                 "ScheduledProcedureStepSequence[0].SpecificCharacterSet=ISO_IR 192",
                                                 "ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0]."
                                                 "SpecificCharacterSet=ISO_IR 192"}));
    EXPECT_TRUE(log_->hasLine("DEBUG", "SCP-7: Preferred SpecificCharacterSet found for 'REMOTEAE': ISO_IR 192"));
}

// The forced station name goes into the step item; with no character set in
// the request it is still read back as configured.
TEST_F(SearchMask, AForcedStationNameReadsBackInTheStepItem) {
    Config::DicomEntity forcing = entity();
    // Configured as UTF-8, and it must replace the requested value Nord.
    forcing.scheduledStationName =
        "S\xC3\xBC"
        "d 1";
    DcmDataset identifier = request({"ScheduledProcedureStepSequence[0].ScheduledStationName=Nord"});
    // Neither the request nor the entity declares a character set here.
    find(identifier, forcing);

    DcmUnicodeDataset& dataset = maskDataset();
    std::string station;
    EXPECT_TRUE(wlProviderDicom::findAndGetString(dataset, DcmTag(DCM_ScheduledStationName), station, true).good());
    EXPECT_EQ(station, forcing.scheduledStationName);
}

// ---------------------------------------------------------------------------
// Responses and their statuses

class ResultsProvider : public wlProviderDicomFind {
public:
    using wlProviderDicomFind::wlProviderDicomFind;
    // Appends a response holding only PatientName to results(), the list nextResponse draws from,
    // so responses can be tested without a database.
    void addResult(const char* patientName) {
        auto response = std::make_unique<DcmUnicodeDataset>();
        response->putAndInsertString(DCM_PatientName, patientName);
        results().push_back(std::move(response));
    }
};

// Reads PatientName of a response; an absent element gives an empty string.
std::string patientName(DcmDataset& response) {
    OFString name;
    response.findAndGetOFString(DCM_PatientName, name);
    return name.c_str();
}

TEST(wlProviderDicomFindResults, GoOutLastFirstThenSuccess) {
    testing_support::ScopedMemoryLog log;
    // Runs the same sequence once with and once without warning status support on the calling
    // entity.
    for (const bool warnings : {true, false}) {
        // The provider is built with a null datasource; these tests only use responses added by
        // hand.
        ResultsProvider provider(7, {}, nullptr);
        Config::DicomEntity caller = entity();
        caller.supportWarningStatus = warnings;
        provider.setEntity(caller);
        // Modality at the top level is an unsupported key, so startFind sets unsupportedKeyFound,
        // which decides the pending status below.
        DcmDataset unsupported = request({"Modality=MR"});
        wlDimseStatus status(DimseStatus::Pending);
        provider.startFind(&unsupported, status);  // leaves unsupportedKeyFound
        provider.addResult("First");
        provider.addResult("Second");
        // The status is PendingWarning only when the entity supports warning status and an
        // unsupported key was found; otherwise it is plain Pending.
        const std::uint16_t pending = warnings ? DimseStatus::PendingWarning : DimseStatus::Pending;

        // Responses come out in reverse order of addition: Second, then First.
        auto response = provider.nextResponse(status);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(patientName(*response), "Second");
        EXPECT_EQ(status.status, pending);
        response = provider.nextResponse(status);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(patientName(*response), "First");
        EXPECT_EQ(status.status, pending);
        // With nothing left, nextResponse returns null and sets Success.
        EXPECT_EQ(provider.nextResponse(status), nullptr);
        EXPECT_EQ(status.status, DimseStatus::Success);
    }
}

TEST(wlProviderDicomFindResults, ACancelDeletesWhatIsLeft) {
    ResultsProvider provider(7, {}, nullptr);
    provider.addResult("First");
    provider.addResult("Second");
    wlDimseStatus status(DimseStatus::Pending);
    // Cancel discards the queued responses and reports Cancel. The next call then finds none and
    // sets Success.
    provider.cancelFind(status);
    EXPECT_EQ(status.status, DimseStatus::Cancel);
    EXPECT_EQ(provider.nextResponse(status), nullptr);
    EXPECT_EQ(status.status, DimseStatus::Success);
}

}  // namespace
