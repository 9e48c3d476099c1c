#include "dicom/wlDicomScp.h"

#include "dicom/DicomAssociation.h"
#include "dicom/EchoService.h"
#include "dicom/MppsRetrieveService.h"
#include "dicom/MppsService.h"
#include "dicom/WorklistFindService.h"

#include "config/DicomEntity.h"
#include "config/Settings.h"
#include "platform/ControlCharacters.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

namespace {

// The SOP classes this server provides, in order of the negotiation.
constexpr std::array<const char*, 4> abstractSyntaxes = {
    UID_VerificationSOPClass,                            // 1.2.840.10008.1.1
    UID_FINDModalityWorklistInformationModel,            // 1.2.840.10008.5.1.4.31
    UID_ModalityPerformedProcedureStepSOPClass,          // 1.2.840.10008.3.1.2.3.3
    UID_ModalityPerformedProcedureStepRetrieveSOPClass,  // 1.2.840.10008.3.1.2.3.4
};

constexpr int tlsPort = 2762;

// The commands this AE refuses, with the name of their error line. A refused
// command gets no response: the association is aborted.
struct RefusedCommand {
    T_DIMSE_Command command;
    const char* name;
};
constexpr RefusedCommand refusedCommands[] = {
    // clang-format off
    {DIMSE_C_STORE_RQ, "C-STORE"},
    {DIMSE_C_GET_RQ, "C-GET"},
    {DIMSE_C_MOVE_RQ, "C-MOVE"},
    {DIMSE_N_EVENT_REPORT_RQ, "N-EVENT-REPORT"},
    {DIMSE_N_ACTION_RQ, "N-ACTION"},
    {DIMSE_N_DELETE_RQ, "N-DELETE"},
    // clang-format on
};

// The error line of a refused command, and the failure that aborts the
// association.
OFCondition refuseCommand(int assocId, T_DIMSE_Command command) {
    const auto refused = std::find_if(std::begin(refusedCommands), std::end(refusedCommands),
                                      [&](const RefusedCommand& entry) { return entry.command == command; });
    if (refused != std::end(refusedCommands)) {
        stdext::getLog().error(fmt::format("SCP-{}: DIMSE {} not supported by this AE", assocId, refused->name));
    } else {
        stdext::getLog().error(fmt::format("SCP-{}: unknown command (0x{:08x}) is not supported", assocId,
                                           static_cast<unsigned>(command)));
    }
    return DIMSE_BADCOMMANDTYPE;
}

// The text, cut at wlDicomScp::maxLogTextLength characters.
std::string_view bounded(const std::string& text) {
    return std::string_view(text).substr(0, wlDicomScp::maxLogTextLength);
}

// Writes a line at the program log level of a base log level.
void writeLine(int level, const std::string& line) {
    stdext::Log& log = stdext::getLog();
    switch (level) {
        case DcmBaseSCP::LogTrace:
        case DcmBaseSCP::LogDebug:
            log.debug(line);
            break;
        case DcmBaseSCP::LogInfo:
            log.info(line);
            break;
        case DcmBaseSCP::LogWarning:
            log.warning(line);
            break;
        case DcmBaseSCP::LogError:
        case DcmBaseSCP::LogFatal:
            log.error(line);
            break;
        default:
            break;
    }
}

// False, with a warning naming the report, when a report has no parameters.
bool parametersPresent(const T_ASC_Parameters* params, const char* report) {
    if (params != nullptr) return true;
    stdext::getLog().warning(fmt::format("Association parameters missing in {}", report));
    return false;
}

// The parameters as DCMTK dumps them, under heading, at debug level only (the
// dump is long).
void debugParameters(int assocId, const char* heading, T_ASC_Parameters* params, ASC_associateType type) {
    if (!stdext::debugEnabled()) return;
    OFString dump;
    ASC_dumpParameters(dump, params, type);
    stdext::getLog().debugWithDump(fmt::format("SCP-{}: {}:", assocId, heading), dump.c_str());
}

// An AE title as a failure names it: its control characters and backslashes
// escaped, so that the reason shows what is in the way and stays one line.
std::string shownTitle(std::string_view title) {
    return platform::escapeControlCharacters(title, platform::Backslash::Escaped);
}

// True for a text of one or more blanks and nothing else.
bool blanksOnly(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    return std::string_view(text).find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

wlDicomScp::wlDicomScp() = default;

wlDicomScp::wlDicomScp(IDicomProviderFactory& providers) : providers_(&providers) {}

wlDicomScp::~wlDicomScp() {
    for (auto& observer : observers_) observer.reset();
}

void wlDicomScp::AddObserver(std::unique_ptr<IMppsChangeObserver> observer) {
    if (observer) observers_.push_back(std::move(observer));
}

void wlDicomScp::NotifyObservers(const std::string& sopInstanceUid, bool created) {
    for (auto& observer : observers_) observer->notify(sopInstanceUid, created);
}

OFCondition wlDicomScp::Initialize() {
    stdext::getLog().info("Initializing DICOM SCP ...");

    const Config::DicomSettings& settings = *Config::Settings::instance()->getDicomSettings();
    const char* aeTitle = settings.getAETitle();
    const std::uint32_t port = settings.getPort();
    // Answering under another title or port than the configured one would
    // hide the mistake; the server does not start. (The base takes port 0
    // for no plain network at all.)
    if (port < 1 || port > 65535) {
        return stdext::makeCondition(fmt::format("The DICOM port {} is not between 1 and 65535", port));
    }
    // No AE title holds a control character or a backslash (PS3.5 6.2, AE):
    // every association would be refused without a word. Checked first, as
    // the texts below show the title unescaped.
    if (!Config::isAETitleText(aeTitle)) {
        return stdext::makeCondition(
            fmt::format("The own AE title '{}' holds a control character or a backslash", shownTitle(aeTitle)));
    }
    // Blanks around an AE title are not significant (PS3.5 6.2, AE): blanks
    // alone are no title, and no modality could call the server by them.
    if (blanksOnly(aeTitle)) {
        return stdext::makeCondition(fmt::format("The own AE title '{}' is blank", aeTitle));
    }
    if (!SetNetworkParameters(aeTitle, true, static_cast<int>(port), false, tlsPort)) {
        return stdext::makeCondition(fmt::format("The own AE title '{}' is not 1 to 16 characters long", aeTitle));
    }
    // The same holds for the titles the modalities are known by: a mistake
    // in configuration.xml is told at the start, not by refused associations.
    for (const Config::DicomEntity& entity : settings.getEntities()) {
        if (!Config::isAETitleText(entity.AETitle)) {
            return stdext::makeCondition(
                fmt::format("The AE title '{}' of the DICOM entity '{}' holds a control character or a backslash",
                            shownTitle(entity.AETitle), shownTitle(entity.name)));
        }
    }
    dcmDisableGethostbyaddr.set(settings.getDisableGethostbyaddr());
    SetAssociationParameters(UsableTimeout("ACSETimeout", settings.getACSETimeout(), defaultNetworkTimeout),
                             static_cast<int>(settings.getMaxPDU()), true, true, settings.getMaxAssociations(),
                             settings.getMaxConnectionsPerAETitle());

    dimseTimeout_ = UsableTimeout("DIMSETimeout", settings.getDIMSETimeout(), defaultDimseTimeout);
    dimseBlockingMode_ = DIMSE_NONBLOCKING;

    if (settings.getEntities().empty()) {
        stdext::getLog().warning(
            "There are no entities registered. Any client connection will be rejected with 'bad AE sender' error.");
    }
    stdext::getLog().info("DICOM SCP initialized");
    return EC_Normal;
}

int wlDicomScp::UsableTimeout(const char* name, std::uint32_t seconds, int defaultSeconds) {
    // 0 would mean waiting without end, and DCMTK takes its time-outs as int.
    if (seconds >= 1 && seconds <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return static_cast<int>(seconds);
    }
    Log(LogWarning, fmt::format("Cannot use {} {} (not in range 1-{}); default {} is used", name, seconds,
                                std::numeric_limits<int>::max(), defaultSeconds));
    return defaultSeconds;
}

OFCondition wlDicomScp::Cleanup() {
    return EC_Normal;
}

bool wlDicomScp::CheckCallingAETitle(const char* callingAETitle) {
    if (callingAETitle == nullptr || *callingAETitle == '\0') return false;
    return Config::Settings::instance()->getDicomSettings()->findEntity(callingAETitle).has_value();
}

bool wlDicomScp::CheckCalledAETitle(const char* calledAETitle) {
    if (calledAETitle == nullptr || *calledAETitle == '\0') return false;
    return std::string_view(calledAETitle) == GetAETitle();
}

bool wlDicomScp::IsServiceAvailable(T_ASC_Parameters*) {
    return true;
}

const char* wlDicomScp::GetRespondingAETitle(int, T_ASC_Association*) {
    return nullptr;
}

OFCondition wlDicomScp::NegotiateAssociation(int, T_ASC_Association* assoc) {
    // Explicit VR in the host's byte order first: it needs no byte swapping.
    const bool littleEndianHost = gLocalByteOrder == EBO_LittleEndian;
    const char* transferSyntaxes[] = {
        littleEndianHost ? UID_LittleEndianExplicitTransferSyntax : UID_BigEndianExplicitTransferSyntax,
        littleEndianHost ? UID_BigEndianExplicitTransferSyntax : UID_LittleEndianExplicitTransferSyntax,
        UID_LittleEndianImplicitTransferSyntax,
    };
    std::array<const char*, abstractSyntaxes.size()> abstract = abstractSyntaxes;
    return ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, abstract.data(),
                                                           static_cast<int>(abstract.size()), transferSyntaxes,
                                                           static_cast<int>(std::size(transferSyntaxes)));
}

// The services of one association, made when its command loop begins.
struct wlDicomScp::Services {
    DicomAssociation association;
    EchoService echo;
    WorklistFindService find;
    MppsService mpps;
    MppsRetrieveService retrieve;

