#include "dcmtools/DcmConditions.h"
#include "dcmtools/DcmUnicodeValues.h"
#include "platform/CodePage.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dcmtools::findAndGetWString;
using dcmtools::putAndInsertWString;
using dcmtools::setSpecificCharacterSet;

// The raw bytes of tag in item itself; nullopt when it is absent.
std::optional<std::string> bytesOf(DcmItem& item, const DcmTagKey& tag) {
    const char* value = nullptr;
    Uint32 length = 0;
    if (item.findAndGetString(tag, value, length, OFFalse).bad()) return std::nullopt;
    return value != nullptr ? std::string(value, length) : std::string();
}

std::optional<std::string> characterSetOf(DcmItem& item) { return bytesOf(item, DCM_SpecificCharacterSet); }

std::wstring read(DcmItem& item, const DcmTagKey& tag, bool searchIntoSub = false) {
    std::wstring value = L"<unread>";
    OFCondition result = findAndGetWString(item, tag, value, searchIntoSub);
    EXPECT_TRUE(result.good()) << result.text();
    return value;
}

void putBytes(DcmItem& item, const DcmTagKey& tag, const std::string& bytes) {
    ASSERT_TRUE(item.putAndInsertString(tag, bytes.data(), static_cast<Uint32>(bytes.size())).good());
}

DcmCharacterSetEntry entry(const char* definedTerm) {
    DcmCharacterSetEntry found;
    EXPECT_TRUE(DcmCharacterSetEntry::fromDefinedTerm(definedTerm, found)) << definedTerm;
    return found;
}

void expectCondition(const OFCondition& condition, unsigned short code, const char* text) {
    EXPECT_EQ(condition.module(), OFM_dcmdata);
    EXPECT_EQ(condition.code(), code);
    EXPECT_EQ(condition.status(), OF_error);
    EXPECT_STREQ(condition.text(), text);
}

// A worklist-like dataset: a name and an institution at the top and a
// scheduled step item (without a (0008,0005) of its own) with a physician.
class PatientDataset : public ::testing::Test {
protected:
    void SetUp() override {
        putBytes(dataset_, DCM_SpecificCharacterSet, "ISO_IR 100");
        putBytes(dataset_, DCM_PatientName, "M\xFCller^J\xFCrgen");
        putBytes(dataset_, DCM_Modality, "MR\xE9");  // not text: passed as it is
        ASSERT_TRUE(dataset_.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step_).good());
        putBytes(*step_, DCM_ScheduledPerformingPhysicianName, "Sch\xF6n^Ren\xE9");
    }

    DcmDataset dataset_;
    DcmItem* step_ = nullptr;  // owned by dataset_
};

TEST_F(PatientDataset, ReadsTextInTheCharacterSetOfTheItem) {
    EXPECT_EQ(read(dataset_, DCM_PatientName), L"M\u00fcller^J\u00fcrgen");
    // A sequence item without (0008,0005) takes the dataset's.
    EXPECT_EQ(read(*step_, DCM_ScheduledPerformingPhysicianName), L"Sch\u00f6n^Ren\u00e9");
    EXPECT_EQ(read(dataset_, DCM_ScheduledPerformingPhysicianName, true), L"Sch\u00f6n^Ren\u00e9");
    // Other VRs map each byte to the character of the same number.
    EXPECT_EQ(read(dataset_, DCM_Modality), L"MR\u00e9");
}

