#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/ofstd/ofcond.h>

#include <map>
#include <set>
#include <string>

// The SELECT over the worklist tables for a C-FIND search mask: every
// attribute of the mask with a column becomes a column (and
// scheduled_procedure_steps.p_id always), every matching key with a value a
// condition, beside the joins of the worklist tables and the exclusion of the
// steps a performed step references. Columns, tables and conditions are each
// sorted byte by byte; values are quoted literals, wildcard values LIKE
// patterns with an ESCAPE clause, and a date or time range of digits two
// comparisons an index can narrow.
class WorklistStatement {
public:
    // The four parts of the statement, each sorted byte by byte and holding
    // each text once (std::string compares as unsigned char).
    struct Parts {
        std::set<std::string> columns;             // "relation.attribute"
        std::set<std::string> tables;              // the comma-joined tables of FROM
        std::map<std::string, std::string> joins;  // table -> text written right after it
        std::set<std::string> conditions;          // complete conditions, joined by AND
    };

    // The statement of the mask (as the mask analysis left it: each matching
    // key at the top level or in the first item of its sequence). Fails only
    // when a matching key cannot be read; the statement is then incomplete.
    OFCondition build(DcmItem& mask);

    // "SELECT <columns> FROM <tables> WHERE <conditions>", without the ";".
    std::string text() const;

    // The same columns and tables with only the joins as conditions, up to the
    // list of step keys it reads: "... AND scheduled_procedure_steps.p_id IN (".
    std::string readByKeyText() const;

private:
    Parts parts_;
};
