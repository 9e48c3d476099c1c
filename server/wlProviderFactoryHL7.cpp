// The provider factory's create operation for HL7 messages. It is part of the
// order intake's library, which links the factory's own: the factory's
// library then needs nothing of the intake, and no library links the other
// both ways.

#include "server/wlProviderFactory.h"

#include "intake/MappingConfiguration.h"
#include "intake/wlHL7OrderProcessor.h"
#include "server/ConfiguredJobSettings.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>

std::unique_ptr<wlHL7OrderProcessor> wlProviderFactory::createHL7OrderProcessor(
    const std::string& controlId, std::unique_ptr<Database::wlDatasource>& connection) {
    // Checked first so that a factory that is not ready reads no configuration
    // for a processor it will not make.
    if (!isReady()) return nullptr;
    if (!connection) {
        connection = makeDatasource_(hl7ConnectionName);
        if (!connection) {
            // The control ID comes from outside: it is only ever the argument.
            stdext::getLog().error(fmt::format("No data source available for HL7 message #{}", controlId));
            return nullptr;
        }
    }
    return std::make_unique<wlHL7OrderProcessor>(configuredJobSettings(), MappingConfiguration::instance(),
                                                 *connection);
}
