#pragma once

#include "database/JobSettings.h"

// The job settings of the program, from the DICOM section of the process-wide
// configuration (Config::Settings::instance): its value-check switch and its
// sources of accession numbers and study instance UIDs. The provider factory
// hands them to every processor that makes worklist jobs. The functions keep
// a pointer to that section, which lives until the process ends; they may be
// called from any thread (the accession-number counter takes its own lock).
Database::JobSettings configuredJobSettings();
