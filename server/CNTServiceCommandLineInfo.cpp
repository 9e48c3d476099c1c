#include "server/CNTServiceCommandLineInfo.h"

#include "stdext/StringUtils.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

struct NamedSwitch {
    std::string_view name;  // upper case
    int action;             // -1: a flag
};

constexpr std::array namedSwitches{
    NamedSwitch{"INSTALL", CNTServiceCommandLineInfo::InstallService},
    NamedSwitch{"SILENT", -1},
    NamedSwitch{"START", CNTServiceCommandLineInfo::StartService},
    NamedSwitch{"PAUSE", CNTServiceCommandLineInfo::PauseService},
    NamedSwitch{"CONTINUE", CNTServiceCommandLineInfo::ContinueService},
    NamedSwitch{"STOP", CNTServiceCommandLineInfo::StopService},
    NamedSwitch{"AUTO", -1},
    NamedSwitch{"ENABLESERVICELOGONRIGHT", -1},
    NamedSwitch{"REMOVE", CNTServiceCommandLineInfo::UninstallService},
    NamedSwitch{"UNINSTALL", CNTServiceCommandLineInfo::UninstallService},
    NamedSwitch{"DEBUG", CNTServiceCommandLineInfo::RunConsole},
    NamedSwitch{"APP", CNTServiceCommandLineInfo::RunConsole},
    NamedSwitch{"APPLICATION", CNTServiceCommandLineInfo::RunConsole},
    NamedSwitch{"CONSOLE", CNTServiceCommandLineInfo::RunConsole},
    NamedSwitch{"HELP", CNTServiceCommandLineInfo::ShowHelp},
    NamedSwitch{"?", CNTServiceCommandLineInfo::ShowHelp},
};

// The value read as a signed decimal number, as the C runtime's atol reads
// it on a 32-bit long: leading blanks, a sign, the leading digits (0 when
// there are none), clamped to the range of a 32-bit long.
std::uint32_t readTimeout(const std::string& value) {
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    const long long clamped = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : number;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
}

}  // namespace

CNTServiceCommandLineInfo::~CNTServiceCommandLineInfo() {
    Wipe(password);
    Wipe(userName);
}

void CNTServiceCommandLineInfo::Wipe(std::string& text) {
    // Through a volatile pointer, so the writes are not dropped as dead
    // stores before the text is released.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
}

void CNTServiceCommandLineInfo::ParseParam(const std::string& param, bool isSwitch, bool /*isLast*/) {
    if (!isSwitch) return;
    std::string upper = stdext::toUpper(param);
    for (const auto& named : namedSwitches) {
        if (upper != named.name) continue;
        if (named.action >= 0) {
            action = static_cast<std::uint32_t>(named.action);
            actionGiven = true;
        } else if (named.name == "SILENT") {
            silent = true;
        } else if (named.name == "AUTO") {
            autoStart = true;
        } else {
            grantLogonRight = true;
        }
        return;
    }

    struct ValueSwitch {
        std::string_view prefix;
        std::string* field;
    };
    const ValueSwitch valueSwitches[] = {
        {"T:", nullptr},        {"SCL:", &extraArguments}, {"SD:", &description}, {"SN:", &serviceName},
        {"SDN:", &displayName}, {"P:", &password},         {"U:", &userName},
    };
    for (const auto& value : valueSwitches) {
        if (upper.size() <= value.prefix.size() || upper.compare(0, value.prefix.size(), value.prefix) != 0) continue;
        if (value.field == nullptr) {
            timeout = readTimeout(param.substr(value.prefix.size()));
        } else {
            Wipe(*value.field);
            value.field->assign(param, value.prefix.size());
        }
        break;
    }
    Wipe(upper);  // it may hold a password
}
