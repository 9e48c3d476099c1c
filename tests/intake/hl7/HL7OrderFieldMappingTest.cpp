/*
 * Tests how HL7 message fields become worklist job values and log lines. Each test either writes a
 * one-mapping configuration with useMapping or keeps the default one, then parses a message and
 * calls the processor's field mapping. That mapping builds a job, converts single values, reads
 * the trigger or reads merge identifiers. Checks read columns from the job's datasets and the
 * DEBUG or WARN lines collected in the fixture's log. useMapping has to run before processorFor,
 * so the processor sees the new configuration, and it clears the log so only the lines of the step
 * under test are counted.
 */
#include "intake/hl7/wlHL7OrderProcessor.h"

#include "OrderProcessorTestSupport.h"

#include "database/WorklistJobStore.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using intake_test::Action;
using intake_test::Header;
using intake_test::linesAt;
using intake_test::makeHeader;
using intake_test::makeOrder;
using intake_test::Order;
using intake_test::orderMessage;
using intake_test::parseMessage;
using intake_test::segment;
using intake_test::Strings;

// The value of the first column of that name in the row; "<none>" without one.
std::string valueOf(const Database::Dataset& dataset, const std::string& column) {
    const Database::Attribute* attribute = dataset.getRelation().findAttribute(column);
    return attribute == nullptr ? "<none>" : attribute->value;
}

// Extends the shared order-processor fixture, which supplies the log, the mapping configuration,
// the database and processorFor, with helpers for mapping-rule tests.
class OrderMappingTest : public intake_test::OrderProcessorTest {
protected:
    // mapping.xml becomes a single mapping "ZZZ^Z01" with the given Data
    // content (and Actions, when given).
    void useMapping(const std::string& data, const std::string& actions = "") {
        // The ID ZZZ^Z01 equals MSH-9 of ruleMessage and of the ZZZ messages below, so the Data
        // rules given here are the ones those messages are mapped with.
        writeMapping("<MappingConfiguration><Mapping ID=\"ZZZ^Z01\"><Data>" + data + "</Data>" + actions +
                     "</Mapping></MappingConfiguration>");
        // A new MappingConfiguration reads the file just written; the assertion fails the test
        // when the XML does not load.
        mapping_ = std::make_unique<MappingConfiguration>();
        ASSERT_TRUE(mapping_->isLoaded());
        // Drops the lines logged while loading, so later checks see only lines from mapping the
        // message.
        log_->clear();
    }

    // MSH, a PID whose second field is missing (ZP1 ends after field 1), an
    // ORC with ORC-2 empty and ORC-3 F100, and an OBR with two fields.
    static HL7Message ruleMessage() {
        // PID-2 is empty for the default tests, PID-7 "notadate" is the value that breaks the date
        // representation, and OBR stops after field 2, so OBR-3 is a failing reference.
        return parseMessage({"MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ZZZ^Z01|MSG001|P|2.3.1",
                             segment("PID", {{1, "1"}, {3, "P100^^^HOSP"}, {5, "DOE^JOHN"}, {7, "notadate"}}), "ZP1|1",
                             segment("ORC", {{1, "NW"}, {3, "F100"}}), "OBR|1|A200"});
    }

    // The job of the message's first ORC.
    std::optional<Database::WorklistJob> mapFirstOrder(const HL7Message& message) {
        // orcPosition with no index picks the first ORC; buildJob gives no job when the message
        // has no mapping (see the last-but-one test).
        return processorFor(message)->fieldMapping().buildJob(message, orcPosition(message));
    }

    // The debug lines that name a rule label, in order.
    Strings debugLinesOf(const std::string& label) const {
        Strings found;
        // A plain substring match, so a label also counts when it appears inside a longer line.
        for (const std::string& line : linesAt(*log_, "DEBUG")) {
            if (line.find(label) != std::string::npos) found.push_back(line);
        }
        return found;
    }
};

