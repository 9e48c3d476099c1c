// The default plain-text expressions of mapping.xml over a 1 MB XML order:
// every content identifier (as the processor tries them), the XML trigger and
// all XML rules, each beside the anchor, a plain scan of the same text. Each
// figure is the best of five runs.

#include "resources/DefaultDocuments.h"
#include "resources/PlainTextMapping.h"

#include "platform/Resource.h"
#include "support/TempDir.h"

#include <tinyxml2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace {

// The base order; main inserts about 1 MB of notes into it before its study element, so each
// expression has to cross that text.
const char* const SmallOrder = R"(<?xml version="1.0" encoding="UTF-8"?>
<message id="4711">
  <event>
    <eventtype>New Study</eventtype>
  </event>
  <patient>
    <id>PAT-0815</id>
    <lastname>Doe</lastname>
    <firstname>Jane</firstname>
    <dob>19800412</dob>
    <sex>F</sex>
  </patient>
  <study>
    <id>ACC-2024-17</id>
    <description>Chest PA and lateral</description>
    <aet>CR_ROOM_1</aet>
    <modality>CR</modality>
    <date>20240503</date>
    <time>093000</time>
  </study>
</message>
)";

// The best of five runs.
double seconds(const std::function<void()>& work) {
    // Zero is only a placeholder: the first run always replaces it, so the result is the fastest
    // of the five timed runs.
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        work();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (run == 0 || took < best) best = took;
    }
    return best;
}

}  // namespace

int main() {
    std::string order = SmallOrder;
    std::string notes = "  <notes>\n";
    // The notes grow one fixed line at a time until they reach 1,048,576 bytes, so the order ends
    // up just over 1 MB plus the small order's own length.
    while (notes.size() < 1024 * 1024)
        notes += "    <line>Patient history, medication and remarks of the referring ward</line>\n";
    notes += "  </notes>\n";
    // The notes go ahead of the study element, so anything read from that element is found only
    // after scanning past the notes.
    order.insert(order.find("  <study>"), notes);

    const std::string_view mappingText =
        platform::findResource(resources::DefaultDocumentType, resources::MappingDocumentId);
    const std::string_view dictionariesText =
        platform::findResource(resources::DefaultDocumentType, resources::DictionariesDocumentId);
    testing_support::TempDir dir;
    // The dictionaries are written to a file in the temporary folder because MappingDictionaries
    // is built from a path, not from text.
    std::ofstream(dir / "dictionaries.xml", std::ios::binary) << dictionariesText;
    const MappingDictionaries dictionaries(dir / "dictionaries.xml");
    // Whitespace is preserved so the expression text comes out of mapping.xml exactly as written.
    tinyxml2::XMLDocument mapping(true, tinyxml2::PRESERVE_WHITESPACE);
    if (mapping.Parse(mappingText.data(), mappingText.size()) != tinyxml2::XML_SUCCESS) return 1;

    // The anchor: one scan of the whole text for a word it does not hold.
    std::size_t found = 0;
    // The result of the scan is kept and checked so the scan is not dropped as unused; a match
    // would print "(found?)" and make the anchor meaningless.
    const double anchor = seconds([&] { found = order.find("<absent-word>"); });
    std::printf("order: %zu bytes; anchor (plain scan of the order): %.3f ms%s\n", order.size(), anchor * 1e3,
                found == std::string::npos ? "" : " (found?)");

    const tinyxml2::XMLElement* xmlMapping = nullptr;
    for (const tinyxml2::XMLElement* m = mapping.RootElement()->FirstChildElement("Mapping"); m != nullptr;
         m = m->NextSiblingElement("Mapping")) {
        const std::string id = m->Attribute("ID");
        const std::string identifier = resources_test::textOf(m->FirstChildElement("ContentIdentifier"));
        // A mapping without a content identifier has nothing to time and is skipped.
        if (identifier.empty()) continue;
        const double took = seconds([&] { resources_test::regexSearch(order, identifier); });
        std::printf("content identifier of %-32s %8.1f ms  %8.1f x anchor\n", id.c_str(), took * 1e3, took / anchor);
        if (id == "XML mapping version 1.0") xmlMapping = m;
    }
    // Without the mapping named "XML mapping version 1.0" there is no trigger or rule set to time,
    // so the run fails with 1.
    if (xmlMapping == nullptr) return 1;
    const std::string trigger =
        resources_test::textOf(xmlMapping->FirstChildElement("Actions")->FirstChildElement("Trigger"));
    const double triggerTook = seconds([&] { resources_test::regexSearch(order, trigger); });
    std::printf("XML trigger                                      %8.1f ms  %8.1f x anchor\n", triggerTook * 1e3,
                triggerTook / anchor);
    resources_test::Values values;
    // Each timed run also builds a new RuleEvaluator over the order, and the values from the last
    // run give the rule count that is printed.
    const double rulesTook = seconds([&] {
        values = resources_test::RuleEvaluator(dictionaries, order).evaluate(xmlMapping->FirstChildElement("Data"));
    });
    std::printf("all %zu XML rules                                 %8.1f ms  %8.1f x anchor\n", values.size(),
                rulesTook * 1e3, rulesTook / anchor);
    return 0;
}
