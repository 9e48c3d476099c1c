#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace Database {

// The sequence that stands for the top level in findTag and findAttribute;
// also the tag and sequence findTag gives for a column without an entry.
inline const DcmTagKey NoSequence(0xFFFF, 0xFFFF);

// The dictionary between DICOM attributes and the columns of worklist.db.
//
// A DICOM attribute is a tag together with the sequence whose items carry it;
// (FFFF,FFFF) as sequence stands for "no sequence" (the top level, or a
// sequence without a map of its own, see findAttribute). The same tag means
// different columns in different places: Code Value (0008,0100) is
// protocol_codes.code_value inside (0040,0008), requested_procedures.rpc_code_value
// inside (0032,1064), billing_supplies.bi_code_value inside (0040,0296), and so
// on. And the same attribute at the top level means one column for the
// worklist and another for a performed procedure step: Modality (0008,0060) is
// scheduled_procedure_steps.modality in context Worklist and
// performed_procedure_steps.modality in context PerformedProcedureStep.
//
// Which context each user asks in:
// - the worklist job and the HL7 response builder: Worklist;
// - the C-FIND provider: Worklist;
// - the MPPS provider (N-CREATE, N-SET): PerformedProcedureStep;
// - the N-GET provider: PerformedProcedureStep, except for the columns of a
//   Scheduled Protocol Code Sequence (0040,0008) item, which it names in
//   Worklist (in PerformedProcedureStep protocol codes belong to (0040,0260)).
//
// Deliberate irregularities that the MPPS code relies on:
// - findAttribute((0000,0002), none, PerformedProcedureStep) names
//   performed_procedure_steps.sop_instance_uid, the column that receives the
//   SOP Instance UID of a stored performed step; findTag of that column finds
//   nothing in either context.
// - billing_supplies.q_unit_* are found under the Quantity Sequence
//   (0040,0293) but findTag reports them under (0040,0295).
// - findTag reports imaging_service_requests.accession_number (and the
//   requested procedure's description and procedure_id and the step's
//   description and procedure_step_id) under (0040,0270) in context
//   PerformedProcedureStep, but the map of (0040,0270) holds only
//   performed_procedure_steps.study_instance_uid.
//
// One process-wide object, reached through instance(), built completely on the
// first call and never changed afterwards: findTag and findAttribute may run on
// any number of threads at once without a lock. Their only side effect is the
// warning on a miss, written to stdext::getLog().
class AttributeDictionary {
public:
    // The look-ups take the context as a plain int; any other value selects
    // no context map (see findTag and findAttribute).
    enum Context : int {
        Worklist = 0,
        PerformedProcedureStep = 1,
    };

    // The process-wide dictionary, built on the first call (concurrent first
    // callers wait for that one construction) and destroyed at process exit.
    // The server calls it once at start, after the schema update, so that no
    // request pays for the construction.
    static const AttributeDictionary& instance();

    AttributeDictionary(const AttributeDictionary&) = delete;
    AttributeDictionary& operator=(const AttributeDictionary&) = delete;

    // The DICOM attribute of the column relation.attribute in the context.
    // tag and sequence are first set to (FFFF,FFFF); when the column has an
    // entry, tag becomes its tag and sequence the sequence whose items carry it
    // (it stays (FFFF,FFFF) for a top-level attribute). A column without an
    // entry logs the warning "Relation or attribute not found in dictionary:
    // <relation>.<attribute>". A context other than 0 or 1 finds nothing and
    // logs nothing. Names are compared byte for byte.
    // Example: (protocol_codes, code_value) gives (0008,0100) in (0040,0008)
    // for Worklist and (0008,0100) in (0040,0260) for PerformedProcedureStep.
    void findTag(const std::string& relation, const std::string& attribute, DcmTagKey& tag, DcmTagKey& sequence,
                 int context) const;

    // The column that holds the DICOM attribute tag inside sequence
    // ((FFFF,FFFF) for none). relation and attribute are first emptied. The
    // map is chosen by the sequence first: one of the sequences below selects
    // its own map whatever the context is; any other sequence ((FFFF,FFFF) and
    // the Scheduled Procedure Step Sequence (0040,0100) among them) selects the
    // worklist map in context Worklist, the performed-step map in context
    // PerformedProcedureStep, and nothing at all (no warning) in any other
    // context. Sequences with a map of their own: (0040,0008) and (0040,0260)
    // (protocol_codes), (0008,1110), (0008,1120), (0032,1064), (0040,1012),
    // (0040,0281), (0040,0340), (0008,1140), (0040,0220), (0040,030E),
    // (0040,0320), (0040,0321), (0040,0296), (0040,0293) and (0040,0270).
    // A tag not in the chosen map logs the warning "Attribute not found in
    // dictionary: (gggg,eeee)" (lower-case hex; (????,????) for (FFFF,FFFF))
    // and leaves both outputs empty.
    // Example: (0040,0001) with (0040,0100) or with no sequence gives
    // scheduled_procedure_steps.stationaetitle in Worklist.
    void findAttribute(const DcmTagKey& tag, DcmTagKey sequence, std::string& relation, std::string& attribute,
                       int context) const;

    // For tests and diagnostics: the number of rows of the map that
    // findAttribute chooses for the sequence and context (0 when it chooses
    // none), and of the column-to-tag map of the context (0 for any other).
    std::size_t columnCount(const DcmTagKey& sequence, int context) const;
    std::size_t tagCount(int context) const;

private:
    // A column: value of the tag-to-column maps.
    struct ColumnEntry {
        std::string attribute;  // e.g. "name_dicom"
        std::string relation;   // e.g. "patients"
    };

    // A DICOM attribute: value of the column-to-tag maps.
    struct TagEntry {
        DcmTagKey tag;
        std::optional<DcmTagKey> sequence;  // absent for a top-level attribute
    };

    // DCMTK's own hash of a tag: group << 16 | element.
    struct TagKeyHash {
        std::size_t operator()(const DcmTagKey& key) const noexcept;
    };

    using ColumnMap = std::unordered_map<DcmTagKey, ColumnEntry, TagKeyHash>;
    using TagMap = std::unordered_map<std::string, TagEntry>;

    // The 17 tag-to-column maps, in this order: worklist, protocol codes, the
    // maps of (0008,1110), (0008,1120), (0032,1064), (0040,1012), (0040,0281),
    // (0040,0340), (0008,1140), (0040,0220), (0040,030E), (0040,0320),
    // (0040,0321), (0040,0296) and (0040,0293), performed step, (0040,0270).
    static constexpr std::size_t ColumnMapCount = 17;

    AttributeDictionary();

    // The map findAttribute chooses; null for none.
    const ColumnMap* chooseColumnMap(const DcmTagKey& sequence, int context) const;
    // The column-to-tag map of the context; null for none.
    const TagMap* chooseTagMap(int context) const;

    std::array<ColumnMap, ColumnMapCount> columnsByTag_;
    // Keyed by "<relation>.<attribute>"; Worklist, then PerformedProcedureStep.
    std::array<TagMap, 2> tagsByColumn_;
};

}  // namespace Database
