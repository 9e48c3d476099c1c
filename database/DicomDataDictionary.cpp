#include "database/DicomDataDictionary.h"

#include "stdext/Logging/Log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace Database {

bool checkDicomDataDictionary() {
    if (dcmDataDict.isDictionaryLoaded()) return true;
    // DCMTK reads the variable when it loads; an empty one counts as unset.
    const char* variable = std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
    const std::string searched = variable != nullptr && *variable != '\0' ? variable : DCM_DICT_DEFAULT_PATH;
    stdext::getLog().error(fmt::format(
        "DICOM data dictionary not loaded (searched: {}). DCMDICTPATH must name DCMTK's dicom.dic.", searched));
    return false;
}

}  // namespace Database
