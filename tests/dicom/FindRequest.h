#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpath.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dicom_test {

// A request identifier from keys in findscu's -k form ("PatientName=Doe*",
// "ScheduledProcedureStepSequence[0].Modality=MR", a bare sequence name for
// an empty sequence).
inline DcmDataset request(const std::vector<std::string>& keys) {
    DcmDataset dataset;
    DcmPathProcessor paths;
    for (const std::string& key : keys) {
        EXPECT_TRUE(paths.applyPathWithValue(&dataset, key.c_str()).good()) << key;
    }
    return dataset;
}

}  // namespace dicom_test
