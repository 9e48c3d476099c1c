#include "database/AttributeDictionary.h"

#include "support/MemoryLog.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Database::AttributeDictionary;

const DcmTagKey none(0xFFFF, 0xFFFF);
constexpr int Worklist = AttributeDictionary::Worklist;
constexpr int Performed = AttributeDictionary::PerformedProcedureStep;

DcmTagKey parseTag(const std::string& text) {
    unsigned group = 0;
    unsigned element = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "(%4x,%4x)", &group, &element), 2) << text;
    return DcmTagKey(static_cast<Uint16>(group), static_cast<Uint16>(element));
}

std::string text(const DcmTagKey& tag) { return tag.toString().c_str(); }

// How DCMTK writes (FFFF,FFFF): four question marks for each number.
const std::string undefined = "(" + std::string(4, '?') + "," + std::string(4, '?') + ")";

// Every row of the dictionary, written as its tables read: the column, its
// tag, its entry in the column-to-tag map of each context ("none": no
// sequence, "absent": no entry, else the sequence) and the tag-to-column maps
// that hold it ("worklist", "performed step", or a sequence's map).
struct DictionaryRow {
    const char* relation;
    const char* column;
    const char* tag;
    const char* worklist;
    const char* performed;
    const char* maps;
};

const DictionaryRow dictionaryRows[] = {
    {"patients", "name_dicom", "(0010,0010)", "none", "none", "worklist and performed step"},
    {"patients", "patient_id", "(0010,0020)", "none", "none", "worklist and performed step"},
    {"patients", "other_ids", "(0010,1000)", "none", "absent", "worklist"},
    {"patients", "birthdate", "(0010,0030)", "none", "none", "worklist and performed step"},
    {"patients", "sex", "(0010,0040)", "none", "none", "worklist and performed step"},
    {"patients", "weight", "(0010,1030)", "none", "absent", "worklist"},
    {"patients", "confidentiality", "(0040,3001)", "none", "absent", "worklist"},
    {"patients", "ethnicgroup", "(0010,2160)", "none", "absent", "worklist"},
    {"patients", "comment", "(0010,4000)", "none", "absent", "worklist"},
    {"patients", "state", "(0038,0500)", "none", "absent", "worklist"},
    {"patients", "pregnancy_status", "(0010,21C0)", "none", "absent", "worklist"},
    {"patients", "medical_alerts", "(0010,2000)", "none", "absent", "worklist"},
    {"patients", "additional_history", "(0010,21B0)", "none", "absent", "worklist"},
    {"patients", "allergies", "(0010,2110)", "none", "absent", "worklist"},
    {"patients", "special_needs", "(0038,0050)", "none", "absent", "worklist"},
    {"visits", "admission_id", "(0038,0010)", "none", "absent", "worklist"},
    {"visits", "institution_name", "(0008,0080)", "none", "absent", "worklist"},
    {"visits", "current_patient_location", "(0038,0300)", "none", "absent", "worklist"},
    {"visits", "rp_sop_class_uid", "(0008,1150)", "(0008,1120)", "absent", "(0008,1120)"},
    {"visits", "rp_sop_instance_uid", "(0008,1155)", "(0008,1120)", "absent", "(0008,1120)"},
    {"imaging_service_requests", "comments", "(0040,2400)", "none", "absent", "worklist"},
    {"imaging_service_requests", "accession_number", "(0008,0050)", "none", "(0040,0270)", "worklist"},
    {"imaging_service_requests", "requesting_physician", "(0032,1032)", "none", "absent", "worklist"},
    {"imaging_service_requests", "requesting_service", "(0032,1033)", "none", "absent", "worklist"},
    {"imaging_service_requests", "referring_physician", "(0008,0090)", "none", "absent", "worklist"},
    {"requested_procedures", "comments", "(0040,1400)", "none", "absent", "worklist"},
    {"requested_procedures", "description", "(0032,1060)", "none", "(0040,0270)", "worklist"},
    {"requested_procedures", "procedure_id", "(0040,1001)", "none", "(0040,0270)", "worklist"},
    {"requested_procedures", "names_of_intended_recipients_of_results", "(0040,1010)", "none", "absent", "worklist"},
    {"requested_procedures", "study_instance_uid", "(0020,000D)", "none", "absent", "worklist"},
    {"requested_procedures", "priority", "(0040,1003)", "none", "absent", "worklist"},
    {"requested_procedures", "patient_transport_arrangements", "(0040,1004)", "none", "absent", "worklist"},
    {"requested_procedures", "rpc_code_value", "(0008,0100)", "(0032,1064)", "(0032,1064)", "(0032,1064)"},
    {"requested_procedures", "rpc_coding_scheme_version", "(0008,0103)", "(0032,1064)", "(0032,1064)", "(0032,1064)"},
    {"requested_procedures", "rpc_coding_scheme_designator", "(0008,0102)", "(0032,1064)", "(0032,1064)", "(0032,1064)"},
    {"requested_procedures", "rpc_code_meaning", "(0008,0104)", "(0032,1064)", "(0032,1064)", "(0032,1064)"},
    {"requested_procedures", "rs_sop_class_uid", "(0008,1150)", "(0008,1110)", "(0008,1110)", "(0008,1110)"},
    {"requested_procedures", "rs_sop_instance_uid", "(0008,1155)", "(0008,1110)", "(0008,1110)", "(0008,1110)"},
    {"scheduled_procedure_steps", "stationaetitle", "(0040,0001)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "start_date", "(0040,0002)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "start_time", "(0040,0003)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "modality", "(0008,0060)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "performing_physician", "(0040,0006)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "description", "(0040,0007)", "(0040,0100)", "(0040,0270)", "worklist"},
    {"scheduled_procedure_steps", "stationname", "(0040,0010)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "location", "(0040,0011)", "(0040,0100)", "absent", "worklist"},
    {"scheduled_procedure_steps", "procedure_step_id", "(0040,0009)", "(0040,0100)", "(0040,0270)", "worklist"},
    {"protocol_codes", "code_value", "(0008,0100)", "(0040,0008)", "(0040,0260)", "(0040,0008), (0040,0260)"},
    {"protocol_codes", "coding_scheme_version", "(0008,0103)", "(0040,0008)", "(0040,0260)", "(0040,0008), (0040,0260)"},
    {"protocol_codes", "coding_scheme_designator", "(0008,0102)", "(0040,0008)", "(0040,0260)", "(0040,0008), (0040,0260)"},
    {"protocol_codes", "code_meaning", "(0008,0104)", "(0040,0008)", "(0040,0260)", "(0040,0008), (0040,0260)"},
    {"performed_procedure_steps", "stationaetitle", "(0040,0241)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "stationname", "(0040,0242)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "start_date", "(0040,0244)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "start_time", "(0040,0245)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "end_date", "(0040,0250)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "end_time", "(0040,0251)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "status", "(0040,0252)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "procedure_step_id", "(0040,0253)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "description", "(0040,0254)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "comments", "(0040,0280)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "study_instance_uid", "(0020,000D)", "absent", "(0040,0270)", "(0040,0270)"},
    {"performed_procedure_steps", "modality", "(0008,0060)", "absent", "none", "performed step"},
    {"performed_procedure_steps", "sop_instance_uid", "(0000,0002)", "absent", "absent", "performed step"},
    {"pp_reason", "code_value", "(0008,0100)", "absent", "(0040,1012)", "(0040,1012)"},
    {"pp_reason", "coding_scheme_designator", "(0008,0102)", "absent", "(0040,1012)", "(0040,1012)"},
    {"pp_reason", "coding_scheme_version", "(0008,0103)", "absent", "(0040,1012)", "(0040,1012)"},
    {"pp_reason", "code_meaning", "(0008,0104)", "absent", "(0040,1012)", "(0040,1012)"},
    {"pp_discontinuation_reason", "code_value", "(0008,0100)", "absent", "(0040,0281)", "(0040,0281)"},
    {"pp_discontinuation_reason", "coding_scheme_designator", "(0008,0102)", "absent", "(0040,0281)", "(0040,0281)"},
    {"pp_discontinuation_reason", "coding_scheme_version", "(0008,0103)", "absent", "(0040,0281)", "(0040,0281)"},
    {"pp_discontinuation_reason", "code_meaning", "(0008,0104)", "absent", "(0040,0281)", "(0040,0281)"},
    {"performed_series", "physician_name", "(0008,1050)", "absent", "(0040,0340)", "(0040,0340)"},
    {"performed_series", "protocol_name", "(0018,1030)", "absent", "(0040,0340)", "(0040,0340)"},
    {"performed_series", "operators_name", "(0008,1070)", "absent", "(0040,0340)", "(0040,0340)"},
    {"performed_series", "series_instance_uid", "(0020,000E)", "absent", "(0040,0340)", "(0040,0340)"},
    {"performed_series", "series_description", "(0008,103E)", "absent", "(0040,0340)", "(0040,0340)"},
    {"referenced_nonimage", "sop_class_uid", "(0008,1150)", "absent", "(0040,0220)", "(0040,0220)"},
    {"referenced_nonimage", "sop_instance_uid", "(0008,1155)", "absent", "(0040,0220)", "(0040,0220)"},
    {"referenced_image", "sop_class_uid", "(0008,1150)", "absent", "(0008,1140)", "(0008,1140)"},
    {"referenced_image", "sop_instance_uid", "(0008,1155)", "absent", "(0008,1140)", "(0008,1140)"},
    {"radiation_dose", "time_of_flouroscopy", "(0040,0300)", "absent", "none", "performed step"},
    {"radiation_dose", "number_of_exposures", "(0040,0301)", "absent", "none", "performed step"},
    {"radiation_dose", "distance_source_detector", "(0018,1110)", "absent", "none", "performed step"},
    {"radiation_dose", "distance_source_entrance", "(0040,0306)", "absent", "none", "performed step"},
    {"radiation_dose", "entrance_dose_dgy", "(0040,0302)", "absent", "none", "performed step"},
    {"radiation_dose", "entrance_dose_mgy", "(0040,8302)", "absent", "none", "performed step"},
    {"radiation_dose", "exposed_area", "(0040,0303)", "absent", "none", "performed step"},
    {"radiation_dose", "area_dose_product", "(0018,115E)", "absent", "none", "performed step"},
    {"radiation_dose", "comments", "(0040,0310)", "absent", "none", "performed step"},
    {"exposure_dose", "radiation_mode", "(0018,115A)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "kvp", "(0018,0060)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "tube_current", "(0018,8151)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "exposure_time", "(0018,1150)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "filter_type", "(0018,1160)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "filter_material", "(0018,7050)", "absent", "(0040,030E)", "(0040,030E)"},
    {"exposure_dose", "comments", "(0040,0310)", "absent", "(0040,030E)", "(0040,030E)"},
    {"billing_procedure_step", "code_value", "(0008,0100)", "absent", "(0040,0320)", "(0040,0320)"},
    {"billing_procedure_step", "coding_scheme_designator", "(0008,0102)", "absent", "(0040,0320)", "(0040,0320)"},
    {"billing_procedure_step", "coding_scheme_version", "(0008,0103)", "absent", "(0040,0320)", "(0040,0320)"},
    {"billing_procedure_step", "code_meaning", "(0008,0104)", "absent", "(0040,0320)", "(0040,0320)"},
    {"film_consumption", "number_of_films", "(2100,0170)", "absent", "(0040,0321)", "(0040,0321)"},
    {"film_consumption", "medium_type", "(2000,0030)", "absent", "(0040,0321)", "(0040,0321)"},
    {"film_consumption", "film_size_id", "(2010,0050)", "absent", "(0040,0321)", "(0040,0321)"},
    {"billing_supplies", "bi_code_value", "(0008,0100)", "absent", "(0040,0296)", "(0040,0296)"},
    {"billing_supplies", "bi_coding_scheme_designator", "(0008,0102)", "absent", "(0040,0296)", "(0040,0296)"},
    {"billing_supplies", "bi_coding_scheme_version", "(0008,0103)", "absent", "(0040,0296)", "(0040,0296)"},
    {"billing_supplies", "bi_code_meaning", "(0008,0104)", "absent", "(0040,0296)", "(0040,0296)"},
    {"billing_supplies", "q_quantity", "(0040,0294)", "absent", "(0040,0293)", "(0040,0293)"},
    {"billing_supplies", "q_unit_code_value", "(0008,0100)", "absent", "(0040,0295)", "(0040,0293)"},
    {"billing_supplies", "q_unit_coding_scheme_designator", "(0008,0102)", "absent", "(0040,0295)", "(0040,0293)"},
    {"billing_supplies", "q_unit_coding_scheme_version", "(0008,0103)", "absent", "(0040,0295)", "(0040,0293)"},
    {"billing_supplies", "q_unit_code_meaning", "(0008,0104)", "absent", "(0040,0295)", "(0040,0293)"},
};

// The tag-keyed maps a row names: "worklist", "performed step" or a sequence.
std::vector<std::string> mapsOf(const DictionaryRow& row) {
    std::vector<std::string> maps;
    const std::string_view text = row.maps;
    for (std::size_t start = 0;;) {
        // The nearest separator after start.
        std::size_t end = std::string_view::npos;
        std::size_t length = 0;
        for (const std::string_view separator : {" and ", ", "}) {
            const std::size_t at = text.find(separator, start);
            if (at < end) {
                end = at;
                length = separator.size();
            }
        }
        maps.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + length;
    }
    return maps;
}

class AttributeDictionaryTest : public ::testing::Test {
protected:
    const AttributeDictionary& dictionary_ = AttributeDictionary::instance();
    testing_support::ScopedMemoryLog log_;
};

TEST_F(AttributeDictionaryTest, NamesTheDicomAttributeOfEveryColumnInBothContexts) {
    ASSERT_EQ(std::size(dictionaryRows), 113u);
    for (const DictionaryRow& row : dictionaryRows) {
        for (const auto& [context, expected] : {std::pair{Worklist, row.worklist}, std::pair{Performed, row.performed}}) {
            SCOPED_TRACE(std::string(row.relation) + "." + row.column + " in context " + std::to_string(context));
            log_->clear();
            DcmTagKey tag(1, 1);
            DcmTagKey sequence(1, 1);
            dictionary_.findTag(row.relation, row.column, tag, sequence, context);
            const std::string entry = expected;
            if (entry == "absent") {
                EXPECT_EQ(tag, none);
                EXPECT_EQ(sequence, none);
                EXPECT_TRUE(log_->hasLine("WARN", std::string("Relation or attribute not found in dictionary: ") +
                                                      row.relation + "." + row.column));
                continue;
            }
            EXPECT_EQ(text(tag), text(parseTag(row.tag)));
            EXPECT_EQ(text(sequence), entry == "none" ? undefined : text(parseTag(entry)));
            EXPECT_TRUE(log_->lines().empty());
        }
    }
}

TEST_F(AttributeDictionaryTest, FindsEveryColumnUnderItsTagInItsMaps) {
    for (const DictionaryRow& row : dictionaryRows) {
        for (const std::string& map : mapsOf(row)) {
            SCOPED_TRACE(std::string(row.relation) + "." + row.column + " in map " + map);
            // A sequence with a map of its own chooses it in any context.
            std::vector<std::pair<DcmTagKey, int>> lookUps;
            if (map == "worklist") {
                lookUps = {{none, Worklist}, {DcmTagKey(0x0040, 0x0100), Worklist}};
            } else if (map == "performed step") {
                lookUps = {{none, Performed}, {DcmTagKey(0x0040, 0x0100), Performed}};
            } else {
                lookUps = {{parseTag(map), Worklist}, {parseTag(map), Performed}, {parseTag(map), 5}};
            }
            for (const auto& [sequence, context] : lookUps) {
                std::string relation = "old";
                std::string attribute = "old";
                dictionary_.findAttribute(parseTag(row.tag), sequence, relation, attribute, context);
                EXPECT_EQ(relation, row.relation) << text(sequence) << " " << context;
                EXPECT_EQ(attribute, row.column) << text(sequence) << " " << context;
            }
        }
    }
    EXPECT_TRUE(log_->lines().empty());
}

// With every row found, the sizes show that the maps hold nothing else.
TEST_F(AttributeDictionaryTest, MapsHoldExactlyTheirRows) {
    std::map<std::string, std::size_t> rowsPerMap;
    std::size_t worklistEntries = 0;
    std::size_t performedEntries = 0;
    for (const DictionaryRow& row : dictionaryRows) {
        for (std::string map : mapsOf(row)) {
            // Both protocol code sequences share one map.
            if (map == "(0040,0260)") continue;
            ++rowsPerMap[map];
        }
        worklistEntries += std::string(row.worklist) != "absent";
        performedEntries += std::string(row.performed) != "absent";
    }

    std::size_t total = 0;
    for (const auto& [map, rows] : rowsPerMap) {
        SCOPED_TRACE(map);
        std::size_t count = 0;
        if (map == "worklist") {
            count = dictionary_.columnCount(none, Worklist);
        } else if (map == "performed step") {
            count = dictionary_.columnCount(none, Performed);
        } else {
            count = dictionary_.columnCount(parseTag(map), 5);
        }
        EXPECT_EQ(count, rows);
        total += count;
    }
    EXPECT_EQ(rowsPerMap.size(), 17u);
    EXPECT_EQ(total, 117u);
    EXPECT_EQ(dictionary_.columnCount(none, Worklist), 39u);
    EXPECT_EQ(dictionary_.columnCount(none, Performed), 25u);
    EXPECT_EQ(dictionary_.columnCount(DcmTagKey(0x0040, 0x0260), Worklist), 4u);
    EXPECT_EQ(dictionary_.columnCount(none, 2), 0u);

    EXPECT_EQ(dictionary_.tagCount(Worklist), worklistEntries);
    EXPECT_EQ(dictionary_.tagCount(Performed), performedEntries);
    EXPECT_EQ(dictionary_.tagCount(Worklist), 51u);
    EXPECT_EQ(dictionary_.tagCount(Performed), 80u);
    EXPECT_EQ(dictionary_.tagCount(-1), 0u);
}

struct FindAttributeCase {
    const char* name;
    DcmTagKey tag;
    DcmTagKey sequence;
    int context;
    std::string relation;  // empty: not found
    std::string attribute;
    std::string warning;  // the tag text of the warning; empty: nothing logged
};

void PrintTo(const FindAttributeCase& c, std::ostream* os) { *os << c.name; }

class FindAttribute : public ::testing::TestWithParam<FindAttributeCase> {
protected:
    testing_support::ScopedMemoryLog log_;
};

TEST_P(FindAttribute, ChoosesTheMapBySequenceThenContext) {
    const FindAttributeCase& c = GetParam();
    // Outputs that held text before are emptied on a miss as well.
    std::string relation = "old";
    std::string attribute = "old";
    AttributeDictionary::instance().findAttribute(c.tag, c.sequence, relation, attribute, c.context);
    EXPECT_EQ(relation, c.relation);
    EXPECT_EQ(attribute, c.attribute);
    if (c.warning.empty()) {
        EXPECT_TRUE(log_->lines().empty());
    } else {
        EXPECT_TRUE(log_->hasLine("WARN", "Attribute not found in dictionary: " + c.warning));
        EXPECT_EQ(log_->lines().size(), 1u);
    }
}

const DcmTagKey stepSequence(0x0040, 0x0100);
const DcmTagKey stepAttributesSequence(0x0040, 0x0270);

INSTANTIATE_TEST_SUITE_P(
    Cases, FindAttribute,
    ::testing::Values(
        FindAttributeCase{"station_ae_in_step_sequence", {0x0040, 0x0001}, stepSequence, Worklist,
                          "scheduled_procedure_steps", "stationaetitle", ""},
        FindAttributeCase{"station_ae_at_top_level", {0x0040, 0x0001}, none, Worklist, "scheduled_procedure_steps",
                          "stationaetitle", ""},
        FindAttributeCase{"station_ae_not_in_performed_step", {0x0040, 0x0001}, none, Performed, "", "",
                          "(0040,0001)"},
        FindAttributeCase{"modality_of_worklist", {0x0008, 0x0060}, none, Worklist, "scheduled_procedure_steps",
                          "modality", ""},
        FindAttributeCase{"modality_of_performed_step", {0x0008, 0x0060}, none, Performed,
                          "performed_procedure_steps", "modality", ""},
        FindAttributeCase{"study_uid_of_worklist", {0x0020, 0x000D}, none, Worklist, "requested_procedures",
                          "study_instance_uid", ""},
        FindAttributeCase{"study_uid_in_step_attributes_worklist", {0x0020, 0x000D}, stepAttributesSequence,
                          Worklist, "performed_procedure_steps", "study_instance_uid", ""},
        FindAttributeCase{"study_uid_in_step_attributes_performed", {0x0020, 0x000D}, stepAttributesSequence,
                          Performed, "performed_procedure_steps", "study_instance_uid", ""},
        FindAttributeCase{"study_uid_not_at_top_of_performed_step", {0x0020, 0x000D}, none, Performed, "", "",
                          "(0020,000d)"},
        FindAttributeCase{"accession_not_in_step_attributes", {0x0008, 0x0050}, stepAttributesSequence, Performed,
                          "", "", "(0008,0050)"},
        FindAttributeCase{"radiation_dose_comments", {0x0040, 0x0310}, none, Performed, "radiation_dose", "comments",
                          ""},
        FindAttributeCase{"exposure_dose_comments", {0x0040, 0x0310}, {0x0040, 0x030E}, Performed, "exposure_dose",
                          "comments", ""},
        FindAttributeCase{"own_map_ignores_performed_context", {0x0008, 0x1150}, {0x0008, 0x1120}, Performed,
                          "visits", "rp_sop_class_uid", ""},
        FindAttributeCase{"own_map_ignores_unknown_context", {0x0008, 0x1150}, {0x0008, 0x1120}, 5, "visits",
                          "rp_sop_class_uid", ""},
        FindAttributeCase{"unknown_context_without_own_map", {0x0010, 0x0010}, none, 5, "", "", ""},
        FindAttributeCase{"performed_protocol_code_in_worklist", {0x0008, 0x0100}, {0x0040, 0x0260}, Worklist,
                          "protocol_codes", "code_value", ""},
        FindAttributeCase{"series_description_in_lower_case_hex", {0x0008, 0x103E}, none, Worklist, "", "",
                          "(0008,103e)"},
        FindAttributeCase{"series_description_not_in_performed_step", {0x0008, 0x103E}, none, Performed, "", "",
                          "(0008,103e)"},
        FindAttributeCase{"unit_code_found_in_quantity_sequence", {0x0008, 0x0100}, {0x0040, 0x0293}, Performed,
                          "billing_supplies", "q_unit_code_value", ""},
        FindAttributeCase{"unit_code_not_in_units_sequence", {0x0008, 0x0100}, {0x0040, 0x0295}, Performed, "", "",
                          "(0008,0100)"},
        FindAttributeCase{"performed_step_sop_instance_uid", {0x0000, 0x0002}, none, Performed,
                          "performed_procedure_steps", "sop_instance_uid", ""},
        FindAttributeCase{"undefined_tag", {0xFFFF, 0xFFFF}, none, Worklist, "", "", undefined}));

struct FindTagCase {
    const char* name;
    std::string relation;
    std::string attribute;
    int context;
    std::string tag;       // (????,????): not found
    std::string sequence;  // (????,????): none
    std::string warning;   // the key of the warning; empty: nothing logged
};

void PrintTo(const FindTagCase& c, std::ostream* os) { *os << c.name; }

class FindTag : public ::testing::TestWithParam<FindTagCase> {
protected:
    testing_support::ScopedMemoryLog log_;
};

TEST_P(FindTag, NamesTheAttributeOfAColumn) {
    const FindTagCase& c = GetParam();
    DcmTagKey tag(1, 1);
    DcmTagKey sequence(1, 1);
    AttributeDictionary::instance().findTag(c.relation, c.attribute, tag, sequence, c.context);
    EXPECT_EQ(text(tag), c.tag);
    EXPECT_EQ(text(sequence), c.sequence);
    if (c.warning.empty()) {
        EXPECT_TRUE(log_->lines().empty());
    } else {
        EXPECT_TRUE(log_->hasLine("WARN", "Relation or attribute not found in dictionary: " + c.warning));
        EXPECT_EQ(log_->lines().size(), 1u);
    }
}


INSTANTIATE_TEST_SUITE_P(
    Cases, FindTag,
    ::testing::Values(
        FindTagCase{"patient_name_worklist", "patients", "name_dicom", Worklist, "(0010,0010)", undefined, ""},
        FindTagCase{"patient_name_performed", "patients", "name_dicom", Performed, "(0010,0010)", undefined, ""},
        FindTagCase{"no_such_column", "patients", "name", Worklist, undefined, undefined, "patients.name"},
        FindTagCase{"case_sensitive", "Patients", "name_dicom", Worklist, undefined, undefined,
                    "Patients.name_dicom"},
        FindTagCase{"empty_names", "", "", Worklist, undefined, undefined, "."},
        FindTagCase{"unknown_context", "patients", "name_dicom", 2, undefined, undefined, ""},
        FindTagCase{"unit_code_reported_in_units_sequence", "billing_supplies", "q_unit_code_value", Performed,
                    "(0008,0100)", "(0040,0295)", ""},
        FindTagCase{"sop_instance_uid_not_named_worklist", "performed_procedure_steps", "sop_instance_uid", Worklist,
                    undefined, undefined, "performed_procedure_steps.sop_instance_uid"},
        FindTagCase{"sop_instance_uid_not_named_performed", "performed_procedure_steps", "sop_instance_uid",
                    Performed, undefined, undefined, "performed_procedure_steps.sop_instance_uid"},
        FindTagCase{"performed_modality_not_in_worklist", "performed_procedure_steps", "modality", Worklist,
                    undefined, undefined, "performed_procedure_steps.modality"},
        FindTagCase{"performed_modality", "performed_procedure_steps", "modality", Performed, "(0008,0060)",
                    undefined, ""},
        FindTagCase{"accession_number_reported_in_step_attributes", "imaging_service_requests", "accession_number",
                    Performed, "(0008,0050)", "(0040,0270)", ""}));

}  // namespace
