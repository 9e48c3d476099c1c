/*
 * Checks hl7MessageTypeFromString and hl7VersionFromString. Message-type cases are given with a
 * component separator and cover triggers, separators, case and malformed text. A second test
 * rebuilds the whole binding table, where a row's position is its code, and checks every row
 * against the lookup, with duplicate keys answering their first row. A few enumerator values are
 * pinned, and version strings map to codes 0 to 11 with -1 for anything else.
 */
#include "hl7tk/HL7MessageType.h"
#include "hl7tk/HL7Version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct TypeCase {
    std::string text;
    char separator;
    // -1 means unknown (HL7_UNKNOWN_MESSAGE_TYPE).
    int code;
};

// Prints the text and separator, so a failing case can be identified.
void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" sep '" << c.separator << "'";
}

class MessageTypeFromString : public testing::TestWithParam<TypeCase> {};

TEST_P(MessageTypeFromString, AnswersTheCode) {
    EXPECT_EQ(hl7MessageTypeFromString(GetParam().text, GetParam().separator), GetParam().code);
}

// ACK answers 0 whatever its trigger, and the third component of "ORM^O01^ORM_O01" does not change
// 127. "EAC^" matches the trigger-less row 76, but "MFN^M01" is -1 because its row is MFN alone.
// The 9-byte string with an embedded NUL is -1, so the whole std::string is compared, not a C
// string.
INSTANTIATE_TEST_SUITE_P(
    HL7MessageType, MessageTypeFromString,
    testing::Values(TypeCase{"ACK", '^', 0}, TypeCase{"ACK^A01", '^', 0}, TypeCase{"ACK^O02", '^', 0},
                    TypeCase{"ORM^O01", '^', 127}, TypeCase{"ORM^O01^ORM_O01", '^', 127}, TypeCase{"ORM", '^', -1},
                    TypeCase{"orm^o01", '^', -1}, TypeCase{"OMG^O19", '^', 112}, TypeCase{"ADT^A08", '^', 9},
                    TypeCase{"ADT^A40", '^', 40}, TypeCase{"ADT^A19", '^', 1}, TypeCase{"ADT^A01", '^', 2},
                    TypeCase{"ORG^O20", '^', 123}, TypeCase{"ORR^O02", '^', 130}, TypeCase{"MFN", '^', 90},
                    TypeCase{"MFN^M01", '^', -1}, TypeCase{"EAC", '^', 76}, TypeCase{"EAC^U07", '^', -1},
                    TypeCase{"EAC^", '^', 76}, TypeCase{"ESR", '^', 82}, TypeCase{"MDM", '^', 87},
                    TypeCase{"ORM#O01", '#', 127}, TypeCase{"ORM^O01", '#', -1}, TypeCase{"", '^', -1},
                    TypeCase{"^O01", '^', -1}, TypeCase{"ORM ^O01", '^', -1},
                    TypeCase{std::string("ORM^O01\0X", 9), '^', -1}, TypeCase{"VXX^V02", '^', 218}));

