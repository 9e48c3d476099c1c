/*
 * Maps the Mapping element to and from MappingSettings: writeDefaults puts four defaults into a
 * new file, read overwrites each member whose attribute is present, and print logs the summary.
 */
#include "config/MappingSettings.h"

#include "stdext/Logging/Log.h"
#include "stdext/XmlAttributes.h"

#include <fmt/format.h>
#include <tinyxml2.h>

namespace Config {

MappingSettings::MappingSettings(tinyxml2::XMLElement* element) : element_(element) {}

void MappingSettings::writeDefaults() {
    if (element_ == nullptr) return;
    element_->SetAttribute("mappingID", mappingID_);
    element_->SetAttribute("codePage", codePage_);
    element_->SetAttribute("maxFileSize", maxFileSize_);
    element_->SetAttribute("maxMappingTime", maxMappingTime_);
}

void MappingSettings::read() {
    if (element_ == nullptr) return;
    readXmlAttribute(element_, "mappingID", mappingID_);
    readXmlUnsignedAttribute(element_, "codePage", codePage_);
    readXmlUnsignedAttribute(element_, "maxFileSize", maxFileSize_);
    readXmlUnsignedAttribute(element_, "maxMappingTime", maxMappingTime_);
    unsigned timeOut = 0;
    // Read through an unsigned local because timeOut_ is 64-bit signed. It is assigned only when
    // the read succeeds, so a missing timeOut keeps 1.
    if (readXmlUnsignedAttribute(element_, "timeOut", timeOut)) timeOut_ = timeOut;
}

void MappingSettings::print() const {
    stdext::debugWithOwnHeading(stdext::getLog(), fmt::format(
        "Mapping configuration:\n"
        "    Pre-configured mapping ID: {}\n"
        "    Pre-configured encoding: {}\n"
        "    Processing of order files is deferred by {}s",
        mappingID_, codePage_, timeOut_));
}

}  // namespace Config