// The dataset is in ISO_IR 100; a Japanese name can only go into UTF-8, and
// everything already there is converted first.
TEST_F(PatientDataset, JapaneseNameSwitchesTheWholeDatasetToUtf8) {
    const std::wstring name = L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce";
    ASSERT_TRUE(putAndInsertWString(dataset_, DCM_ReferringPhysicianName, name.c_str()).good());

    EXPECT_EQ(characterSetOf(dataset_), "ISO_IR 192");
    EXPECT_EQ(bytesOf(dataset_, DCM_ReferringPhysicianName),
              "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xC3\xBCller^J\xC3\xBCrgen");
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xC3\xB6n^Ren\xC3\xA9");
    EXPECT_EQ(bytesOf(dataset_, DCM_Modality), "MR\xE9");
    EXPECT_FALSE(characterSetOf(*step_).has_value());

    EXPECT_EQ(read(dataset_, DCM_ReferringPhysicianName), name);
    EXPECT_EQ(read(dataset_, DCM_PatientName), L"M\u00fcller^J\u00fcrgen");
    EXPECT_EQ(read(dataset_, DCM_ScheduledPerformingPhysicianName, true), L"Sch\u00f6n^Ren\u00e9");
}

// A Cyrillic name joins Latin-1 through ISO 2022; the Latin-1 values stay as
// they are.
TEST_F(PatientDataset, CyrillicExtendsTheCharacterSet) {
    ASSERT_TRUE(putAndInsertWString(dataset_, DCM_InstitutionName, L"\u041c\u043e\u0441\u043a\u0432\u0430").good());
    EXPECT_EQ(characterSetOf(dataset_), "ISO 2022 IR 100\\ISO 2022 IR 144");
    EXPECT_EQ(bytesOf(dataset_, DCM_InstitutionName), "\x1b-L\xBC\xDE\xE1\xDA\xD2\xD0");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xFCller^J\xFCrgen");
    EXPECT_EQ(read(dataset_, DCM_PatientName), L"M\u00fcller^J\u00fcrgen");
    EXPECT_EQ(read(dataset_, DCM_InstitutionName), L"\u041c\u043e\u0441\u043a\u0432\u0430");
}

// A plain sequence item that must switch gets a (0008,0005) of its own; the
// dataset and its other values keep theirs.
TEST_F(PatientDataset, SequenceItemSwitchesOnItsOwn) {
    ASSERT_TRUE(putAndInsertWString(*step_, DCM_ScheduledStationName, L"\u5c71").good());
    EXPECT_EQ(characterSetOf(*step_), "ISO_IR 192");
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xC3\xB6n^Ren\xC3\xA9");
    EXPECT_EQ(characterSetOf(dataset_), "ISO_IR 100");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xFCller^J\xFCrgen");
    EXPECT_EQ(read(dataset_, DCM_ScheduledStationName, true), L"\u5c71");

    // The dataset switching now leaves the item, which has its own, alone.
    ASSERT_TRUE(putAndInsertWString(dataset_, DCM_InstitutionName, L"\u6771").good());
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xC3\xB6n^Ren\xC3\xA9");
    EXPECT_EQ(read(dataset_, DCM_ScheduledPerformingPhysicianName, true), L"Sch\u00f6n^Ren\u00e9");
}

TEST_F(PatientDataset, SequenceItemWritesInTheDatasetsCharacterSet) {
    ASSERT_TRUE(putAndInsertWString(*step_, DCM_ScheduledStationName, L"B\u00fcro").good());
    EXPECT_FALSE(characterSetOf(*step_).has_value());
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledStationName), "B\xFCro");
}

TEST_F(PatientDataset, RefusedPutChangesNothing) {
    OFCondition result = putAndInsertWString(dataset_, DCM_PatientName, L"\u5c71", false);
    EXPECT_EQ(result, EC_DoubledTag);
    EXPECT_EQ(characterSetOf(dataset_), "ISO_IR 100");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xFCller^J\xFCrgen");
}

// The entity's preferred set replaces the request's: every value follows.
TEST_F(PatientDataset, SetSpecificCharacterSetConvertsEveryValue) {
    ASSERT_TRUE(setSpecificCharacterSet(dataset_, entry("ISO_IR 192")).good());
    EXPECT_EQ(characterSetOf(dataset_), "ISO_IR 192");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xC3\xBCller^J\xC3\xBCrgen");
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xC3\xB6n^Ren\xC3\xA9");

    // The item then takes the same set; its values are already converted.
    ASSERT_TRUE(setSpecificCharacterSet(*step_, entry("ISO_IR 192")).good());
    EXPECT_EQ(characterSetOf(*step_), "ISO_IR 192");
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xC3\xB6n^Ren\xC3\xA9");
}

