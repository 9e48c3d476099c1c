#include "dcmtools/DcmObjectToString.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <sstream>

std::string dcmObjectToString(const DcmObject& object) {
    std::ostringstream text;
    // DCMTK declares print non-const although it only reads the object.
    const_cast<DcmObject&>(object).print(text, 0, 0, nullptr, nullptr);
    return text.str();
}
