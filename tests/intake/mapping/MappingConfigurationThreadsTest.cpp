#include "intake/mapping/MappingConfiguration.h"

#include "../IntakeTestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using intake_test::WorkspaceTest;

// Texts that tinyxml2 decodes on first access: entities, character
// references and CR LF line ends, in names, attribute values, texts and CDATA.
const char* const Mapping =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<MappingConfiguration>\r\n"
    "  <!-- a comment -->\r\n"
    "  <Mapping ID=\"ACK\">\r\n"
    "    <Data/>\r\n"
    "    <Actions ID=\"accept acknowledgement\">\r\n"
    "      <Trigger>MSA-1</Trigger>\r\n"
    "      <ExpectedValues>\r\n"
    "        <Value action=\"accept\">A&#x41;</Value>\r\n"
    "        <Value action=\"rejected &amp; more\">AR</Value>\r\n"
    "      </ExpectedValues>\r\n"
    "    </Actions>\r\n"
    "  </Mapping>\r\n"
    "  <Mapping ID=\"ORM^O01\">\r\n"
    "    <Data>\r\n"
    "      <DCMTag group=\"0010\" element=\"0040\" dictionary=\"HL7 Table 0001\">PID-8</DCMTag>\r\n"
    "    </Data>\r\n"
    "    <Actions ID=\"event request\">\r\n"
    "      <Trigger><![CDATA[ORC-1\r\n]]></Trigger>\r\n"
    "      <ExpectedValues><Value action=\"new\">N&amp;W</Value></ExpectedValues>\r\n"
    "    </Actions>\r\n"
    "  </Mapping>\r\n"
    "</MappingConfiguration>\r\n";

const char* const Dictionaries =
    "<Dictionaries>\r\n"
    "  <Dictionary name=\"HL7 Table 0001\" default=\"O\">\r\n"
    "    <item source=\"M\" target=\"M&amp;\"/>\r\n"
    "  </Dictionary>\r\n"
    "</Dictionaries>\r\n";

// Every kind of look-up the intake threads make, with the expected answers.
bool readsEverything(const MappingConfiguration& configuration) {
    const tinyxml2::XMLElement* ack = configuration.findMapping("ACK");
    const tinyxml2::XMLElement* order = configuration.findMapping("ORM^O01");
    if (!configuration.isLoaded() || ack == nullptr || order == nullptr) return false;
    if (MappingConfiguration::getActionValue("accept", ack, "accept acknowledgement") != "AA") return false;
    if (MappingConfiguration::getActionValue("rejected & more", ack, "accept acknowledgement") != "AR") return false;
    if (MappingConfiguration::getAction("N&W", order) != MappingConfiguration::Action::New) return false;
    const tinyxml2::XMLElement* rule = order->FirstChildElement("Data")->FirstChildElement("DCMTag");
    if (dcmTagLabel(rule) != "(0010,0040)" || std::string(rule->GetText()) != "PID-8") return false;
    std::string value = "M";
    configuration.getDictionaries().translate(rule->Attribute("dictionary"), value, value);
    const char* trigger = order->FirstChildElement("Actions")->FirstChildElement("Trigger")->GetText();
    return value == "M&" && std::string(trigger) == "ORC-1\n";
}

// Eight threads read a freshly loaded document at once, each thread's first
// look-ups racing the others'. Under ThreadSanitizer this shows that the
// shared object and its look-ups only read. tinyxml2 itself is not built with
// the sanitizer, so its lazy decoding is seen only now and then: the rounds
// repeat the race on new documents (the first one the process-wide object,
// made by the threads' concurrent first calls of instance()).
TEST_F(WorkspaceTest, EightThreadsReadAFreshlyLoadedMappingTogether) {
    writeMapping(Mapping);
    writeDictionaries(Dictionaries);

    constexpr int Threads = 8;
    constexpr int Documents = 16;
    constexpr int Rounds = 20;
    std::atomic<int> failures{0};
    for (int document = 0; document < Documents; ++document) {
        std::unique_ptr<MappingConfiguration> own;
        if (document > 0) own = std::make_unique<MappingConfiguration>();
        std::latch start(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const MappingConfiguration& configuration = own ? *own : MappingConfiguration::instance();
                for (int round = 0; round < Rounds; ++round) {
                    if (!readsEverything(configuration)) ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