// One value that cannot be read stops the conversion before anything is
// written: no value ends up in the new set under the old (0008,0005).
TEST_F(PatientDataset, FailedConversionChangesNothing) {
    putBytes(dataset_, DCM_SpecificCharacterSet, "ISO 2022 IR 100");
    putBytes(*step_, DCM_ScheduledStationName, "ab\x1b");
    OFCondition result = setSpecificCharacterSet(dataset_, entry("ISO_IR 192"));
    expectCondition(result, 77, "Invalid escape character (string end reached)");
    EXPECT_EQ(characterSetOf(dataset_), "ISO 2022 IR 100");
    EXPECT_EQ(bytesOf(dataset_, DCM_PatientName), "M\xFCller^J\xFCrgen");
    EXPECT_EQ(bytesOf(*step_, DCM_ScheduledPerformingPhysicianName), "Sch\xF6n^Ren\xE9");

    // Writing a value that would need the same conversion fails as a whole.
    result = putAndInsertWString(dataset_, DCM_InstitutionName, L"\u6771");
    expectCondition(result, 78, "Can not update specific character set");
    EXPECT_FALSE(bytesOf(dataset_, DCM_InstitutionName).has_value());
}

// (0008,0005) before, the entry added (or, whole, the sets of a configured
// value that the item takes as they stand), and what results.
struct Added {
    const char* name;
    const char* characterSet;  // null: absent
    std::string valueBytes;    // of Patient's Name (PN) and Institution Name (LO)
    const char* entry;
    unsigned short code;       // 0: success
    const char* characterSetAfter;  // null: absent
    std::string valueBytesAfter;
    bool whole = false;  // entry is a configured value for the list's overload
};

void PrintTo(const Added& c, std::ostream* os) { *os << c.name; }

class SetCharacterSet : public ::testing::TestWithParam<Added> {};

