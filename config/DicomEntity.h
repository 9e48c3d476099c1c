#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Config {

// A date that a calling AE's worklist queries are held to.
enum class StartDateType {
    TODAY = 0,  // "TODAY"
};

// TODAY for "TODAY" in any case; empty for any other text.
std::optional<StartDateType> parseStartDateType(const std::string& text);

// "TODAY" for TODAY; an empty text for any other number.
std::string startDateTypeToString(StartDateType type);

// Whether every character of title may stand in an AE title: the AE value
// representation takes no control character and no backslash (DICOM PS3.5
// 6.2, AE), so no modality can call or be known by a title holding one.
// Control characters are C0 and DEL. Length and blanks are not looked at.
// Any thread.
bool isAETitleText(std::string_view title);

// One known calling application entity, an Entity element of the DICOM
// section. A plain record, copied by value.
struct DicomEntity {
    std::string name;          // display name
    std::string AETitle;       // the calling AE title that identifies the entity
    std::string characterSet;  // Specific Character Set of the worklist responses to this AE
    bool supportWarningStatus = true;  // the AE accepts warning statuses in C-FIND responses
    // Each forced into the search mask of the AE's worklist queries when not empty.
    std::string scheduledStationName;
    std::string scheduledStationAETitle;
    std::string modality;
    std::string institutionName;
    // When set, today's date is forced as Scheduled Procedure Step Start Date.
    std::optional<StartDateType> scheduledProcedureStartDate;
};

}  // namespace Config
