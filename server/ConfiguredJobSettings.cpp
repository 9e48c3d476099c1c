/*
 * Builds the job settings from the configuration's DICOM section; both generator lambdas call back
 * into that section on each use.
 */
#include "server/ConfiguredJobSettings.h"

#include "config/Settings.h"

Database::JobSettings configuredJobSettings() {
    Config::DicomSettings* dicom = Config::Settings::instance()->getDicomSettings();
    return {dicom->getCheckValueRepresentation(), [dicom] { return dicom->createAccessionNumber(); },
            [dicom] { return dicom->createUID(); }};
}