    Services(wlDicomScp& scp, T_ASC_Association* assoc, int assocId)
        : association(assoc, assocId, DicomAssociation::findCallingEntity(assoc), scp.dimseBlockingMode_,
                      scp.dimseTimeout_),
          echo(association),
          find(association, [&scp, assocId] { return scp.CreateFindProvider(assocId); }),
          mpps(
              association, [&scp, assocId] { return scp.CreateMppsProvider(assocId); },
              [&scp](const std::string& uid, bool created) { scp.NotifyObservers(uid, created); }),
          retrieve(association, [&scp, assocId] { return scp.CreateMppsRetrieveProvider(assocId); }) {}
};

OFCondition wlDicomScp::HandleAssociation(int assocId, T_ASC_Association* assoc) {
    Services services(*this, assoc, assocId);
    OFCondition result = EC_Normal;
    while (result.good()) {
        T_ASC_PresentationContextID presId = 0;
        T_DIMSE_Message message{};
        OFCondition received = ReceiveCommand(assoc, presId, message);
        if (received.bad()) {
            stdext::getLog().debug(
                fmt::format("SCP-{}: No further DIMSE command received: {}", assocId, received.text()));
            return received;
        }
        if (stdext::debugEnabled()) {
            OFString dump;
            DIMSE_dumpMessage(dump, message, DIMSE_INCOMING, nullptr, presId);
            stdext::getLog().debugWithDump(fmt::format("SCP-{}: Received DIMSE command", assocId), dump.c_str());
        }
        result = DispatchCommand(services, message, presId);
    }
    return result;
}

OFCondition wlDicomScp::ReceiveCommand(T_ASC_Association* assoc, T_ASC_PresentationContextID& presId,
                                       T_DIMSE_Message& message) {
    if (!WaitForPeerData(assoc)) return DIMSE_NODATAAVAILABLE;
    // The command has begun to arrive; its remaining fragments may take the
    // network time-out each, so a peer that stalls mid-command cannot hold the
    // association (and a stopping server) forever.
    const int timeout = GetNetworkTimeout();
    return DIMSE_receiveCommand(assoc, timeout > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING, std::max(timeout, 0), &presId,
                                &message, nullptr, nullptr);
}

OFCondition wlDicomScp::DispatchCommand(Services& services, T_DIMSE_Message& message,
                                        T_ASC_PresentationContextID presId) {
    const int assocId = services.association.id();
    switch (message.CommandField) {
        case DIMSE_C_ECHO_RQ:
            return services.echo.handle(message.msg.CEchoRQ, presId);
        case DIMSE_C_FIND_RQ:
            return services.find.handle(message.msg.CFindRQ, presId);
        case DIMSE_N_CREATE_RQ:
        case DIMSE_N_SET_RQ:
            return services.mpps.handle(message, presId);
        case DIMSE_N_GET_RQ:
            return services.retrieve.handle(message, presId);
        case DIMSE_C_CANCEL_RQ:
            // A cancel that arrives after its C-FIND has ended.
            stdext::getLog().warning(fmt::format("SCP-{}: Late C-CANCEL-RQ, ignoring", assocId));
            return EC_Normal;
        default:
            return refuseCommand(assocId, message.CommandField);
    }
}

std::unique_ptr<wlProviderDicomFind> wlDicomScp::CreateFindProvider(int assocId) {
    if (providers_ == nullptr) return nullptr;
    return providers_->createFindProvider(static_cast<unsigned int>(assocId));
}

std::unique_ptr<wlProviderDicomMPPS> wlDicomScp::CreateMppsProvider(int assocId) {
    if (providers_ == nullptr) return nullptr;
    return providers_->createMppsProvider(static_cast<unsigned int>(assocId));
}

std::unique_ptr<wlProviderDicomMPPSRetrieve> wlDicomScp::CreateMppsRetrieveProvider(int assocId) {
    if (providers_ == nullptr) return nullptr;
    return providers_->createMppsRetrieveProvider(static_cast<unsigned int>(assocId));
}

void wlDicomScp::Log(int level, const std::string& text) {
    writeLine(level, fmt::format("SCP: {}", bounded(text)));
}

void wlDicomScp::LogAssociation(int level, int assocId, const std::string& text) {
    writeLine(level, fmt::format("SCP-{}: {}", assocId, bounded(text)));
}

void wlDicomScp::ReportAssociationRQ(int assocId, T_ASC_Parameters* params) {
    if (!parametersPresent(params, "wlDicomScp::ReportAssociationRQ")) return;
    const DUL_ASSOCIATESERVICEPARAMETERS& dul = params->DULparams;
    stdext::getLog().info(fmt::format("SCP-{}: Received association request from '{}' ({}). Receiver is '{}'.", assocId,
                                      static_cast<const char*>(dul.callingAPTitle),
                                      static_cast<const char*>(dul.callingPresentationAddress),
                                      static_cast<const char*>(dul.calledAPTitle)));
    debugParameters(assocId, "Request parameter", params, ASC_ASSOC_RQ);
}

void wlDicomScp::ReportAssociationAC(int assocId, T_ASC_Parameters* params) {
    if (parametersPresent(params, "wlDicomScp::ReportAssociationAC")) {
        debugParameters(assocId, "Acknowledge parameter", params, ASC_ASSOC_AC);
    }
}

void wlDicomScp::ReportAssociationRJ(int assocId, T_ASC_Parameters* params) {
    if (parametersPresent(params, "wlDicomScp::ReportAssociationRJ")) {
        debugParameters(assocId, "Rejection parameter", params, ASC_ASSOC_RJ);
    }
}
