// The provider factory's create operation for plain-text order files. It is
// part of the order intake's library, which links the factory's own: the
// factory's library then needs nothing of the intake, and no library links
// the other both ways.

#include "server/wlProviderFactory.h"

#include "intake/MappingConfiguration.h"
#include "intake/wlPlainTextProcessor.h"

#include "config/Settings.h"
#include "server/ConfiguredJobSettings.h"

#include <string>

std::unique_ptr<wlPlainTextProcessor> wlProviderFactory::createPlainTextProcessor(unsigned int messageId) {
    // Checked first so that a factory that is not ready does not load the
    // mapping configuration for a processor it will not make.
    if (!isReady()) return nullptr;
    return makeProduct<wlPlainTextProcessor>(
        std::to_string(messageId), "No data source available for plain text message #{}", messageId,
        wlPlainTextProcessor::Environment{MappingConfiguration::instance(),
                                          *Config::Settings::instance()->getMappingSettings(),
                                          configuredJobSettings()});
}