// Alternatives are split at '|' and read left to right. For example, "ORC-2.1|ORC-3.1" reads the
// empty ORC-2, goes on, and finds F100, which makes 2 searches. A reference to a field past the
// end of its segment, or to a segment the message lacks (ZP1-2), ends the search with an empty
// result. A first piece shorter than two characters gives an empty result with no search at all.
TEST_F(OrderMappingTest, AlternativesEndAtTheFirstValueOrAtAFailingReference) {
    const HL7Message message = ruleMessage();
    // One case per rule text: the comment value it must yield and how many alternatives it must
    // read.
    const struct {
        const char* text;
        const char* expected;
        int searches;  // "Searching for value in" lines
    } cases[] = {
        {"OBR-2.1|ORC-2.1|ORC-3.1", "A200", 1},  // the first value wins
        {"ORC-2.1|ORC-3.1", "F100", 2},          // an empty value goes on
        {"ORC-2.1|OBR-3.1|ORC-3.1", "", 2},      // OBR-3 is beyond OBR's last field: the search ends
        {"ZP1-2.1|PID-3.1", "", 1},              // although PID-3 would exist
        {"|PID-3.1", "", 0},                     // a first piece shorter than two characters
        {"P|PID-3.1", "", 0},
        {"PID-3.1|", "P100", 1},
        {"ORC-2.1|", "", 1},  // the empty last piece ends the search
        {"P", "", 1},         // a single alternative is always evaluated
        {"PID-3.1", "P100", 1},
        {"ORC-2.1", "", 1},
    };
    // Each case reloads the mapping, which also clears the log, so the search count below belongs
    // to this case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        useMapping(std::string("<DCMTag group=\"0010\" element=\"4000\">") + c.text + "</DCMTag>");
        const std::optional<Database::WorklistJob> job = mapFirstOrder(message);
        ASSERT_TRUE(job.has_value());
        // (0010,4000) lands in the patient's comment column, so that column holds the rule's
        // result.
        EXPECT_EQ(valueOf(job->patient(), "comment"), c.expected);
        const Strings debug = linesAt(*log_, "DEBUG");
        // Each alternative that is read logs one "Searching for value in" line, so this count
        // shows where the search stopped.
        EXPECT_EQ(std::count_if(
                      debug.begin(), debug.end(),
                      [](const std::string& line) { return line.find("Searching for value in") != std::string::npos; }),
                  c.searches);
        // The Result line is logged even when the result is empty.
        EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG001> (0010,4000) Result: '" + std::string(c.expected) + "'"));
    }
}

// Checks the order of work for nested sequences and that a value found inside a sequence goes to
// that sequence's rows.
TEST_F(OrderMappingTest, ARuleLogsItsSearchAndASequenceGivesItsRulesTheirContext) {
    // (0040,0100) holds (0040,0007) and a nested (0040,0008); the top-level (0010,0020) has no
    // text.
    useMapping(R"(<DCMTag group="0040" element="0100" sequence="true">
                    <DCMTag group="0040" element="0007">PID-5.1</DCMTag>
                    <DCMTag group="0040" element="0008" sequence="true">
                      <DCMTag group="0008" element="0100">OBR-2</DCMTag>
                      <DCMTag group="0008" element="0102">ORC-1</DCMTag>
                    </DCMTag>
                  </DCMTag>
                  <DCMTag group="0010" element="0020"/>)");
    const HL7Message message = ruleMessage();
    const std::optional<Database::WorklistJob> job = mapFirstOrder(message);
    ASSERT_TRUE(job.has_value());

    // Inside a sequence, the child rules run first and "Finished sequence" follows. After that,
    // the sequence tag itself is searched like any rule and logs "No mapping specified." because
    // it has no text of its own.
    EXPECT_EQ(linesAt(*log_, "DEBUG"), (Strings{"<MSG001> Start parsing 'ZZZ^Z01' message",
                                                "<MSG001> Handle sequence (0040,0100)",
                                                "<MSG001> (0040,0007) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0040,0007) Using mapping configuration: PID-5.1",
                                                "<MSG001> (0040,0007) Searching for value in PID-5.1",
                                                "<MSG001> (0040,0007) Result: 'DOE'",
                                                "<MSG001> Handle sequence (0040,0008)",
                                                "<MSG001> (0008,0100) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0008,0100) Using mapping configuration: OBR-2",
                                                "<MSG001> (0008,0100) Searching for value in OBR-2",
                                                "<MSG001> (0008,0100) Result: 'A200'",
                                                "<MSG001> (0008,0102) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0008,0102) Using mapping configuration: ORC-1",
                                                "<MSG001> (0008,0102) Searching for value in ORC-1",
                                                "<MSG001> (0008,0102) Result: 'NW'",
                                                "<MSG001> Finished sequence (0040,0008)",
                                                "<MSG001> (0040,0008) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0040,0008) No mapping specified.",
                                                "<MSG001> Finished sequence (0040,0100)",
                                                "<MSG001> (0040,0100) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0040,0100) No mapping specified.",
                                                "<MSG001> (0010,0020) Searching 'ZZZ^Z01' message for a value",
                                                "<MSG001> (0010,0020) No mapping specified."}));
    // Only the innermost sequence is passed on.
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "description"), "DOE");
    // The nested (0040,0008) sequence yields one protocol code row, holding both of its child
    // values.
    ASSERT_EQ(job->protocolCodes().size(), 1U);
    EXPECT_EQ(valueOf(job->protocolCodes().front(), "code_value"), "A200");
    EXPECT_EQ(valueOf(job->protocolCodes().front(), "coding_scheme_designator"), "NW");
    // A rule without text puts nothing, not even a default.
    EXPECT_EQ(valueOf(job->patient(), "patient_id"), "<none>");
    // Rules without text produce DEBUG lines only, never warnings.
    EXPECT_TRUE(linesAt(*log_, "WARN").empty());
}

