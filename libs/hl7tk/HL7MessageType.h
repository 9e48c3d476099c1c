/*
 * Maps HL7 v2 message type and trigger event pairs to fixed integer codes, all drawn from one
 * X-macro list, HL7TK_MESSAGE_TYPES. The list is expanded here into the HL7MessageType enumerators
 * and, in HL7MessageType.cpp, into an array of {type, event} rows, so each enumerator's value is
 * the index of its row in that array. hl7MessageTypeCount and the static_asserts below tie both
 * expansions to 219 rows and pin a few codes, so a list change that shifts codes stops the build.
 * hl7MessageTypeFromString reads the array by index: ACK first, then rows 1 to 218 in order, and
 * the first match's index is the code.
 */
#pragma once

#include <cstdint>
#include <string>

// The message type code of MSH-9 (message type and trigger event).
//
// Each code is the position of one row of the table below, a pair of type and
// event (an empty event: the type alone). Row 0 stands for ACK with any event.
// A few rows repeat an earlier row's key (ESR, MDM and eleven MFN rows): they
// keep their codes so that the codes after them stay where they are, but the
// earlier row always matches first. The codes are stored and compared by the
// order intake, so rows are never inserted, removed or reordered.

// X(enumerator suffix, type, event) for every row, in code order.
#define HL7TK_MESSAGE_TYPES(X) \
    X(ACK, "ACK", "") /* 0 */ \
    X(ADT_A19, "ADT", "A19") /* 1 */ \
    X(ADT_A01, "ADT", "A01") /* 2 */ \
    X(ADT_A02, "ADT", "A02") /* 3 */ \
    X(ADT_A03, "ADT", "A03") /* 4 */ \
    X(ADT_A04, "ADT", "A04") /* 5 */ \
    X(ADT_A05, "ADT", "A05") /* 6 */ \
    X(ADT_A06, "ADT", "A06") /* 7 */ \
    X(ADT_A07, "ADT", "A07") /* 8 */ \
    X(ADT_A08, "ADT", "A08") /* 9 */ \
    X(ADT_A09, "ADT", "A09") /* 10 */ \
    X(ADT_A10, "ADT", "A10") /* 11 */ \
    X(ADT_A11, "ADT", "A11") /* 12 */ \
    X(ADT_A12, "ADT", "A12") /* 13 */ \
    X(ADT_A13, "ADT", "A13") /* 14 */ \
    X(ADT_A14, "ADT", "A14") /* 15 */ \
    X(ADT_A15, "ADT", "A15") /* 16 */ \
    X(ADT_A16, "ADT", "A16") /* 17 */ \
    X(ADT_A17, "ADT", "A17") /* 18 */ \
    X(ADT_A18, "ADT", "A18") /* 19 */ \
    X(ADT_A20, "ADT", "A20") /* 20 */ \
    X(ADT_A21, "ADT", "A21") /* 21 */ \
    X(ADT_A22, "ADT", "A22") /* 22 */ \
    X(ADT_A23, "ADT", "A23") /* 23 */ \
    X(ADT_A24, "ADT", "A24") /* 24 */ \
    X(ADT_A25, "ADT", "A25") /* 25 */ \
    X(ADT_A26, "ADT", "A26") /* 26 */ \
    X(ADT_A27, "ADT", "A27") /* 27 */ \
    X(ADT_A28, "ADT", "A28") /* 28 */ \
    X(ADT_A29, "ADT", "A29") /* 29 */ \
    X(ADT_A30, "ADT", "A30") /* 30 */ \
    X(ADT_A31, "ADT", "A31") /* 31 */ \
    X(ADT_A32, "ADT", "A32") /* 32 */ \
    X(ADT_A33, "ADT", "A33") /* 33 */ \
    X(ADT_A34, "ADT", "A34") /* 34 */ \
    X(ADT_A35, "ADT", "A35") /* 35 */ \
    X(ADT_A36, "ADT", "A36") /* 36 */ \
    X(ADT_A37, "ADT", "A37") /* 37 */ \
    X(ADT_A38, "ADT", "A38") /* 38 */ \
    X(ADT_A39, "ADT", "A39") /* 39 */ \
    X(ADT_A40, "ADT", "A40") /* 40 */ \
    X(ADT_A41, "ADT", "A41") /* 41 */ \
    X(ADT_A42, "ADT", "A42") /* 42 */ \
    X(ADT_A43, "ADT", "A43") /* 43 */ \
    X(ADT_A44, "ADT", "A44") /* 44 */ \
    X(ADT_A45, "ADT", "A45") /* 45 */ \
    X(ADT_A46, "ADT", "A46") /* 46 */ \
    X(ADT_A47, "ADT", "A47") /* 47 */ \
    X(ADT_A48, "ADT", "A48") /* 48 */ \
    X(ADT_A49, "ADT", "A49") /* 49 */ \
    X(ADT_A50, "ADT", "A50") /* 50 */ \
    X(ADT_A51, "ADT", "A51") /* 51 */ \
    X(ADT_A52, "ADT", "A52") /* 52 */ \
    X(ADT_A53, "ADT", "A53") /* 53 */ \
    X(ADT_A54, "ADT", "A54") /* 54 */ \
    X(ADT_A55, "ADT", "A55") /* 55 */ \
    X(ADT_A60, "ADT", "A60") /* 56 */ \
    X(ADT_A61, "ADT", "A61") /* 57 */ \
    X(ADT_A62, "ADT", "A62") /* 58 */ \
    X(BAR_P01, "BAR", "P01") /* 59 */ \
    X(BAR_P02, "BAR", "P02") /* 60 */ \
    X(BAR_P05, "BAR", "P05") /* 61 */ \
    X(BAR_P06, "BAR", "P06") /* 62 */ \
    X(BAR_P10, "BAR", "P10") /* 63 */ \
    X(BAR_P12, "BAR", "P12") /* 64 */ \
    X(BPS_O29, "BPS", "O29") /* 65 */ \
    X(BRP_O30, "BRP", "O30") /* 66 */ \
    X(BTS_O31, "BTS", "O31") /* 67 */ \
    X(BRT_O32, "BRT", "O32") /* 68 */ \
    X(CRM_C01, "CRM", "C01") /* 69 */ \
    X(CSU_C09, "CSU", "C09") /* 70 */ \
    X(DFT_P03, "DFT", "P03") /* 71 */ \
    X(DFT_P11, "DFT", "P11") /* 72 */ \
    X(DOC_T12, "DOC", "T12") /* 73 */ \
    X(DSR_Q01, "DSR", "Q01") /* 74 */ \
    X(DSR_O32, "DSR", "O32") /* 75 */ \
    X(EAC, "EAC", "") /* 76 */ \
    X(EAN, "EAN", "") /* 77 */ \
    X(EAR, "EAR", "") /* 78 */ \
    X(EDR, "EDR", "") /* 79 */ \
    X(EQQ, "EQQ", "") /* 80 */ \
    X(ERP, "ERP", "") /* 81 */ \
    X(ESR, "ESR", "") /* 82 */ \
    X(ESR_ROW83, "ESR", "") /* 83 */ \
    X(INR, "INR", "") /* 84 */ \
    X(INU, "INU", "") /* 85 */ \
    X(LSU, "LSU", "") /* 86 */ \
    X(MDM, "MDM", "") /* 87 */ \
    X(MDM_ROW88, "MDM", "") /* 88 */ \
    X(MFK, "MFK", "") /* 89 */ \
    X(MFN, "MFN", "") /* 90 */ \
    X(MFN_ROW91, "MFN", "") /* 91 */ \
    X(MFN_ROW92, "MFN", "") /* 92 */ \
    X(MFN_ROW93, "MFN", "") /* 93 */ \
    X(MFN_ROW94, "MFN", "") /* 94 */ \
    X(MFN_ROW95, "MFN", "") /* 95 */ \
    X(MFN_ROW96, "MFN", "") /* 96 */ \
    X(MFN_ROW97, "MFN", "") /* 97 */ \
    X(MFN_ROW98, "MFN", "") /* 98 */ \
    X(MFN_ROW99, "MFN", "") /* 99 */ \
    X(MFN_ROW100, "MFN", "") /* 100 */ \
    X(MFN_ROW101, "MFN", "") /* 101 */ \
    X(MFQ_M01, "MFQ", "M01") /* 102 */ \
    X(MFR_M04, "MFR", "M04") /* 103 */ \
    X(MFR_M05, "MFR", "M05") /* 104 */ \
    X(MFR_M06, "MFR", "M06") /* 105 */ \
    X(MFR_M07, "MFR", "M07") /* 106 */ \
    X(NMD_N02, "NMD", "N02") /* 107 */ \
    X(NMQ_N01, "NMQ", "N01") /* 108 */ \
    X(NMR_N01, "NMR", "N01") /* 109 */ \
    X(OMB_O27, "OMB", "O27") /* 110 */ \
    X(OMD_O03, "OMD", "O03") /* 111 */ \
    X(OMG_O19, "OMG", "O19") /* 112 */ \
    X(OMI_O23, "OMI", "O23") /* 113 */ \
    X(OML_O21, "OML", "O21") /* 114 */ \
    X(OML_O33, "OML", "O33") /* 115 */ \
    X(OML_O35, "OML", "O35") /* 116 */ \
    X(OMN_O07, "OMN", "O07") /* 117 */ \
    X(OMP_O09, "OMP", "O09") /* 118 */ \
    X(OMS_O05, "OMS", "O05") /* 119 */ \
    X(ORB_O28, "ORB", "O28") /* 120 */ \
    X(ORD_O04, "ORD", "O04") /* 121 */ \
    X(ORF_R04, "ORF", "R04") /* 122 */ \
    X(ORG_O20, "ORG", "O20") /* 123 */ \
    X(ORI_O24, "ORI", "O24") /* 124 */ \
    X(ORL_O22, "ORL", "O22") /* 125 */ \
    X(ORL_O36, "ORL", "O36") /* 126 */ \
    X(ORM_O01, "ORM", "O01") /* 127 */ \
    X(ORN_O08, "ORN", "O08") /* 128 */ \
    X(ORP_O10, "ORP", "O10") /* 129 */ \
    X(ORR_O02, "ORR", "O02") /* 130 */ \
    X(ORS_O06, "ORS", "O06") /* 131 */ \
    X(ORU, "ORU", "") /* 132 */ \
    X(ORU_R01, "ORU", "R01") /* 133 */ \
    X(ORU_R30, "ORU", "R30") /* 134 */ \
    X(OSQ_Q06, "OSQ", "Q06") /* 135 */ \
    X(OSR_Q06, "OSR", "Q06") /* 136 */ \
    X(OUL_R21, "OUL", "R21") /* 137 */ \
    X(OUL_R22, "OUL", "R22") /* 138 */ \
    X(OUL_R23, "OUL", "R23") /* 139 */ \
    X(OUL_R24, "OUL", "R24") /* 140 */ \
    X(PEX_P07, "PEX", "P07") /* 141 */ \
    X(PMU_B01, "PMU", "B01") /* 142 */ \
    X(PMU_B03, "PMU", "B03") /* 143 */ \
    X(PMU_B04, "PMU", "B04") /* 144 */ \
    X(PMU_B07, "PMU", "B07") /* 145 */ \
    X(PMU_B08, "PMU", "B08") /* 146 */ \
    X(QBP_K13, "QBP", "K13") /* 147 */ \
    X(QBP_Q11, "QBP", "Q11") /* 148 */ \
    X(QBP_Q13, "QBP", "Q13") /* 149 */ \
    X(QBP_Q21, "QBP", "Q21") /* 150 */ \
    X(QBP_Q22, "QBP", "Q22") /* 151 */ \
    X(QBP_Z73, "QBP", "Z73") /* 152 */ \
    X(QCK_Q02, "QCK", "Q02") /* 153 */ \
    X(QCN_J01, "QCN", "J01") /* 154 */ \
    X(QRY, "QRY", "") /* 155 */ \
    X(QRY_A19, "QRY", "A19") /* 156 */ \
    X(QRY_PC4, "QRY", "PC4") /* 157 */ \
    X(QRY_Q01, "QRY", "Q01") /* 158 */ \
    X(QRY_Q02, "QRY", "Q02") /* 159 */ \
    X(QRY_R02, "QRY", "R02") /* 160 */ \
    X(QSB_Q16, "QSB", "Q16") /* 161 */ \
    X(RAR_RAR, "RAR", "RAR") /* 162 */ \
    X(RAS_O17, "RAS", "O17") /* 163 */ \
    X(RCI_I05, "RCI", "I05") /* 164 */ \
    X(RCL_I06, "RCL", "I06") /* 165 */ \
    X(RDE_O11, "RDE", "O11") /* 166 */ \
    X(RDR_RDR, "RDR", "RDR") /* 167 */ \
    X(RDS_O13, "RDS", "O13") /* 168 */ \
    X(RDY_K15, "RDY", "K15") /* 169 */ \
    X(REF_I12, "REF", "I12") /* 170 */ \
    X(RER_RER, "RER", "RER") /* 171 */ \
    X(RGR_RGR, "RGR", "RGR") /* 172 */ \
    X(RGV_O15, "RGV", "O15") /* 173 */ \
    X(ROR_ROR, "ROR", "ROR") /* 174 */ \
    X(RPA_I08, "RPA", "I08") /* 175 */ \
    X(RPI_I01, "RPI", "I01") /* 176 */ \
    X(RPI_I04, "RPI", "I04") /* 177 */ \
    X(RPL_I02, "RPL", "I02") /* 178 */ \
    X(RPR_I03, "RPR", "I03") /* 179 */ \
    X(RQA_I08, "RQA", "I08") /* 180 */ \
    X(RQC_I05, "RQC", "I05") /* 181 */ \
    X(RQI_I01, "RQI", "I01") /* 182 */ \
    X(RQP_I04, "RQP", "I04") /* 183 */ \
    X(RQQ_Q09, "RQQ", "Q09") /* 184 */ \
    X(RRA_O18, "RRA", "O18") /* 185 */ \
    X(RRD_O14, "RRD", "O14") /* 186 */ \
    X(RRE_O12, "RRE", "O12") /* 187 */ \
    X(RRG_O16, "RRG", "O16") /* 188 */ \
    X(RRI_I12, "RRI", "I12") /* 189 */ \
    X(RSP_K11, "RSP", "K11") /* 190 */ \
    X(RSP_K21, "RSP", "K21") /* 191 */ \
    X(RSP_K22, "RSP", "K22") /* 192 */ \
    X(RSP_K23, "RSP", "K23") /* 193 */ \
    X(RSP_K25, "RSP", "K25") /* 194 */ \
    X(RSP_K31, "RSP", "K31") /* 195 */ \
    X(RSP_Q11, "RSP", "Q11") /* 196 */ \
    X(RSP_Z82, "RSP", "Z82") /* 197 */ \
    X(RSP_Z86, "RSP", "Z86") /* 198 */ \
    X(RSP_Z88, "RSP", "Z88") /* 199 */ \
    X(RSP_Z90, "RSP", "Z90") /* 200 */ \
    X(RTB_K13, "RTB", "K13") /* 201 */ \
    X(RTB_Z74, "RTB", "Z74") /* 202 */ \
    X(SIU_S12, "SIU", "S12") /* 203 */ \
    X(SPQ_Q08, "SPQ", "Q08") /* 204 */ \
    X(SQM_S25, "SQM", "S25") /* 205 */ \
    X(SQR_S25, "SQR", "S25") /* 206 */ \
    X(SRM_S01, "SRM", "S01") /* 207 */ \
    X(SRR_S01, "SRR", "S01") /* 208 */ \
    X(SRR_U04, "SRR", "U04") /* 209 */ \
    X(SSU_U03, "SSU", "U03") /* 210 */ \
    X(TBR_R08, "TBR", "R08") /* 211 */ \
    X(TCU_U10, "TCU", "U10") /* 212 */ \
    X(UDM_Q05, "UDM", "Q05") /* 213 */ \
    X(VQQ_Q07, "VQQ", "Q07") /* 214 */ \
    X(VXQ_V01, "VXQ", "V01") /* 215 */ \
    X(VXR_V03, "VXR", "V03") /* 216 */ \
    X(VXU_V04, "VXU", "V04") /* 217 */ \
    X(VXX_V02, "VXX", "V02") /* 218 */

