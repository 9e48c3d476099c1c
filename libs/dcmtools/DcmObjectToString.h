#pragma once

#include <string>

class DcmObject;

// The object as DCMTK prints it (no print flags, level 0, no pixel file), for
// dataset and command dumps in debug lines. The text may hold peer data: it
// goes into a log line only as a format argument. The object is not changed.
// Any thread, one object at a time.
std::string dcmObjectToString(const DcmObject& object);