// A rule that lacks group or element logs a warning that names its text and stops the rest of its
// own level. Levels around it go on.
TEST_F(OrderMappingTest, ARuleWithoutGroupOrElementEndsItsLevel) {
    useMapping(R"(<DCMTag group="0010" element="4000">PID-3.1</DCMTag>
                  <DCMTag group="0040" element="0100" sequence="true">
                    <DCMTag group="0040" element="0007">PID-5.1</DCMTag>
                    <DCMTag element="0001">ORC-1</DCMTag>
                    <DCMTag group="0040" element="0010">ORC-1</DCMTag>
                  </DCMTag>
                  <DCMTag group="0010" element="0020">PID-3.1</DCMTag>
                  <DCMTag group="0010">PID-5.2</DCMTag>
                  <DCMTag group="0010" element="0010">PID-5</DCMTag>
                  <DCMTag sequence="true"><DCMTag group="0010" element="1000">PID-3.1</DCMTag></DCMTag>)");
    const std::optional<Database::WorklistJob> job = mapFirstOrder(ruleMessage());
    ASSERT_TRUE(job.has_value());
    // Only two warnings, although three rules are malformed. The sequence without group or element
    // comes after the group-only PID-5.2 rule on the top level, so it is never reached.
    EXPECT_EQ(linesAt(*log_, "WARN"),
              (Strings{"<MSG001> INCOMING MESSAGE (ZZZ^Z01)(job): Cannot match ORC-1, because group or element "
                       "number is missing",
                       "<MSG001> INCOMING MESSAGE (ZZZ^Z01)(job): Cannot match PID-5.2, because group or element "
                       "number is missing"}));
    // (0010,4000) comes before any malformed rule, so it is mapped.
    EXPECT_EQ(valueOf(job->patient(), "comment"), "P100");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "description"), "DOE");
    // The rest of the sequence is skipped; the level around it goes on.
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "stationname"), "<none>");
    // (0010,0020) follows the sequence on the outer level, so the stop inside the sequence does
    // not reach it.
    EXPECT_EQ(valueOf(job->patient(), "patient_id"), "P100");
    // After the rule without element, nothing more of its level.
    EXPECT_EQ(valueOf(job->patient(), "name_dicom"), "<none>");
}

// A sequence rule with a group but no element logs a warning, is not entered and ends its level,
// just as a plain rule without element does.
TEST_F(OrderMappingTest, ASequenceRuleWithoutItsTagIsNotEntered) {
    useMapping(R"(<DCMTag group="0010" element="4000">PID-3.1</DCMTag>
                  <DCMTag group="0040" sequence="true"><DCMTag group="0040" element="0007">PID-5.1</DCMTag></DCMTag>
                  <DCMTag group="0010" element="0020">PID-3.1</DCMTag>)");
    const std::optional<Database::WorklistJob> job = mapFirstOrder(ruleMessage());
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(linesAt(*log_, "WARN"),
              (Strings{"<MSG001> INCOMING MESSAGE (ZZZ^Z01)(job): Cannot match (0040,?\?\?\?), because group or "
                       "element number is missing"}));
    // (0010,4000) precedes the broken sequence and keeps its value, while (0010,0020) after it is
    // never reached.
    EXPECT_EQ(valueOf(job->patient(), "comment"), "P100");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "description"), "<none>");
    EXPECT_EQ(valueOf(job->patient(), "patient_id"), "<none>");
}

