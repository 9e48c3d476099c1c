#pragma once

#include "database/Relation.h"

#include <initializer_list>
#include <list>
#include <string>

namespace Database {

// One table row of a worklist job while the job is being filled: a Relation
// named after the table, holding the columns given so far with their values,
// plus the table's rules for its mandatory columns. The six subclasses below
// are the six tables a worklist job writes.
//
// A mandatory column is "set" while the row holds it with a non-empty value.
// Since insertAttribute refuses a second column of the same name and
// removeAttribute removes every column of that name, this is always what
// hasValue says; the rules below read it from the row itself.
//
// Datasets are values: copying one copies the table name and the columns in
// order. Copy the concrete class (PatientDataset and so on); the base cannot be
// copied on its own, so a dataset is never cut down to its base by accident.
// No locks: a dataset belongs to one worklist job, used by one thread.
class Dataset {
public:
    virtual ~Dataset() = default;

    // The table's completeness rule.
    virtual bool isComplete() const = 0;

    // Removes, through removeAttribute, the mandatory columns that are present
    // without a value and every pair or code that is given only in part,
    // together with its optional companions, so that a row written afterwards
    // sets no mandatory column to an empty value and holds a whole code or none.
    virtual void removeEmptyMandatoryAttributes() = 0;

    // Appends the names of the missing mandatory columns, in the table's order;
    // keeps what the list held.
    virtual void getMissingMandatoryAttributes(std::list<std::string>& names) const = 0;

    // Appends the column with its value and returns true; returns false and
    // changes nothing when the row already holds a column of that name (names
    // compared exactly; an empty name never counts as present). kind tells the
    // statement producers whether the value is SQL the program made itself:
    // pass ValueKind::SubSelect only for the value of a ForeignKeyReference or
    // another sub-select composed here, never for a value from outside.
    bool insertAttribute(const std::string& name, const std::string& value, ValueKind kind = ValueKind::Plain);

    // Removes every column of that name; nothing happens when there is none.
    void removeAttribute(const std::string& name);

    // Whether the row holds a column of that name.
    bool hasAttribute(const std::string& name) const;

    // Whether the row holds a column of that name whose (first) value is not empty.
    bool hasValue(const std::string& name) const;

    // The row: the table name and the columns in the order they were inserted.
    const Relation& getRelation() const { return relation_; }

protected:
    explicit Dataset(std::string relationName);
    Dataset(const Dataset&) = default;
    Dataset& operator=(const Dataset&) = default;

    // Removes the column when it is not set.
    void removeIfUnset(const char* name);
    // Unless both columns of the pair are set, removes both and the companions.
    void removeUnlessBothSet(const char* first, const char* second, std::initializer_list<const char*> companions = {});
    // Appends the name when the column is not set.
    void listIfUnset(std::list<std::string>& names, const char* name) const;
    // When only one column of the pair is set, appends the name of the other.
    void listMissingHalf(std::list<std::string>& names, const char* first, const char* second) const;

private:
    Relation relation_;
};

// A row of "patients". Mandatory: name_dicom, patient_id; complete when both
// are set.
class PatientDataset final : public Dataset {
public:
    PatientDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;
};

// A row of "imaging_service_requests". Mandatory: accession_number.
class ImagingServReqDataset final : public Dataset {
public:
    ImagingServReqDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;
};

// A row of "requested_procedures". Complete when procedure_id and
// study_instance_uid are set, the procedure is described (description set, or
// both rpc_code_value and rpc_coding_scheme_designator set), and
// rs_sop_class_uid and rs_sop_instance_uid are both set or both unset.
class RequestedProcedureDataset final : public Dataset {
public:
    RequestedProcedureDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;

    // When exactly one of rpc_code_value and rpc_coding_scheme_designator is
    // set, removes both with their companions rpc_code_meaning and
    // rpc_coding_scheme_version: a code is stored whole or not at all.
    void removeHalfGivenCode();
};

// A row of "visits". Complete when rp_sop_class_uid and rp_sop_instance_uid are
// both set or both unset.
class VisitDataset final : public Dataset {
public:
    VisitDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;
};

// A row of "scheduled_procedure_steps". Complete when stationaetitle,
// start_date, start_time, modality, description and procedure_step_id are all set.
class ScheduledProcedureDataset final : public Dataset {
public:
    ScheduledProcedureDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;
};

// A row of "protocol_codes". Complete when code_value and
// coding_scheme_designator are set; a code given by neither lists nothing as
// missing.
class SProtocolCodeDataset final : public Dataset {
public:
    SProtocolCodeDataset();
    bool isComplete() const override;
    void removeEmptyMandatoryAttributes() override;
    void getMissingMandatoryAttributes(std::list<std::string>& names) const override;
};

}  // namespace Database
