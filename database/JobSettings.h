#pragma once

#include <functional>
#include <string>

namespace Database {

// What worklist jobs and the job store take from the program's settings. The
// caller builds it (the program from the DICOM section of its configuration)
// and hands the same object to every WorklistJob and WorklistJobStore it
// makes, so the job store reads no configuration of its own:
//
//   Config::DicomSettings* dicom = Config::Settings::instance()->getDicomSettings();
//   const Database::JobSettings settings{
//       dicom->getCheckValueRepresentation(),
//       [dicom] { return dicom->createAccessionNumber(); },
//       [dicom] { return dicom->createUID(); }};
//
// A plain value: copying it copies the switch and the two functions. The
// functions are called on the thread of the job store that uses them, so they
// must be safe to call from several threads at once when several stores run.
struct JobSettings {
    // WorklistJob::insertAttribute prepares each value by its VR and checks it
    // (checkValueRepresentation of the DICOM settings).
    bool checkValueRepresentation = true;

    // A new accession number, for a new job that brings none. The job store
    // draws again while worklist.db already holds the number, so a source may
    // repeat numbers handed out long ago (a counter set back, a time of day),
    // but must not give the same number twice in a row. Without a function, or
    // when it gives an empty text, the job gets none and is incomplete.
    std::function<std::string()> createAccessionNumber;

    // A new study instance UID, for a new job that brings none. Without a
    // function, or when it gives an empty text, the job gets none.
    std::function<std::string()> createUID;
};

}  // namespace Database