// The default attribute replaces a result only when the converted value is empty, and the default
// itself is put unconverted.
TEST_F(OrderMappingTest, TheDefaultStandsInForAnEmptyConvertedValueOnly) {
    const struct {
        const char* rule;
        const char* column;
        const char* expected;
        const char* debugLine;  // "" when no default is used
    } cases[] = {
        {R"(<DCMTag group="0010" element="4000" default="none">PID-2</DCMTag>)", "comment", "none",
         "<MSG001> (0010,4000) Nothing found. Using configured default value: 'none'"},
        {R"(<DCMTag group="0010" element="4000" default="">PID-2</DCMTag>)", "comment", "",
         "<MSG001> (0010,4000) Nothing found. Using configured default value: ''"},
        {R"(<DCMTag group="0010" element="4000" default="none">PID-3.1</DCMTag>)", "comment", "P100", ""},
        // Not converted: the default is put as written.
        {R"(<DCMTag group="0010" element="4000" default="%date%">|</DCMTag>)", "comment", "%date%",
         "<MSG001> (0010,4000) Nothing found. Using configured default value: '%date%'"},
        // An empty name converts to "^^^^", which is not empty.
        {R"(<DCMTag group="0010" element="0010" default="NONE">PID-2</DCMTag>)", "name_dicom", "", ""},
        // A dictionary default fills the value first.
        {R"(<DCMTag group="0010" element="0040" dictionary="HL7 Table 0001" default="X">PID-2</DCMTag>)", "sex", "O",
         ""},
        // No text: no default either.
        {R"(<DCMTag group="0010" element="4000" default="none"/>)", "comment", "<none>", ""},
    };
    // Each case reloads the mapping, so the log holds only this rule's lines when checking for the
    // default line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        useMapping(c.rule);
        const std::optional<Database::WorklistJob> job = mapFirstOrder(ruleMessage());
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(valueOf(job->patient(), c.column), c.expected);
        // A case whose debugLine is empty must not use the default at all; otherwise the exact
        // line with the default value must be there.
        const bool usedDefault = log_->contains("Nothing found. Using configured default value");
        EXPECT_EQ(usedDefault, *c.debugLine != '\0');
        if (usedDefault) {
            EXPECT_TRUE(log_->hasLine("DEBUG", c.debugLine));
        }
    }
}

// A value refused on insert is logged as a warning and leaves its column unset, and the other
// rules still run. A translation logs the value before and after.
TEST_F(OrderMappingTest, ATranslationIsLoggedAndARefusedValueLeavesTheOtherRules) {
    useMapping(R"(<DCMTag group="0010" element="0030">PID-7</DCMTag>
                  <DCMTag group="0009" element="0010">PID-3.1</DCMTag>
                  <DCMTag group="0010" element="0010">PID-5</DCMTag>
                  <DCMTag group="0010" element="0040" dictionary="HL7 Table 0001">PID-3.1</DCMTag>)");
    const std::optional<Database::WorklistJob> job = mapFirstOrder(ruleMessage());
    ASSERT_TRUE(job.has_value());
    // PID-7 "notadate" breaks the date representation of (0010,0030). (0009,0010) is missing from
    // the attribute dictionary and has no dataset to go to, so it gives two warnings.
    EXPECT_EQ(
        linesAt(*log_, "WARN"),
        (Strings{"<MSG001> (0010,0030) INCOMING MESSAGE: Cannot insert attribute (0010,0030): Value "
                 "Representation violated (Value: notadate)",
                 "Attribute not found in dictionary: (0009,0010)",
                 "<MSG001> (0009,0010) INCOMING MESSAGE: Cannot insert attribute (?\?\?\?,?\?\?\?)->(0009,0010): No "
                 "matching dataset found. The attribute might be unknown."}));
    // The refused birth date never reaches the patient row.
    EXPECT_EQ(valueOf(job->patient(), "birthdate"), "<none>");
    EXPECT_EQ(valueOf(job->patient(), "name_dicom"), "DOE^JOHN");
    // The person-name conversion pads PID-5 to five components, yet the stored column keeps the
    // field as read.
    EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG001> (0010,0010) Translated 'DOE^JOHN' to 'DOE^JOHN^^^'"));
    // P100 is no entry of the table: its default.
    EXPECT_EQ(valueOf(job->patient(), "sex"), "O");
    // The dictionary turns a value it does not list into its default, O, and logs that as a
    // translation.
    EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG001> (0010,0040) Translated 'P100' to 'O'"));
}

