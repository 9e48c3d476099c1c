#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>

namespace stdext {

// The program's own failure condition: module 0, the given code (0 for a plain
// error), error status and a copy of the text, which the condition owns. Every
// component makes its failures here, so that they all read alike. Pure: any
// thread.
OFCondition makeCondition(const std::string& text, unsigned short code = 0);

}  // namespace stdext