// Every row of the binding table, written out independently of the
// toolkit's own table: the position is the code.
std::vector<std::string> expectedRows() {
    // ADT^A19 sits at code 1, ahead of ADT^A01 at code 2.
    std::vector<std::string> rows{"ACK", "ADT^A19"};
    auto numbered = [&](const char* type, char letter, int from, int to) {
        for (int i = from; i <= to; ++i) {
            char key[16];
            // %02d pads the number, so ("ADT", 'A', 1) gives "ADT^A01" and ADT^A40 lands at 20 +
            // (40 - 20) = 40.
            std::snprintf(key, sizeof key, "%s^%c%02d", type, letter, i);
            rows.push_back(key);
        }
    };
    auto add = [&](std::initializer_list<const char*> keys) { rows.insert(rows.end(), keys.begin(), keys.end()); };
    numbered("ADT", 'A', 1, 18);
    numbered("ADT", 'A', 20, 55);
    add({"ADT^A60", "ADT^A61", "ADT^A62", "BAR^P01", "BAR^P02", "BAR^P05", "BAR^P06", "BAR^P10", "BAR^P12",
         "BPS^O29", "BRP^O30", "BTS^O31", "BRT^O32", "CRM^C01", "CSU^C09", "DFT^P03", "DFT^P11", "DOC^T12",
         "DSR^Q01", "DSR^O32", "EAC",     "EAN",     "EAR",     "EDR",     "EQQ",     "ERP",     "ESR",
         "ESR",     "INR",     "INU",     "LSU",     "MDM",     "MDM",     "MFK"});
    // Twelve identical MFN rows take codes 90 to 101, which is why the lookup of MFN gives 90.
    for (int i = 0; i < 12; ++i) rows.push_back("MFN");
    add({"MFQ^M01"});
    numbered("MFR", 'M', 4, 7);
    add({"NMD^N02", "NMQ^N01", "NMR^N01", "OMB^O27", "OMD^O03", "OMG^O19", "OMI^O23", "OML^O21", "OML^O33", "OML^O35",
         "OMN^O07", "OMP^O09", "OMS^O05", "ORB^O28", "ORD^O04", "ORF^R04", "ORG^O20", "ORI^O24", "ORL^O22", "ORL^O36",
         "ORM^O01", "ORN^O08", "ORP^O10", "ORR^O02", "ORS^O06", "ORU",     "ORU^R01", "ORU^R30", "OSQ^Q06", "OSR^Q06"});
    numbered("OUL", 'R', 21, 24);
    add({"PEX^P07", "PMU^B01", "PMU^B03", "PMU^B04", "PMU^B07", "PMU^B08", "QBP^K13", "QBP^Q11", "QBP^Q13", "QBP^Q21",
         "QBP^Q22", "QBP^Z73", "QCK^Q02", "QCN^J01", "QRY",     "QRY^A19", "QRY^PC4", "QRY^Q01", "QRY^Q02", "QRY^R02",
         "QSB^Q16", "RAR^RAR", "RAS^O17", "RCI^I05", "RCL^I06", "RDE^O11", "RDR^RDR", "RDS^O13", "RDY^K15", "REF^I12",
         "RER^RER", "RGR^RGR", "RGV^O15", "ROR^ROR", "RPA^I08", "RPI^I01", "RPI^I04", "RPL^I02", "RPR^I03", "RQA^I08",
         "RQC^I05", "RQI^I01", "RQP^I04", "RQQ^Q09", "RRA^O18", "RRD^O14", "RRE^O12", "RRG^O16", "RRI^I12", "RSP^K11",
         "RSP^K21", "RSP^K22", "RSP^K23", "RSP^K25", "RSP^K31", "RSP^Q11", "RSP^Z82", "RSP^Z86", "RSP^Z88", "RSP^Z90",
         "RTB^K13", "RTB^Z74", "SIU^S12", "SPQ^Q08", "SQM^S25", "SQR^S25", "SRM^S01", "SRR^S01", "SRR^U04", "SSU^U03",
         "TBR^R08", "TCU^U10", "UDM^Q05", "VQQ^Q07", "VXQ^V01", "VXR^V03", "VXU^V04", "VXX^V02"});
    return rows;
}

TEST(HL7MessageType, EveryRowAnswersItsCodeUnlessAnEarlierRowHasItsKey) {
    const std::vector<std::string> rows = expectedRows();
    // 219 rows put the last one, VXX^V02, at code 218, as in the case table.
    ASSERT_EQ(rows.size(), 219u);
    ASSERT_EQ(static_cast<int>(rows.size()), hl7MessageTypeCount);
    for (int code = 0; code < static_cast<int>(rows.size()); ++code) {
        int firstWithKey = code;
        while (firstWithKey > 0 && rows[firstWithKey - 1] == rows[code]) --firstWithKey;
        EXPECT_EQ(hl7MessageTypeFromString(rows[code], '^'), firstWithKey) << rows[code] << " row " << code;
    }
}

// Pins enumerators named after duplicate rows and the MFN run, so a change in numbering shows up
// here.
TEST(HL7MessageType, EnumeratorsKeepTheirCodes) {
    EXPECT_EQ(HL7_UNKNOWN_MESSAGE_TYPE, -1);
    EXPECT_EQ(HL7_ESR_ROW83, 83);
    EXPECT_EQ(HL7_MDM_ROW88, 88);
    EXPECT_EQ(HL7_MFN, 90);
    EXPECT_EQ(HL7_MFN_ROW101, 101);
    EXPECT_EQ(HL7_MFQ_M01, 102);
}

struct VersionCase {
    std::string text;
    int code;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class VersionFromString : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionFromString, AnswersTheCode) {
    EXPECT_EQ(hl7VersionFromString(GetParam().text), GetParam().code);
}

// Matching is exact: a trailing blank, a "^DEU" component or an extra ".0" all give -1, as does
// "2.8", which is not in the list.
INSTANTIATE_TEST_SUITE_P(HL7Version, VersionFromString,
                         testing::Values(VersionCase{"2.0", 0}, VersionCase{"2.1", 1}, VersionCase{"2.2", 2},
                                         VersionCase{"2.3", 3}, VersionCase{"2.3.1", 4}, VersionCase{"2.4", 5},
                                         VersionCase{"2.5", 6}, VersionCase{"2.5.1", 7}, VersionCase{"2.6", 8},
                                         VersionCase{"2.7", 9}, VersionCase{"2.7.1", 10}, VersionCase{"3.0", 11},
                                         VersionCase{"2.8", -1}, VersionCase{"", -1}, VersionCase{"2.5.1 ", -1},
                                         VersionCase{"2.5^DEU", -1}, VersionCase{"2.3.1.0", -1}));

}  // namespace