// The cases show that a person name keeps components 1 to 3 and swaps 4 and 5, padded to five. A
// physician name with more than one component drops the first and orders the rest as 2, 3, 4, 6,
// 5; with one component, that component is kept. '&' splits components like '^', and escape
// sequences pass through untouched.
TEST_F(OrderMappingTest, TheNameConversions) {
    const struct {
        const char* value;
        const char* person;
        const char* physician;
    } cases[] = {
        {"DOE^JOHN^^JR^DR", "DOE^JOHN^^DR^JR", "JOHN^^JR^^DR"},
        {"DOE", "DOE^^^^", "DOE^^^^"},
        {"", "^^^^", "^^^^"},
        {"DOE&JOHN", "DOE^JOHN^^^", "JOHN^^^^"},
        {"1234^SMITH^ANNA", "1234^SMITH^ANNA^^", "SMITH^ANNA^^^"},
        {"SMITH", "SMITH^^^^", "SMITH^^^^"},
        {"1234^SMITH^ANNA^B^III^DR", "1234^SMITH^ANNA^III^B", "SMITH^ANNA^B^DR^III"},
        {"O'BRIEN^MARY", "O'BRIEN^MARY^^^", "MARY^^^^"},
        {"a\\S\\b^C", "a\\S\\b^C^^^", "C^^^^"},  // escape sequences stay raw
    };
    for (const auto& c : cases) {
        // Both conversions are static, so they are called without a processor or message.
        EXPECT_EQ(HL7OrderFieldMapping::convertPersonName(c.value), c.person) << c.value;
        EXPECT_EQ(HL7OrderFieldMapping::convertPhysicianName(c.value), c.physician) << c.value;
    }
}

// convertValue picks the conversion by tag: name tags use the name rules and ignore the
// dictionary, start date and time read a time stamp, and other tags go through the named
// dictionary.
TEST_F(OrderMappingTest, TheValueConversionsByTag) {
    // The default header and order are used only so that processorFor has a message to build the
    // processor from.
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    auto processor = processorFor(message);
    const struct {
        DcmTagKey tag;
        const char* value;
        const char* dictionary;
        const char* expected;
    } cases[] = {
        {DCM_PatientName, "DOE^JOHN^^JR^DR", "HL7 Table 0001", "DOE^JOHN^^DR^JR"},
        {DCM_RequestingPhysician, "0815^HOUSE^GREGORY", "", "HOUSE^GREGORY^^^"},
        {DCM_ReferringPhysicianName, "1234^SMITH", "", "SMITH^^^^"},
        {DCM_NamesOfIntendedRecipientsOfResults, "1^A^B", "", "A^B^^^"},
        {DCM_ScheduledPerformingPhysicianName, "SMITH", "", "SMITH^^^^"},
        // Start date: the date of a time stamp, untranslated; 8 characters or
        // fewer go through the dictionary.
        {DCM_ScheduledProcedureStepStartDate, "20240305083000", "Start Dates", "20240305"},
        {DCM_ScheduledProcedureStepStartDate, "20240305", "Start Dates", "20240306"},
        {DCM_ScheduledProcedureStepStartDate, "20240305", "", "20240305"},
        {DCM_ScheduledProcedureStepStartDate, "202403", "", "202403"},
        // Start time: hhmmss of a time stamp.
        {DCM_ScheduledProcedureStepStartTime, "20240305083000", "Start Dates", "083000"},
        {DCM_ScheduledProcedureStepStartTime, "202403050830", "", "0830"},
        {DCM_ScheduledProcedureStepStartTime, "20240305083000.5+0100", "", "083000"},
        {DCM_ScheduledProcedureStepStartTime, "083000", "", ""},
        {DCM_ScheduledProcedureStepStartTime, "20240305", "", ""},
        // Other tags through the named dictionary.
        {DCM_PatientSex, "F", "HL7 Table 0001", "F"},
        {DCM_PatientSex, "U", "HL7 Table 0001", "O"},
        {DCM_PatientSex, "U", "", "U"},
        {DCM_PatientSex, "U", "No Such Table", "U"},
        {DCM_Modality, "CT", "", "CT"},
    };
    // All cases use one processor, so the WARN check below sees the line from the
    // unknown-dictionary case.
    for (const auto& c : cases) {
        EXPECT_EQ(processor->fieldMapping().convertValue(c.tag, c.value, c.dictionary), c.expected)
            << c.tag.toString() << " " << c.value << " " << c.dictionary;
    }
    // A dictionary name that is not configured leaves the value as it was and logs a warning.
    EXPECT_TRUE(log_->hasLine("WARN", "Dictionary not found: No Such Table"));
    // No accession number conversion ran yet.
    EXPECT_EQ(processor->fieldMapping().accessionNumber(), "");
}