// The fixed 32-bit underlying type keeps the code's width the same on every platform, which
// matters because the codes are stored. HL7_UNKNOWN_MESSAGE_TYPE is set explicitly to -1 and the
// enumerators after it continue by one, so the first row, HL7_ACK, gets -1 + 1 = 0 and row n gets
// n. Nothing may be placed between it and the expansion below, or every code would move.
enum HL7MessageType : std::int32_t {
    HL7_UNKNOWN_MESSAGE_TYPE = -1,
// Builds an enumerator name by pasting HL7_ before the row's suffix and ignores the type and event
// strings. Those strings are used only by the row array in the cpp, which expands the same list.
// The repeated keys (ESR, MDM, MFN) carry the suffixes _ROW83 to _ROW101 because enumerator names
// must be unique even when the string keys are not. Two rows with the same suffix would not
// compile.
#define HL7TK_MESSAGE_TYPE_ENUMERATOR(name, type, event) HL7_##name,
    // Every expanded row ends in a comma, including the last one (VXX_V02, 218), which a C++
    // enumerator list allows. The header's ordering rule is enforced only by the asserts below:
    // moving a row changes the enumerator's value without any other error, and every stored code
    // that pointed at it.
    HL7TK_MESSAGE_TYPES(HL7TK_MESSAGE_TYPE_ENUMERATOR)
#undef HL7TK_MESSAGE_TYPE_ENUMERATOR
};