TEST_P(SetCharacterSet, AddsTheEntryAndConvertsWhereNeeded) {
    const Added& c = GetParam();
    DcmItem item;
    if (c.characterSet != nullptr) putBytes(item, DCM_SpecificCharacterSet, c.characterSet);
    putBytes(item, DCM_PatientName, c.valueBytes);
    putBytes(item, DCM_InstitutionName, c.valueBytes);

    DcmCharacterSetList configured(nullptr);
    ASSERT_TRUE(DcmCharacterSetList::fromValue(c.entry, configured)) << c.entry;
    OFCondition result =
        c.whole ? setSpecificCharacterSet(item, configured) : setSpecificCharacterSet(item, entry(c.entry));
    if (c.code == 0) {
        EXPECT_TRUE(result.good()) << result.text();
    } else {
        EXPECT_EQ(result.code(), c.code);
    }
    EXPECT_EQ(characterSetOf(item), c.characterSetAfter != nullptr ? std::optional<std::string>(c.characterSetAfter)
                                                                   : std::nullopt);
    EXPECT_EQ(bytesOf(item, DCM_PatientName), c.valueBytesAfter);
    EXPECT_EQ(bytesOf(item, DCM_InstitutionName), c.valueBytesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetCharacterSet,
    ::testing::Values(
        Added{"absent_gets_latin1", nullptr, "Smith", "ISO_IR 100", 0, "ISO_IR 100", "Smith"},
        Added{"absent_gets_default", nullptr, "Smith", "", 0, nullptr, "Smith"},
        Added{"latin1_to_utf8", "ISO_IR 100", "M\xFCller", "ISO_IR 192", 0, "ISO_IR 192", "M\xC3\xBCller"},
        Added{"latin1_to_gb18030", "ISO_IR 100", "M\xFCller", "GB18030", 0, "GB18030", "M\xA8\xB9ller"},
        // ü is not Cyrillic: Institution Name, converted first, adds Latin-1
        // as a code extension, which the name's first group may then use.
        Added{"latin1_to_cyrillic", "ISO_IR 100", "M\xFCller", "ISO_IR 144", 0, "ISO 2022 IR 144\\ISO 2022 IR 100",
              "M\x1b-A\xFCller"},
        Added{"latin1_to_japanese", "ISO_IR 100", "M\xFCller", "ISO 2022 IR 87", 0,
              "ISO 2022 IR 100\\ISO 2022 IR 87", "M\xFCller"},
        Added{"japanese_refuses_latin1", "\\ISO 2022 IR 87", "Yamada", "ISO_IR 100", 85, "\\ISO 2022 IR 87",
              "Yamada"},
        Added{"same_again", "ISO_IR 100", "M\xFCller", "ISO_IR 100", 0, "ISO_IR 100", "M\xFCller"},
        // Several sets, taken whole: value 1 stays first, Latin-1 is not
        // pushed behind ISO 2022 IR 6.
        Added{"absent_takes_latin1_and_greek", nullptr, "Smith", "ISO 2022 IR 100\\ISO 2022 IR 126", 0,
              "ISO 2022 IR 100\\ISO 2022 IR 126", "Smith", true},
        Added{"absent_takes_japanese", nullptr, "Yamada", "\\ISO 2022 IR 87", 0, "\\ISO 2022 IR 87", "Yamada", true},
        // Διονυσιος sent in ISO_IR 126 is written again with ESC - F.
        Added{"greek_takes_latin1_and_greek", "ISO_IR 126", "\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2",
              "ISO 2022 IR 100\\ISO 2022 IR 126", 0, "ISO 2022 IR 100\\ISO 2022 IR 126",
              "\x1b-F\xC4\xE9\xEF\xED\xF5\xF3\xE9\xEF\xF2", true},
        // 山田 sent in UTF-8 goes out in JIS X 0208.
        Added{"utf8_takes_japanese", "ISO_IR 192", "\xE5\xB1\xB1\xE7\x94\xB0", "\\ISO 2022 IR 87", 0,
              "\\ISO 2022 IR 87", "\x1b$B;3ED\x1b(B", true},
        // ü is in none of them: Latin-1 joins as a further code extension.
        Added{"latin1_takes_japanese", "ISO_IR 100", "M\xFCller", "\\ISO 2022 IR 87", 0,
              "\\ISO 2022 IR 87\\ISO 2022 IR 100", "M\x1b-A\xFCller", true},
        Added{"takes_the_same_sets", "\\ISO 2022 IR 87", "\x1b$B;3ED\x1b(B", "ISO 2022 IR 6\\ISO 2022 IR 87", 0,
              "\\ISO 2022 IR 87", "\x1b$B;3ED\x1b(B", true},
        // 0xD2 is no character of ISO 8859-7: nothing changes.
        Added{"unreadable_value_takes_nothing", "ISO_IR 126", "\xD2", "ISO 2022 IR 100\\ISO 2022 IR 126", 77,
              "ISO_IR 126", "\xD2", true}),
    [](const auto& info) { return info.param.name; });

struct Punctuated {
    const char* name;
    std::wstring text;
    const char* characterSet;
    std::string bytes;
};

void PrintTo(const Punctuated& c, std::ostream* os) {
    *os << c.name;
}

class PunctuatedDescription : public ::testing::TestWithParam<Punctuated> {};

// An HL7 order's procedure description often carries a word processor's
// punctuation; it must come out in a set that readers accept, never as C1
// bytes of a Windows code page.
TEST_P(PunctuatedDescription, IsWrittenInAConformantSet) {
    const Punctuated& c = GetParam();
    DcmItem item;
    ASSERT_TRUE(putAndInsertWString(item, DCM_RequestedProcedureDescription, c.text.c_str()).good());
    EXPECT_EQ(characterSetOf(item), c.characterSet);
    EXPECT_EQ(bytesOf(item, DCM_RequestedProcedureDescription), c.bytes);
    EXPECT_EQ(read(item, DCM_RequestedProcedureDescription), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunctuatedDescription,
    ::testing::Values(Punctuated{"en_dash", L"CT Thorax \u2013 Abdomen", "ISO_IR 192",
                                 "CT Thorax \xE2\x80\x93 Abdomen"},
                      Punctuated{"em_dash", L"MR \u2014 Knie", "ISO_IR 192", "MR \xE2\x80\x94 Knie"},
                      Punctuated{"double_quotes", L"\u201cnativ\u201d", "ISO_IR 192", "\xE2\x80\x9Cnativ\xE2\x80\x9D"},
                      Punctuated{"ellipsis", L"Sch\u00e4del\u2026", "ISO_IR 192",
                                 "Sch\xC3\xA4"
                                 "del\xE2\x80\xA6"},
                      Punctuated{"bullet", L"\u2022 Hand", "ISO_IR 192", "\xE2\x80\xA2 Hand"},
                      Punctuated{"euro", L"5 \u20ac", "ISO_IR 192", "5 \xE2\x82\xAC"},
                      Punctuated{"thai", L"\u0e01\u0e02", "ISO_IR 166", "\xA1\xA2"}),
    [](const auto& info) { return info.param.name; });

TEST(DcmUnicodeValues, RefusedEntryIsReportedAsNotAllowed) {
    DcmItem item;
    putBytes(item, DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
    expectCondition(setSpecificCharacterSet(item, entry("ISO_IR 100")), 85, "Specific character set not allowed");
}

TEST(DcmUnicodeValues, EmptyValuePutsAnEmptyElement) {
    DcmItem item;
    ASSERT_TRUE(putAndInsertWString(item, DCM_PatientName, L"").good());
    ASSERT_TRUE(putAndInsertWString(item, DCM_InstitutionName, nullptr).good());
    EXPECT_EQ(bytesOf(item, DCM_PatientName), "");
    EXPECT_EQ(bytesOf(item, DCM_InstitutionName), "");
    EXPECT_FALSE(characterSetOf(item).has_value());
    EXPECT_EQ(read(item, DCM_PatientName), L"");
}

TEST(DcmUnicodeValues, OtherVrsTakeOnlyCharactersUpToFF) {
    DcmItem item;
    ASSERT_TRUE(putAndInsertWString(item, DCM_Modality, L"MR\u00e9").good());
    EXPECT_EQ(bytesOf(item, DCM_Modality), "MR\xE9");
    EXPECT_FALSE(characterSetOf(item).has_value());

    OFCondition result = putAndInsertWString(item, DCM_Modality, L"MR\u5c71");
    expectCondition(result, 78, "Can not convert from unicode (no specific character set)");
    EXPECT_EQ(bytesOf(item, DCM_Modality), "MR\xE9");
}

TEST(DcmUnicodeValues, UnreadableValueIsAFailure) {
    DcmItem item;
    putBytes(item, DCM_SpecificCharacterSet, "ISO 2022 IR 100");
    putBytes(item, DCM_PatientName, "ab\x1b(Z");
    std::wstring value = L"before";
    expectCondition(findAndGetWString(item, DCM_PatientName, value), 77,
                    "Encountered invalid escape character (invalid escape specific character set information)");
    EXPECT_EQ(value, L"before");
}

TEST(DcmUnicodeValues, AbsentValueIsTagNotFound) {
    DcmItem item;
    std::wstring value = L"before";
    EXPECT_EQ(findAndGetWString(item, DCM_PatientName, value), EC_TagNotFound);
    EXPECT_EQ(value, L"before");
}

// The C buffer form: the item allocates, or fills the caller's buffer.
class WideBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        putBytes(item_, DCM_SpecificCharacterSet, "\\ISO 2022 IR 87");
        putBytes(item_, DCM_PatientName, "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B");
        putBytes(item_, DCM_InstitutionName, "");
    }

    DcmItem item_;
    const std::wstring name_ = L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce";
};

TEST_F(WideBuffer, NullBufferIsAllocatedForTheCaller) {
    wchar_t* value = nullptr;
    size_t length = 0;
    ASSERT_TRUE(findAndGetWString(item_, DCM_PatientName, value, &length).good());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::wstring(value), name_);
    EXPECT_EQ(length, name_.size() + 1);
    std::free(value);

    value = nullptr;
    ASSERT_TRUE(findAndGetWString(item_, DCM_PatientName, value, nullptr).good());
    EXPECT_EQ(std::wstring(value), name_);
    std::free(value);
}