// A non-empty accession number is kept and remembered. An empty one is replaced by a drawn number,
// and draws already stored in imaging_service_requests are skipped with a warning.
TEST_F(OrderMappingTest, AnEmptyAccessionNumberIsDrawnAndNeverOneThatIsStored) {
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    auto processor = processorFor(message);
    EXPECT_EQ(processor->fieldMapping().convertValue(DCM_AccessionNumber, "A100", "HL7 Table 0001"), "A100");
    EXPECT_EQ(processor->fieldMapping().accessionNumber(), "A100");
    // The first draw with nothing stored gives GEN0001, which becomes the remembered accession
    // number.
    EXPECT_EQ(processor->fieldMapping().convertValue(DCM_AccessionNumber, "", ""), "GEN0001");
    EXPECT_EQ(processor->fieldMapping().accessionNumber(), "GEN0001");

    // GEN0002 and GEN0003 belong to stored orders already.
    raw_->exec(
        "INSERT INTO patients (patient_id) VALUES ('P9');"
        "INSERT INTO imaging_service_requests (patient_fk, accession_number) VALUES (1, 'GEN0002'), "
        "(1, 'GEN0003');");
    log_->clear();
    // Draws GEN0002 and GEN0003 are stored already and GEN0004 is free: two warnings, then
    // GEN0004.
    EXPECT_EQ(processor->fieldMapping().convertValue(DCM_AccessionNumber, "", ""), "GEN0004");
    EXPECT_EQ(linesAt(*log_, "WARN"),
              (Strings{"<MSG001> The generated accession number GEN0002 is stored already; drawing another",
                       "<MSG001> The generated accession number GEN0003 is stored already; drawing another"}));
}

TEST_F(OrderMappingTest, ASourceThatRepeatsAStoredNumberGivesNone) {
    // The source returns the same number on every call, which is already stored below.
    settings_.createAccessionNumber = [] { return std::string("GEN0001"); };
    raw_->exec(
        "INSERT INTO patients (patient_id) VALUES ('P9');"
        "INSERT INTO imaging_service_requests (patient_fk, accession_number) VALUES (1, 'GEN0001');");
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    auto processor = processorFor(message);
    log_->clear();
    // GEN0001 is stored; the second draw repeats it, so drawing stops with an empty number instead
    // of looping.
    EXPECT_EQ(processor->fieldMapping().convertValue(DCM_AccessionNumber, "", ""), "");
    EXPECT_TRUE(log_->hasLine("WARN", "<MSG001> No free accession number: GEN0001 was drawn twice"));
}

// Without Actions in the default mapping, the trigger is ORC-1 of the order at the given position.
// With a Trigger text, that single reference is read at that order; a missing segment or text
// gives an empty trigger.
TEST_F(OrderMappingTest, TheTriggerIsOneReferenceReadByItsTexts) {
    const HL7Message message = orderMessage(makeHeader(), {makeOrder(), makeOrder("CA", "A200")});
    EXPECT_EQ(processorFor(message)->fieldMapping().getTriggerValue(message, orcPosition(message, 0)), "NW");
    EXPECT_EQ(processorFor(message)->fieldMapping().getTriggerValue(message, orcPosition(message, 1)), "CA");

    const struct {
        const char* actions;
        const char* expected;
    } cases[] = {
        {"<Actions><Trigger>ORC-1.2</Trigger></Actions>", "NW"},  // empty component: the whole field
        {"<Actions><Trigger>OBR-4.2</Trigger></Actions>", "CT head"},
        {"<Actions><Trigger>ZZZ-1</Trigger></Actions>", ""},
        {"<Actions><Trigger/></Actions>", ""},
        {"<Actions/>", ""},
        {"", ""},
        // Only the first Actions counts, whatever its ID.
        {"<Actions ID=\"x\"><Trigger>ORC-2</Trigger></Actions><Actions><Trigger>ORC-1</Trigger></Actions>", "A100"},
    };
    // The ZZZ^Z01 type makes the mapping written by useMapping apply, so only its Actions decide
    // the trigger.
    const HL7Message zzz = orderMessage(makeHeader("MSG001", "ZZZ^Z01"), {makeOrder()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actions);
        // The Data element is empty, so only the Actions part differs between cases.
        useMapping("", c.actions);
        EXPECT_EQ(processorFor(zzz)->fieldMapping().getTriggerValue(zzz, orcPosition(zzz)), c.expected);
    }
}

