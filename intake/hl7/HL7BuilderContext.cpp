/*
 * Fills a builder context from the process's settings: the own application and facility names and
 * the configured facilities, with the process's mapping configuration or one given.
 */
#include "intake/hl7/HL7BuilderContext.h"

#include "config/Settings.h"
#include "intake/mapping/MappingConfiguration.h"

HL7BuilderContext HL7BuilderContext::fromProcess() {
    return fromProcess(MappingConfiguration::instance());
}

HL7BuilderContext HL7BuilderContext::fromProcess(const MappingConfiguration& mapping) {
    const Config::HL7Settings& settings = *Config::Settings::instance()->getHL7Settings();
    HL7BuilderContext context;
    context.mapping = &mapping;
    context.applicationName = settings.getApplicationName();
    context.facilityName = settings.getFacilityName();
    // The pointers are borrowed from the settings; the context owns none.
    for (const auto& facility : settings.getFacilities()) context.facilities.push_back(facility.get());
    return context;
}
