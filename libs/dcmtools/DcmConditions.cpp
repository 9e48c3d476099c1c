#include "dcmtools/DcmConditions.h"

#include <dcmtk/dcmdata/dcerror.h>

namespace dcmtools {

makeOFConditionConst(EC_SpecificCharacterSetNotAllowed, OFM_dcmdata,
                     codeSpecificCharacterSetNotAllowed, OF_error,
                     "Specific character set not allowed");

}  // namespace dcmtools