TEST_F(OrderMappingTest, TheMergeIdentifiers) {
    // Reads the identifiers from the Data rules of the message's own mapping; the flag chooses the
    // new patient ID or the prior one.
    const auto merge = [this](const HL7Message& message, bool newPatientId) {
        auto processor = processorFor(message);
        const tinyxml2::XMLElement* data = processor->context().findMessageMapping()->FirstChildElement("Data");
        return processor->fieldMapping().getMergePatientId(data, message, newPatientId);
    };
    // Builds an A40 message with the given PID-3 and MRG-1; A40 is mapped by the default
    // configuration.
    const auto a40 = [](const std::string& pid3, const std::string& mrg1) {
        return parseMessage({"MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A40|MSG040|P|2.3.1",
                             segment("PID", {{1, "1"}, {3, pid3}, {5, "DOE^JOHN"}}), segment("MRG", {{1, mrg1}})});
    };
    // Only the first component is returned: NEW1^^^HOSP gives NEW1.
    EXPECT_EQ(merge(a40("NEW1^^^HOSP", "OLD1^^^HOSP"), true), "NEW1");
    EXPECT_EQ(merge(a40("NEW1^^^HOSP", "OLD1^^^HOSP"), false), "OLD1");
    // An identifier that is there but empty stops the whole look-up.
    EXPECT_EQ(merge(a40("", "OLD1"), true), "");
    EXPECT_EQ(merge(a40("", "OLD1"), false), "");
    // A PID segment that ends before PID-3 is a failing reference: the look-up
    // goes on to the next rule.
    const HL7Message shortPid = parseMessage({"MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ADT^A40|MSG040|P|2.3.1",
                                              segment("PID", {{1, "1"}}), segment("MRG", {{1, "OLD1"}})});
    // The new ID is empty because its reference failed, but the prior-ID rule is still read and
    // gives OLD1.
    EXPECT_EQ(merge(shortPid, true), "");
    EXPECT_EQ(merge(shortPid, false), "OLD1");
    // Each identifier comes from its own rule, so an empty MRG-1 empties only the prior ID.
    EXPECT_EQ(merge(a40("NEW1", ""), true), "NEW1");
    EXPECT_EQ(merge(a40("NEW1", ""), false), "");

    // Each case's Data gives the rules for the new ID (0010,0020) and the prior ID (0010,1000);
    // ZZZ-1 fails because the message has no ZZZ segment.
    const struct {
        const char* data;
        const char* newId;
        const char* priorId;
    } cases[] = {
        // A rule without text changes nothing.
        {R"(<DCMTag group="0010" element="0020">PID-3.1</DCMTag><DCMTag group="0010" element="0040"/>
            <DCMTag group="0010" element="1000">MRG-1.1</DCMTag>)",
         "NEW1", "OLD1"},
        // Only the first reference is read.
        {R"(<DCMTag group="0010" element="0020">PID-3.1|MRG-1.1</DCMTag>
            <DCMTag group="0010" element="1000">ZZZ-1|MRG-1.1</DCMTag>)",
         "NEW1", ""},
        // A short first piece is not read: its value is empty, and only the
        // look-up of the prior ID goes on.
        {R"(<DCMTag group="0010" element="0020">P|PID-3.1</DCMTag>
            <DCMTag group="0010" element="1000">MRG-1.1</DCMTag>)",
         "", "OLD1"},
        // Group and element are compared as written.
        {R"(<DCMTag group="10" element="20">PID-3.1</DCMTag><DCMTag group="0010" element="1000">MRG-1.1</DCMTag>)",
         "OLD1", "OLD1"},
        {R"(<DCMTag element="0020">PID-3.1</DCMTag><DCMTag group="0010" element="1000">MRG-1.1</DCMTag>)", "OLD1",
         "OLD1"},
        {"", "", ""},
    };
    // Typed ZZZ^Z01, so each useMapping below replaces the mapping this message is read with.
    const HL7Message message = parseMessage({"MSH|^~\\&|RIS|HOSP|WL|RAD|20240305083000||ZZZ^Z01|MSG040|P|2.3.1",
                                             segment("PID", {{1, "1"}, {3, "NEW1"}}), segment("MRG", {{1, "OLD1"}})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        useMapping(c.data);
        EXPECT_EQ(merge(message, true), c.newId);
        EXPECT_EQ(merge(message, false), c.priorId);
    }
}

