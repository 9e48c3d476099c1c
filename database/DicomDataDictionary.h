#pragma once

namespace Database {

// Whether DCMTK's data dictionary is loaded. On Debian DCMTK has no built-in
// dictionary: it reads it at first use from the files DCMDICTPATH names, else
// from its default path (/usr/share/libdcmtk17/dicom.dic). Without it no tag
// has a known value representation, so every DICOM value check fails and no
// dataset is read or written correctly: the server must not start.
//
// When the dictionary is not loaded, logs the error "DICOM data dictionary not
// loaded (searched: <files>). DCMDICTPATH must name DCMTK's dicom.dic." with
// the files DCMTK searched. Loads the dictionary when nothing has used it yet.
// Any thread.
bool checkDicomDataDictionary();

}  // namespace Database