TEST_F(WideBuffer, GivenBufferNeedsRoomForTheTerminator) {
    std::wstring buffer(name_.size(), L'x');
    wchar_t* value = buffer.data();
    size_t length = name_.size();
    expectCondition(findAndGetWString(item_, DCM_PatientName, value, &length), 83, "Buffer too small");
    EXPECT_EQ(length, name_.size());
    EXPECT_EQ(buffer, std::wstring(name_.size(), L'x'));

    // Without a length the text the buffer holds gives its capacity.
    expectCondition(findAndGetWString(item_, DCM_PatientName, value, nullptr), 83, "Buffer too small");

    std::wstring larger(name_.size() + 5, L'x');
    value = larger.data();
    length = larger.size();
    ASSERT_TRUE(findAndGetWString(item_, DCM_PatientName, value, &length).good());
    EXPECT_EQ(value, larger.data());
    EXPECT_EQ(std::wstring(value), name_);
    EXPECT_EQ(length, larger.size());
}

// A buffer that cannot be allocated: the C library's text of the error.
TEST(DcmUnicodeValues, CopyFailureCarriesTheErrorText) {
    expectCondition(dcmtools::makeCopyFailed(ENOMEM), 81, "Cannot allocate memory");
}

TEST_F(WideBuffer, AbsentOrEmptyValueLeavesTheBufferAlone) {
    wchar_t* value = nullptr;
    size_t length = 7;
    EXPECT_TRUE(findAndGetWString(item_, DCM_InstitutionName, value, &length).good());
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(findAndGetWString(item_, DCM_AccessionNumber, value, &length), EC_TagNotFound);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 7u);
}