// MSH-9 with three components looks up a mapping named by type and event when none is named by the
// whole text. The whole text stays the message type used in the log.
TEST_F(OrderMappingTest, AMessageTypeWithItsStructureFindsTheMappingOfTypeAndEvent) {
    const HL7Message message = orderMessage(makeHeader("MSG001", "ORM^O01^ORM_O01"), {makeOrder()});
    auto processor = processorFor(message);
    EXPECT_EQ(processor->context().messageType(), "ORM^O01^ORM_O01");
    EXPECT_EQ(processor->context().mappingId(), "ORM^O01");
    EXPECT_EQ(processor->fieldMapping().getTriggerValue(message, orcPosition(message)), "NW");
    const std::optional<Database::WorklistJob> job = processor->fieldMapping().buildJob(message, orcPosition(message));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(valueOf(job->imagingServiceRequest(), "accession_number"), "A100");
    EXPECT_TRUE(log_->hasLine("DEBUG", "<MSG001> Start parsing 'ORM^O01^ORM_O01' message"));

    // A mapping named with the whole text wins; no mapping at all gives none.
    writeMapping(
        R"(<MappingConfiguration><Mapping ID="ORM^O01"/><Mapping ID="ORM^O01^ORM_O01"/></MappingConfiguration>)");
    mapping_ = std::make_unique<MappingConfiguration>();
    // Both IDs exist now, and the full three-part text is chosen over ORM^O01.
    EXPECT_EQ(processorFor(message)->context().mappingId(), "ORM^O01^ORM_O01");
    // Neither ADT^A31^ADT_A05 nor ADT^A31 has a mapping in the file just written.
    const HL7Message unknown = orderMessage(makeHeader("MSG002", "ADT^A31^ADT_A05"), {makeOrder()});
    auto other = processorFor(unknown);
    EXPECT_EQ(other->context().mappingId(), "ADT^A31^ADT_A05");
    EXPECT_EQ(other->context().findMessageMapping(), nullptr);
    // Without a mapping there is no job, and storing the order fails as well.
    EXPECT_FALSE(other->fieldMapping().buildJob(unknown, orcPosition(unknown)).has_value());
    EXPECT_FALSE(other->jobs().storeJob(unknown, orcPosition(unknown), Action::New));
}

// The expected values are those of makeHeader and makeOrder as the default configuration maps
// them. A full mapping run stores the start time with six fraction digits and the physician names
// without the padding carets that convertValue returns.
TEST_F(OrderMappingTest, TheDefaultOrderMappingFillsAWholeJob) {
    const HL7Message message = orderMessage(makeHeader(), {makeOrder()});
    const std::optional<Database::WorklistJob> job =
        processorFor(message)->fieldMapping().buildJob(message, orcPosition(message));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(valueOf(job->patient(), "patient_id"), "P100");
    EXPECT_EQ(valueOf(job->patient(), "name_dicom"), "DOE^JOHN^^DR^JR");
    EXPECT_EQ(valueOf(job->patient(), "sex"), "M");
    EXPECT_EQ(valueOf(job->imagingServiceRequest(), "requesting_physician"), "HOUSE^GREGORY");
    EXPECT_EQ(valueOf(job->imagingServiceRequest(), "referring_physician"), "SMITH^ANNA");
    EXPECT_EQ(valueOf(job->requestedProcedure(), "procedure_id"), "A100");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "procedure_step_id"), "A100");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "start_date"), "20240305");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "start_time"), "083000.000000");
    EXPECT_EQ(valueOf(job->scheduledProcedureStep(), "modality"), "CT");
    EXPECT_EQ(valueOf(job->visit(), "current_patient_location"), "WARD1");
    // The order yields exactly one protocol code row.
    ASSERT_EQ(job->protocolCodes().size(), 1U);
    EXPECT_EQ(valueOf(job->protocolCodes().front(), "code_value"), "CT1");
    // The default mapping maps this order without a single warning.
    EXPECT_TRUE(linesAt(*log_, "WARN").empty());
}

}  // namespace