// Number of rows in the table (codes 0 to 218).
inline constexpr int hl7MessageTypeCount = HL7_VXX_V02 + 1;

// Pins the number of rows. The cpp asserts that its row array has hl7MessageTypeCount entries, so
// both expansions stay the same length. Adding a row, even at the end, therefore fails here until
// this number is changed on purpose. hl7MessageTypeFromString's loop also relies on this count as
// its bound, so it never indexes past the array.
static_assert(hl7MessageTypeCount == 219);
// Pins the codes of a few rows the rest of the program depends on. Inserting or removing a row
// anywhere before one of them shifts it and fails the build. For example, a new row added before
// ORM_O01 would move it from 127 to 128, and this assert would stop the build. Rows after 130 and
// rows between the pinned ones are not covered here.
static_assert(HL7_ACK == 0 && HL7_ADT_A08 == 9 && HL7_ADT_A40 == 40 && HL7_OMG_O19 == 112 &&
              HL7_ORG_O20 == 123 && HL7_ORM_O01 == 127 && HL7_ORR_O02 == 130);

// The code of an MSH-9 text: the text is split at the component separator
// (empty pieces kept, a NUL byte ends it); the first piece is the type, the
// second the event (empty when missing), further pieces are ignored. Type
// "ACK" gives HL7_ACK whatever the event; otherwise the first row whose type
// and event equal them exactly (case-sensitive, untrimmed) gives its code;
// none gives HL7_UNKNOWN_MESSAGE_TYPE. Stateless; any thread.
int hl7MessageTypeFromString(const std::string& text, char componentSeparator);