// Keeps glibc's converter modules of the DICOM code pages loaded. Searching
// a character set for a character opens and closes converters of many code
// pages, and glibc loads and unloads their modules on the way; the dynamic
// loader serialises that with a lock ThreadSanitizer cannot see, so it
// would report the loader's own bookkeeping as a race.
class LoadedConverterModules {
public:
    LoadedConverterModules() {
        for (unsigned codePage : {20127u, 28591u, 28592u, 28593u, 28594u, 28595u, 28596u, 28597u, 28598u, 28599u,
                                  28601u, 932u, 20932u, 20949u, 65001u, 54936u}) {
            iconv_t cd = iconv_open("UTF-8", platform::codePageName(codePage));
            if (cd != reinterpret_cast<iconv_t>(-1)) held_.push_back(cd);
        }
    }
    ~LoadedConverterModules() {
        for (iconv_t cd : held_) iconv_close(cd);
    }
    LoadedConverterModules(const LoadedConverterModules&) = delete;
    LoadedConverterModules& operator=(const LoadedConverterModules&) = delete;

private:
    std::vector<iconv_t> held_;
};

// Items on different threads share nothing but constant tables.
TEST(DcmUnicodeValues, ItemsConvertOnSeveralThreadsAtOnce) {
    LoadedConverterModules modules;
    const std::wstring name = L"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046";
    std::vector<std::wstring> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                DcmItem item;
                item.putAndInsertString(DCM_SpecificCharacterSet, t % 2 == 0 ? "\\ISO 2022 IR 87" : "ISO_IR 100");
                putAndInsertWString(item, DCM_PatientName, name.c_str());
                findAndGetWString(item, DCM_PatientName, results[t]);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::wstring& result : results) EXPECT_EQ(result, name);
}

}  // namespace
