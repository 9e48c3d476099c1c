// The worklist query of the C-FIND provider: the expanded search mask becomes
// one SELECT over the worklist tables, and every row a response.

#include "dicom/wlProviderDicomFind.h"

#include "dicom/DimseStatus.h"

#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

OFCondition wlProviderDicomFind::queryDatabase(wlDimseStatus& status) {
    stdext::Log& log = stdext::getLog();
    Database::wlDatasource* source = datasource();
    if (source == nullptr) {
        status.status = DimseStatus::UnableToProcess;
        setErrorComment(Database::DatasourceError::NotOpen);
        return stdext::makeCondition(Database::DatasourceError::NotOpen);
    }
    const OFCondition opened = source->open(true);
    if (opened.bad()) {
        log.error(fmt::format("SCP-{}: Failed to open database: {}", associationId(), opened.text()));
        status.status = DimseStatus::UnableToProcess;
        setErrorComment(opened.text());
        return opened;
    }
    (void)source->close();

    // Until the statement assembly and the response builder are in place, a
    // query is refused rather than answered with no match: a modality must not
    // take an empty worklist for a true answer.
    constexpr const char* notAvailable = "Worklist query not available";
    log.error(fmt::format("SCP-{}: {}", associationId(), notAvailable));
    status.status = DimseStatus::UnableToProcess;
    setErrorComment(notAvailable);
    return stdext::makeCondition(notAvailable);
}
