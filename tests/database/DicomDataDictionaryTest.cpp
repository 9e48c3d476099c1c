/*
 * Checks that Database::checkDicomDataDictionary passes silently on the installed DCMTK
 * dictionary, and that, once DCMDICTPATH names a file that does not exist and the dictionary is
 * reloaded, it returns false and logs the searched path.
 */
#include "database/DicomDataDictionary.h"

#include "support/MemoryLog.h"
#include "support/TempDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <gtest/gtest.h>

namespace {

// Loads DCMTK's dictionary again as a start would, from DCMDICTPATH or the
// default path.
void reloadDictionary() {
    // The two flags skip the built-in dictionary and load the external one. wrlock() hands back
    // the global dictionary locked for writing, and the next line releases it.
    dcmDataDict.wrlock().reloadDictionaries(OFFalse, OFTrue);
    dcmDataDict.wrunlock();
}

TEST(DicomDataDictionary, InstalledDictionaryIsLoaded) {
    testing_support::ScopedMemoryLog log;
    EXPECT_TRUE(Database::checkDicomDataDictionary());
    EXPECT_TRUE(log->lines().empty());
}

TEST(DicomDataDictionary, MissingDictionaryIsReported) {
    testing_support::ScopedMemoryLog log;
    testing_support::TempDir dir;
    const std::string missing = (dir / "dicom.dic").string();
    {
        testing_support::ScopedEnv path("DCMDICTPATH", missing.c_str());
        reloadDictionary();
        EXPECT_FALSE(Database::checkDicomDataDictionary());
        EXPECT_TRUE(log->hasLine("ERROR", "DICOM data dictionary not loaded (searched: " + missing +
                                              "). DCMDICTPATH must name DCMTK's dicom.dic."));
    }
    // This reload runs after the scoped DCMDICTPATH is gone, so later tests in the same process
    // see a loaded dictionary again.
    reloadDictionary();
    EXPECT_TRUE(Database::checkDicomDataDictionary());
}

}  // namespace
