/*
 * Builds, once and from the constant table below, a two-way dictionary between database columns,
 * named as "relation.column", and DICOM tags, for two contexts: worklist queries and performed
 * procedure steps. Each row feeds two directions independently: its Maps place the column under
 * its tag in tag-to-column maps (one per context, plus one per listed sequence), and its two Entry
 * values place the tag, with its enclosing sequence, under the column in the column-to-tag map of
 * each context. instance() builds the object on first use. The lookup methods are const; they
 * clear their outputs first and log a warning when a key is missing.
 */
#include "database/AttributeDictionary.h"

#include "stdext/Logging/Log.h"

#include <fmt/format.h>

#include <cstdint>

namespace Database {
namespace {

// A tag as two plain numbers, so the table can hold it; key() makes the DcmTagKey that every map
// is keyed by.
struct Tag {
    std::uint16_t group;
    std::uint16_t element;
    DcmTagKey key() const { return DcmTagKey(group, element); }
};

// Marks "no sequence". (FFFF,FFFF) is not listed in sequenceMaps, so findSequenceMap never finds
// it, and the constructor compares against it to decide whether a TagEntry gets a sequence.
constexpr Tag noSequence{0xFFFF, 0xFFFF};

// A column's entry in the column-to-tag map of one context.
struct Entry {
    // False leaves the column out of that context's column-to-tag map, so findTag logs a warning
    // and returns nothing for it there.
    bool present;
    Tag sequence;  // noSequence for a top-level attribute
};

// absent: not in the context; top: a top-level attribute of the dataset; in(g, e): an item
// attribute of sequence (g,e), which findTag then reports as the sequence.
constexpr Entry absent{false, noSequence};
constexpr Entry top{true, noSequence};
constexpr Entry in(std::uint16_t group, std::uint16_t element) { return {true, {group, element}}; }

// The tag-to-column maps that hold a column under its tag: the worklist map,
// the performed-step map, or the map of a sequence.
struct Maps {
    // worklist and performed put the column under its tag in those contexts' own maps; they say
    // nothing about the Entry fields of the same row.
    bool worklist;
    bool performed;
    Tag sequence;  // noSequence: no sequence map
};

constexpr Maps worklistMap{true, false, noSequence};
constexpr Maps performedMap{false, true, noSequence};
constexpr Maps bothMaps{true, true, noSequence};
// Puts the column only in the named sequence's map. That sequence must be listed in sequenceMaps;
// otherwise the row reaches no tag-to-column map at all and only its Entry values take effect.
constexpr Maps sequenceMap(std::uint16_t group, std::uint16_t element) { return {false, false, {group, element}}; }

// One column. The Entry fields drive findTag (column to tag) and maps drives findAttribute (tag to
// column), so the two may differ: accession_number is found inside (0040,0270) for a performed
// step, yet its tag maps back to it only in the worklist map.
struct Row {
    const char* relation;
    const char* column;
    Tag tag;
    Entry worklist;   // entry in the column-to-tag map of context Worklist
    Entry performed;  // entry in the column-to-tag map of context PerformedProcedureStep
    Maps maps;
};

// clang-format off
constexpr Row rows[] = {
    {"patients", "name_dicom",         {0x0010, 0x0010}, top, top,    bothMaps},
    {"patients", "patient_id",         {0x0010, 0x0020}, top, top,    bothMaps},
    {"patients", "other_ids",          {0x0010, 0x1000}, top, absent, worklistMap},
    {"patients", "birthdate",          {0x0010, 0x0030}, top, top,    bothMaps},
    {"patients", "sex",                {0x0010, 0x0040}, top, top,    bothMaps},
    {"patients", "weight",             {0x0010, 0x1030}, top, absent, worklistMap},
    {"patients", "confidentiality",    {0x0040, 0x3001}, top, absent, worklistMap},
    {"patients", "ethnicgroup",        {0x0010, 0x2160}, top, absent, worklistMap},
    {"patients", "comment",            {0x0010, 0x4000}, top, absent, worklistMap},
    {"patients", "state",              {0x0038, 0x0500}, top, absent, worklistMap},
    {"patients", "pregnancy_status",   {0x0010, 0x21C0}, top, absent, worklistMap},
    {"patients", "medical_alerts",     {0x0010, 0x2000}, top, absent, worklistMap},
    {"patients", "additional_history", {0x0010, 0x21B0}, top, absent, worklistMap},
    {"patients", "allergies",          {0x0010, 0x2110}, top, absent, worklistMap},
    {"patients", "special_needs",      {0x0038, 0x0050}, top, absent, worklistMap},

    {"visits", "admission_id",             {0x0038, 0x0010}, top,                  absent, worklistMap},
    {"visits", "institution_name",         {0x0008, 0x0080}, top,                  absent, worklistMap},
    {"visits", "current_patient_location", {0x0038, 0x0300}, top,                  absent, worklistMap},
    {"visits", "rp_sop_class_uid",         {0x0008, 0x1150}, in(0x0008, 0x1120), absent, sequenceMap(0x0008, 0x1120)},
    {"visits", "rp_sop_instance_uid",      {0x0008, 0x1155}, in(0x0008, 0x1120), absent, sequenceMap(0x0008, 0x1120)},

    {"imaging_service_requests", "comments",             {0x0040, 0x2400}, top, absent,             worklistMap},
    {"imaging_service_requests", "accession_number",     {0x0008, 0x0050}, top, in(0x0040, 0x0270), worklistMap},
    {"imaging_service_requests", "requesting_physician", {0x0032, 0x1032}, top, absent,             worklistMap},
    {"imaging_service_requests", "requesting_service",   {0x0032, 0x1033}, top, absent,             worklistMap},
    {"imaging_service_requests", "referring_physician",  {0x0008, 0x0090}, top, absent,             worklistMap},

    {"requested_procedures", "comments",                                {0x0040, 0x1400}, top, absent,             worklistMap},
    {"requested_procedures", "description",                             {0x0032, 0x1060}, top, in(0x0040, 0x0270), worklistMap},
    {"requested_procedures", "procedure_id",                            {0x0040, 0x1001}, top, in(0x0040, 0x0270), worklistMap},
    {"requested_procedures", "names_of_intended_recipients_of_results", {0x0040, 0x1010}, top, absent,             worklistMap},
    {"requested_procedures", "study_instance_uid",                      {0x0020, 0x000D}, top, absent,             worklistMap},
    {"requested_procedures", "priority",                                {0x0040, 0x1003}, top, absent,             worklistMap},
    {"requested_procedures", "patient_transport_arrangements",          {0x0040, 0x1004}, top, absent,             worklistMap},
    {"requested_procedures", "rpc_code_value",               {0x0008, 0x0100}, in(0x0032, 0x1064), in(0x0032, 0x1064), sequenceMap(0x0032, 0x1064)},
    {"requested_procedures", "rpc_coding_scheme_version",    {0x0008, 0x0103}, in(0x0032, 0x1064), in(0x0032, 0x1064), sequenceMap(0x0032, 0x1064)},
    {"requested_procedures", "rpc_coding_scheme_designator", {0x0008, 0x0102}, in(0x0032, 0x1064), in(0x0032, 0x1064), sequenceMap(0x0032, 0x1064)},
    {"requested_procedures", "rpc_code_meaning",             {0x0008, 0x0104}, in(0x0032, 0x1064), in(0x0032, 0x1064), sequenceMap(0x0032, 0x1064)},
    {"requested_procedures", "rs_sop_class_uid",             {0x0008, 0x1150}, in(0x0008, 0x1110), in(0x0008, 0x1110), sequenceMap(0x0008, 0x1110)},
    {"requested_procedures", "rs_sop_instance_uid",          {0x0008, 0x1155}, in(0x0008, 0x1110), in(0x0008, 0x1110), sequenceMap(0x0008, 0x1110)},

    {"scheduled_procedure_steps", "stationaetitle",       {0x0040, 0x0001}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "start_date",           {0x0040, 0x0002}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "start_time",           {0x0040, 0x0003}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "modality",             {0x0008, 0x0060}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "performing_physician", {0x0040, 0x0006}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "description",          {0x0040, 0x0007}, in(0x0040, 0x0100), in(0x0040, 0x0270), worklistMap},
    {"scheduled_procedure_steps", "stationname",          {0x0040, 0x0010}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "location",             {0x0040, 0x0011}, in(0x0040, 0x0100), absent,             worklistMap},
    {"scheduled_procedure_steps", "procedure_step_id",    {0x0040, 0x0009}, in(0x0040, 0x0100), in(0x0040, 0x0270), worklistMap},

    // One map serves both protocol code sequences, (0040,0008) and (0040,0260).
    {"protocol_codes", "code_value",               {0x0008, 0x0100}, in(0x0040, 0x0008), in(0x0040, 0x0260), sequenceMap(0x0040, 0x0008)},
    {"protocol_codes", "coding_scheme_version",    {0x0008, 0x0103}, in(0x0040, 0x0008), in(0x0040, 0x0260), sequenceMap(0x0040, 0x0008)},
    {"protocol_codes", "coding_scheme_designator", {0x0008, 0x0102}, in(0x0040, 0x0008), in(0x0040, 0x0260), sequenceMap(0x0040, 0x0008)},
    {"protocol_codes", "code_meaning",             {0x0008, 0x0104}, in(0x0040, 0x0008), in(0x0040, 0x0260), sequenceMap(0x0040, 0x0008)},

    {"performed_procedure_steps", "stationaetitle",     {0x0040, 0x0241}, absent, top,                performedMap},
    {"performed_procedure_steps", "stationname",        {0x0040, 0x0242}, absent, top,                performedMap},
    {"performed_procedure_steps", "start_date",         {0x0040, 0x0244}, absent, top,                performedMap},
    {"performed_procedure_steps", "start_time",         {0x0040, 0x0245}, absent, top,                performedMap},
    {"performed_procedure_steps", "end_date",           {0x0040, 0x0250}, absent, top,                performedMap},
    {"performed_procedure_steps", "end_time",           {0x0040, 0x0251}, absent, top,                performedMap},
    {"performed_procedure_steps", "status",             {0x0040, 0x0252}, absent, top,                performedMap},
    {"performed_procedure_steps", "procedure_step_id",  {0x0040, 0x0253}, absent, top,                performedMap},
    {"performed_procedure_steps", "description",        {0x0040, 0x0254}, absent, top,                performedMap},
    {"performed_procedure_steps", "comments",           {0x0040, 0x0280}, absent, top,                performedMap},
    {"performed_procedure_steps", "study_instance_uid", {0x0020, 0x000D}, absent, in(0x0040, 0x0270), sequenceMap(0x0040, 0x0270)},
    {"performed_procedure_steps", "modality",           {0x0008, 0x0060}, absent, top,                performedMap},
    // Keyed by the command element (0000,0002): the MPPS provider asks for it
    // to name the column of the performed step's SOP Instance UID. No reverse
    // entry in either context.
    {"performed_procedure_steps", "sop_instance_uid",   {0x0000, 0x0002}, absent, absent,             performedMap},

    {"pp_reason", "code_value",               {0x0008, 0x0100}, absent, in(0x0040, 0x1012), sequenceMap(0x0040, 0x1012)},
    {"pp_reason", "coding_scheme_designator", {0x0008, 0x0102}, absent, in(0x0040, 0x1012), sequenceMap(0x0040, 0x1012)},
    {"pp_reason", "coding_scheme_version",    {0x0008, 0x0103}, absent, in(0x0040, 0x1012), sequenceMap(0x0040, 0x1012)},
    {"pp_reason", "code_meaning",             {0x0008, 0x0104}, absent, in(0x0040, 0x1012), sequenceMap(0x0040, 0x1012)},

    {"pp_discontinuation_reason", "code_value",               {0x0008, 0x0100}, absent, in(0x0040, 0x0281), sequenceMap(0x0040, 0x0281)},
    {"pp_discontinuation_reason", "coding_scheme_designator", {0x0008, 0x0102}, absent, in(0x0040, 0x0281), sequenceMap(0x0040, 0x0281)},
    {"pp_discontinuation_reason", "coding_scheme_version",    {0x0008, 0x0103}, absent, in(0x0040, 0x0281), sequenceMap(0x0040, 0x0281)},
    {"pp_discontinuation_reason", "code_meaning",             {0x0008, 0x0104}, absent, in(0x0040, 0x0281), sequenceMap(0x0040, 0x0281)},

    {"performed_series", "physician_name",      {0x0008, 0x1050}, absent, in(0x0040, 0x0340), sequenceMap(0x0040, 0x0340)},
    {"performed_series", "protocol_name",       {0x0018, 0x1030}, absent, in(0x0040, 0x0340), sequenceMap(0x0040, 0x0340)},
    {"performed_series", "operators_name",      {0x0008, 0x1070}, absent, in(0x0040, 0x0340), sequenceMap(0x0040, 0x0340)},
    {"performed_series", "series_instance_uid", {0x0020, 0x000E}, absent, in(0x0040, 0x0340), sequenceMap(0x0040, 0x0340)},
    {"performed_series", "series_description",  {0x0008, 0x103E}, absent, in(0x0040, 0x0340), sequenceMap(0x0040, 0x0340)},

    {"referenced_nonimage", "sop_class_uid",    {0x0008, 0x1150}, absent, in(0x0040, 0x0220), sequenceMap(0x0040, 0x0220)},
    {"referenced_nonimage", "sop_instance_uid", {0x0008, 0x1155}, absent, in(0x0040, 0x0220), sequenceMap(0x0040, 0x0220)},

    {"referenced_image", "sop_class_uid",    {0x0008, 0x1150}, absent, in(0x0008, 0x1140), sequenceMap(0x0008, 0x1140)},
    {"referenced_image", "sop_instance_uid", {0x0008, 0x1155}, absent, in(0x0008, 0x1140), sequenceMap(0x0008, 0x1140)},

    // "flouroscopy" as the schema spells the column.
    {"radiation_dose", "time_of_flouroscopy",      {0x0040, 0x0300}, absent, top, performedMap},
    {"radiation_dose", "number_of_exposures",      {0x0040, 0x0301}, absent, top, performedMap},
    {"radiation_dose", "distance_source_detector", {0x0018, 0x1110}, absent, top, performedMap},
    {"radiation_dose", "distance_source_entrance", {0x0040, 0x0306}, absent, top, performedMap},
    {"radiation_dose", "entrance_dose_dgy",        {0x0040, 0x0302}, absent, top, performedMap},
    {"radiation_dose", "entrance_dose_mgy",        {0x0040, 0x8302}, absent, top, performedMap},
    {"radiation_dose", "exposed_area",             {0x0040, 0x0303}, absent, top, performedMap},
    {"radiation_dose", "area_dose_product",        {0x0018, 0x115E}, absent, top, performedMap},
    {"radiation_dose", "comments",                 {0x0040, 0x0310}, absent, top, performedMap},

    {"exposure_dose", "radiation_mode",  {0x0018, 0x115A}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "kvp",             {0x0018, 0x0060}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "tube_current",    {0x0018, 0x8151}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "exposure_time",   {0x0018, 0x1150}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "filter_type",     {0x0018, 0x1160}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "filter_material", {0x0018, 0x7050}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},
    {"exposure_dose", "comments",        {0x0040, 0x0310}, absent, in(0x0040, 0x030E), sequenceMap(0x0040, 0x030E)},

    {"billing_procedure_step", "code_value",               {0x0008, 0x0100}, absent, in(0x0040, 0x0320), sequenceMap(0x0040, 0x0320)},
    {"billing_procedure_step", "coding_scheme_designator", {0x0008, 0x0102}, absent, in(0x0040, 0x0320), sequenceMap(0x0040, 0x0320)},
    {"billing_procedure_step", "coding_scheme_version",    {0x0008, 0x0103}, absent, in(0x0040, 0x0320), sequenceMap(0x0040, 0x0320)},
    {"billing_procedure_step", "code_meaning",             {0x0008, 0x0104}, absent, in(0x0040, 0x0320), sequenceMap(0x0040, 0x0320)},

    {"film_consumption", "number_of_films", {0x2100, 0x0170}, absent, in(0x0040, 0x0321), sequenceMap(0x0040, 0x0321)},
    {"film_consumption", "medium_type",     {0x2000, 0x0030}, absent, in(0x0040, 0x0321), sequenceMap(0x0040, 0x0321)},
    {"film_consumption", "film_size_id",    {0x2010, 0x0050}, absent, in(0x0040, 0x0321), sequenceMap(0x0040, 0x0321)},

    {"billing_supplies", "bi_code_value",               {0x0008, 0x0100}, absent, in(0x0040, 0x0296), sequenceMap(0x0040, 0x0296)},
    {"billing_supplies", "bi_coding_scheme_designator", {0x0008, 0x0102}, absent, in(0x0040, 0x0296), sequenceMap(0x0040, 0x0296)},
    {"billing_supplies", "bi_coding_scheme_version",    {0x0008, 0x0103}, absent, in(0x0040, 0x0296), sequenceMap(0x0040, 0x0296)},
    {"billing_supplies", "bi_code_meaning",             {0x0008, 0x0104}, absent, in(0x0040, 0x0296), sequenceMap(0x0040, 0x0296)},
    {"billing_supplies", "q_quantity",                  {0x0040, 0x0294}, absent, in(0x0040, 0x0293), sequenceMap(0x0040, 0x0293)},
    // The unit code is an item of the Measurement Units Code Sequence
    // (0040,0295) and is reported so, but is found in the Quantity Sequence
    // (0040,0293) that encloses it.
    {"billing_supplies", "q_unit_code_value",               {0x0008, 0x0100}, absent, in(0x0040, 0x0295), sequenceMap(0x0040, 0x0293)},
    {"billing_supplies", "q_unit_coding_scheme_designator", {0x0008, 0x0102}, absent, in(0x0040, 0x0295), sequenceMap(0x0040, 0x0293)},
    {"billing_supplies", "q_unit_coding_scheme_version",    {0x0008, 0x0103}, absent, in(0x0040, 0x0295), sequenceMap(0x0040, 0x0293)},
    {"billing_supplies", "q_unit_code_meaning",             {0x0008, 0x0104}, absent, in(0x0040, 0x0295), sequenceMap(0x0040, 0x0293)},
};
// clang-format on

// Indexes into the tag-to-column maps.
constexpr std::size_t worklistMapIndex = 0;
// Positions in columnsByTag_: 0 is the worklist map, 15 the performed map, and 1 to 14 and 16 the
// sequence maps below, so columnsByTag_ must hold at least 17 maps.
constexpr std::size_t performedMapIndex = 15;

// Links a sequence tag to the index of its map in columnsByTag_; two sequences may share an index.
struct SequenceMap {
    Tag sequence;
    std::size_t index;
};

// The sequences with a map of their own.
constexpr SequenceMap sequenceMaps[] = {
    {{0x0040, 0x0008}, 1},  {{0x0040, 0x0260}, 1},  {{0x0008, 0x1110}, 2},  {{0x0008, 0x1120}, 3},
    {{0x0032, 0x1064}, 4},  {{0x0040, 0x1012}, 5},  {{0x0040, 0x0281}, 6},  {{0x0040, 0x0340}, 7},
    {{0x0008, 0x1140}, 8},  {{0x0040, 0x0220}, 9},  {{0x0040, 0x030E}, 10}, {{0x0040, 0x0320}, 11},
    {{0x0040, 0x0321}, 12}, {{0x0040, 0x0296}, 13}, {{0x0040, 0x0293}, 14}, {{0x0040, 0x0270}, 16},
};

// Linear search of the 16 entries; returns the first whose group and element match, or null.
// (0040,0008) and (0040,0260) both give index 1, so the protocol-code columns are found from
// either sequence.
const SequenceMap* findSequenceMap(const DcmTagKey& sequence) {
    for (const SequenceMap& map : sequenceMaps) {
        if (map.sequence.group == sequence.getGroup() && map.sequence.element == sequence.getElement()) return &map;
    }
    return nullptr;
}

// E.g. "patients" and "patient_id" give "patients.patient_id", the key of the column-to-tag maps.
std::string columnKey(const std::string& relation, const std::string& attribute) {
    return relation + "." + attribute;
}

}  // namespace

// Delegates to DCMTK's own DcmTagKey::hash, so equal keys hash alike.
std::size_t AttributeDictionary::TagKeyHash::operator()(const DcmTagKey& key) const noexcept { return key.hash(); }

// A function-local static: built once, on the first call, with concurrent first callers waiting
// for that construction; afterwards it is only read through const methods.
const AttributeDictionary& AttributeDictionary::instance() {
    static const AttributeDictionary dictionary;
    return dictionary;
}

// One pass over the table fills every map; a row may go into a context map and a sequence map at
// once, and into one or both column-to-tag maps.
AttributeDictionary::AttributeDictionary() {
    for (const Row& row : rows) {
        const ColumnEntry column{row.column, row.relation};
        // A row whose maps carry no sequence looks up (FFFF,FFFF) below and finds nothing, so it
        // lands only in the context maps its flags name.
        if (row.maps.worklist) columnsByTag_[worklistMapIndex].emplace(row.tag.key(), column);
        if (row.maps.performed) columnsByTag_[performedMapIndex].emplace(row.tag.key(), column);
        if (const SequenceMap* map = findSequenceMap(row.maps.sequence.key())) {
            columnsByTag_[map->index].emplace(row.tag.key(), column);
        }

        // Indexed by context: position 0 must be the worklist entry and 1 the performed one,
        // matching the indexes chooseTagMap uses for Worklist and PerformedProcedureStep.
        const Entry entries[] = {row.worklist, row.performed};
        for (std::size_t context = 0; context < tagsByColumn_.size(); ++context) {
            const Entry& entry = entries[context];
            if (!entry.present) continue;
            TagEntry tag{row.tag.key(), std::nullopt};
            // Only a sequence other than the marker is stored; a top-level column keeps an empty
            // optional, which findTag turns into NoSequence.
            if (entry.sequence.group != noSequence.group || entry.sequence.element != noSequence.element) {
                tag.sequence = entry.sequence.key();
            }
            tagsByColumn_[context].emplace(columnKey(row.relation, row.column), tag);
        }
    }
}

// A sequence with its own map wins over the context: tag (0008,0100) with sequence (0040,0260)
// gives the protocol-code map, index 1, in either context. A sequence not listed (such as
// (0040,0295)) falls back to the context's map; an unknown context then gives null.
const AttributeDictionary::ColumnMap* AttributeDictionary::chooseColumnMap(const DcmTagKey& sequence,
                                                                           int context) const {
    if (const SequenceMap* map = findSequenceMap(sequence)) return &columnsByTag_[map->index];
    switch (context) {
        case Worklist: return &columnsByTag_[worklistMapIndex];
        case PerformedProcedureStep: return &columnsByTag_[performedMapIndex];
        default: return nullptr;
    }
}

// Only the two contexts have column-to-tag maps; any other value gives null, which the callers
// treat as "nothing found" without a warning.
const AttributeDictionary::TagMap* AttributeDictionary::chooseTagMap(int context) const {
    switch (context) {
        case Worklist: return &tagsByColumn_[0];
        case PerformedProcedureStep: return &tagsByColumn_[1];
        default: return nullptr;
    }
}

// Looks the column up in the context's map; on success tag is the element's own tag and sequence
// its enclosing sequence, or NoSequence for a top-level attribute.
void AttributeDictionary::findTag(const std::string& relation, const std::string& attribute, DcmTagKey& tag,
                                  DcmTagKey& sequence, int context) const {
    // Both outputs are reset first, so every early return leaves NoSequence in each.
    tag = NoSequence;
    sequence = NoSequence;
    const TagMap* map = chooseTagMap(context);
    if (map == nullptr) return;

    const std::string key = columnKey(relation, attribute);
    const auto found = map->find(key);
    // A known context with an unknown column is logged at warning level with the
    // "relation.attribute" key; an unknown context returns silently above.
    if (found == map->end()) {
        stdext::getLog().warning(fmt::format("Relation or attribute not found in dictionary: {}", key));
        return;
    }
    tag = found->second.tag;
    // E.g. "scheduled_procedure_steps", "modality" in Worklist gives tag (0008,0060) and sequence
    // (0040,0100).
    if (found->second.sequence) sequence = *found->second.sequence;
}

// The reverse of findTag: relation and attribute are cleared, then filled from the map
// chooseColumnMap selects, so both stay empty when nothing is found.
void AttributeDictionary::findAttribute(const DcmTagKey& tag, DcmTagKey sequence, std::string& relation,
                                        std::string& attribute, int context) const {
    relation.clear();
    attribute.clear();
    // E.g. tag (0008,0100) with sequence (0040,0293) selects map 14 and yields
    // billing_supplies.q_unit_code_value, the unit code filed under its enclosing Quantity
    // Sequence.
    const ColumnMap* map = chooseColumnMap(sequence, context);
    if (map == nullptr) return;

    const auto found = map->find(tag);
    // Logs at warning level with the tag's text form; the sequence is not part of the message.
    if (found == map->end()) {
        stdext::getLog().warning(fmt::format("Attribute not found in dictionary: {}", tag.toString().c_str()));
        return;
    }
    relation = found->second.relation;
    attribute = found->second.attribute;
}

// The number of columns in the selected map, 0 for an unknown context: (0040,0008) or (0040,0260)
// gives 4, the protocol-code columns, and (0040,0270) gives 1, study_instance_uid.
std::size_t AttributeDictionary::columnCount(const DcmTagKey& sequence, int context) const {
    const ColumnMap* map = chooseColumnMap(sequence, context);
    return map == nullptr ? 0 : map->size();
}

// The number of columns findTag can resolve in the context, 0 for an unknown context.
std::size_t AttributeDictionary::tagCount(int context) const {
    const TagMap* map = chooseTagMap(context);
    return map == nullptr ? 0 : map->size();
}

}  // namespace Database
