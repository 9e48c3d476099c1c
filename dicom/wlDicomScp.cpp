#include "dicom/wlDicomScp.h"

#include "dicom/DimseStatus.h"
#include "dicom/wlDicomFindContext.h"

#include "config/Settings.h"
#include "dcmtools/DcmObjectToString.h"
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
#include <cstdlib>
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
    stdext::getLog().debug(fmt::format("SCP-{}: {}:\n{}", assocId, heading, dump.c_str()));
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
    if (!SetNetworkParameters(aeTitle, true, static_cast<int>(settings.getPort()), false, tlsPort)) {
        // Answering under another title than the configured one would hide
        // the mistake; the server does not start.
        return stdext::makeCondition(fmt::format("Invalid own AE title '{}'", aeTitle));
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

OFCondition wlDicomScp::HandleAssociation(int assocId, T_ASC_Association* assoc) {
    // The MPPS provider of the association, made at its first N-CREATE or
    // N-SET and kept to its end: a modality reports many steps on one
    // association, and while any provider lives, the MPPS writer they share
    // keeps its connection open (SQLite reads the whole schema at each open,
    // which cost more than a request's own work).
    std::unique_ptr<wlProviderDicomMPPS> mppsProvider;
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
            stdext::getLog().debug(fmt::format("SCP-{}: Received DIMSE command\n{}", assocId, dump.c_str()));
        }
        result = DispatchCommand(assoc, assocId, message, presId, mppsProvider);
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

OFCondition wlDicomScp::DispatchCommand(T_ASC_Association* assoc, int assocId, T_DIMSE_Message& message,
                                        T_ASC_PresentationContextID presId,
                                        std::unique_ptr<wlProviderDicomMPPS>& mppsProvider) {
    switch (message.CommandField) {
        case DIMSE_C_ECHO_RQ:
            return HandleEchoRequest(assoc, assocId, message.msg.CEchoRQ, presId);
        case DIMSE_C_FIND_RQ:
            return HandleFindRequest(assoc, assocId, message.msg.CFindRQ, presId);
        case DIMSE_N_CREATE_RQ:
        case DIMSE_N_SET_RQ:
            return HandleMppsRequest(assoc, assocId, message, presId, mppsProvider);
        case DIMSE_N_GET_RQ:
            return HandleNGetRequest(assoc, assocId, message.msg.NGetRQ, presId);
        case DIMSE_C_CANCEL_RQ:
            // A cancel that arrives after its C-FIND has ended.
            stdext::getLog().warning(fmt::format("SCP-{}: Late C-CANCEL-RQ, ignoring", assocId));
            return EC_Normal;
        default:
            break;
    }

    const auto refused =
        std::find_if(std::begin(refusedCommands), std::end(refusedCommands),
                     [&](const RefusedCommand& entry) { return entry.command == message.CommandField; });
    if (refused != std::end(refusedCommands)) {
        stdext::getLog().error(fmt::format("SCP-{}: DIMSE {} not supported by this AE", assocId, refused->name));
    } else {
        stdext::getLog().error(fmt::format("SCP-{}: unknown command (0x{:08x}) is not supported", assocId,
                                           static_cast<unsigned>(message.CommandField)));
    }
    return DIMSE_BADCOMMANDTYPE;
}

OFCondition wlDicomScp::HandleEchoRequest(T_ASC_Association* assoc, int assocId, T_DIMSE_C_EchoRQ& request,
                                          T_ASC_PresentationContextID presId) {
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received C-ECHO Request", assocId));
    log.info(fmt::format("SCP-{}: Sending C-ECHO Response", assocId));
    OFCondition cond = DIMSE_sendEchoResponse(assoc, presId, &request, DimseStatus::Success, nullptr);
    if (cond.bad()) {
        log.error(fmt::format("SCP-{}: Failed to send C-ECHO Response: {}", assocId, cond.text()));
        return cond;
    }
    log.info(fmt::format("SCP-{}: C-ECHO Response sent", assocId));
    return EC_Normal;
}

OFCondition wlDicomScp::HandleFindRequest(T_ASC_Association* assoc, int assocId, T_DIMSE_C_FindRQ& request,
                                          T_ASC_PresentationContextID presId) {
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received C-FIND Request", assocId));
    log.info(fmt::format("SCP-{}: Sending C-FIND Response", assocId));

    std::unique_ptr<wlProviderDicomFind> provider = CreateFindProvider(assocId);
    if (!provider) {
        log.error(fmt::format("SCP-{}: No data provider, aborting", assocId));
        return stdext::makeCondition("no data provider");
    }

    char callingAETitle[17] = {};
    char calledAETitle[17] = {};
    (void)ASC_getAPTitles(assoc->params, callingAETitle, sizeof callingAETitle, calledAETitle, sizeof calledAETitle,
                          nullptr, 0);
    if (auto entity = Config::Settings::instance()->getDicomSettings()->findEntity(callingAETitle)) {
        provider->setEntity(*entity);
    }

    wlDicomFindContext context;
    context.associationId = assocId;
    context.provider = provider.get();
    OFCondition cond =
        DIMSE_findProvider(assoc, presId, &request, findCallback, &context, dimseBlockingMode_, dimseTimeout_);
    if (cond.bad()) log.error(fmt::format("SCP-{}: Find SCP Failed: {}", assocId, cond.text()));
    log.info(fmt::format("SCP-{}: C-FIND Response sent", assocId));
    provider.reset();
    if (context.failure) std::rethrow_exception(context.failure);
    return cond;
}

void wlDicomScp::findCallback(void* callbackData, OFBool cancelled, T_DIMSE_C_FindRQ* request,
                              DcmDataset* requestIdentifiers, int responseCount, T_DIMSE_C_FindRSP* response,
                              DcmDataset** responseIdentifiers, DcmDataset** statusDetail) {
    if (callbackData == nullptr) {
        response->DimseStatus = DimseStatus::UnableToProcess;
        stdext::getLog().error("SCP: Failed to recover C-FIND context (internal error)");
        return;
    }
    static_cast<wlDicomFindContext*>(callbackData)
        ->callback(cancelled, request, requestIdentifiers, responseCount, response, responseIdentifiers, statusDetail);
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

OFCondition wlDicomScp::ReceiveDataset(T_ASC_Association* assoc, T_ASC_PresentationContextID& presId,
                                       std::unique_ptr<DcmDataset>& dataset) {
    if (assoc == nullptr) return DIMSE_ILLEGALASSOCIATION;
    DcmDataset* received = nullptr;
    const OFCondition cond =
        DIMSE_receiveDataSetInMemory(assoc, dimseBlockingMode_, dimseTimeout_, &presId, &received, nullptr, nullptr);
    dataset.reset(received);
    return cond;
}

OFCondition wlDicomScp::HandleMppsRequest(T_ASC_Association* assoc, int assocId, T_DIMSE_Message& message,
                                          T_ASC_PresentationContextID presId,
                                          std::unique_ptr<wlProviderDicomMPPS>& provider) {
    const bool create = message.CommandField == DIMSE_N_CREATE_RQ;
    const char* name = create ? "N-CREATE" : "N-SET";
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received {} Request", assocId, name));
    if (assoc == nullptr) return DIMSE_ILLEGALASSOCIATION;

    const T_DIMSE_DataSetType announced = create ? message.msg.NCreateRQ.DataSetType : message.msg.NSetRQ.DataSetType;
    if (announced == DIMSE_DATASET_NULL) {
        log.error(fmt::format("SCP-{}: Received {} request but no dataset announced, aborting", assocId, name));
        return DIMSE_BADMESSAGE;
    }
    log.debug(fmt::format("SCP-{}: {} Dataset announced", assocId, name));
    T_ASC_PresentationContextID datasetPresId = 0;
    std::unique_ptr<DcmDataset> dataset;
    if (ReceiveDataset(assoc, datasetPresId, dataset).bad() || !dataset) {
        log.error(fmt::format("SCP-{}: Unable to receive {} dataset on presentation context {}, aborting", assocId,
                              name, static_cast<int>(presId)));
        return DIMSE_BADDATA;
    }
    log.debug(fmt::format("SCP-{}: {} Dataset received", assocId, name));

    if (!provider) provider = CreateMppsProvider(assocId);
    if (!provider) {
        const char* text = create ? "no data provider" : "no database handle";
        log.error(fmt::format("SCP-{}: {}, aborting", assocId, create ? "No data provider" : "No database handle"));
        return stdext::makeCondition(text);
    }
    log.debug(fmt::format("SCP-{}: Data provider loaded", assocId));
    if (datasetPresId != presId) {
        log.error(fmt::format("SCP-{}: Presentation Context ID of command ({}) and data set ({}) differs", assocId,
                              static_cast<int>(presId), static_cast<int>(datasetPresId)));
        return makeOFCondition(OFM_dcmnet, DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error,
                               "DIMSE: Presentation Contexts of Command and Data Differ");
    }
    log.debug(fmt::format("SCP-{}: {} Request Identifiers:\n{}", assocId, name, dcmObjectToString(*dataset)));

    T_DIMSE_Message response{};
    if (create) {
        const T_DIMSE_N_CreateRQ& request = message.msg.NCreateRQ;
        T_DIMSE_N_CreateRSP& rsp = response.msg.NCreateRSP;
        response.CommandField = DIMSE_N_CREATE_RSP;
        rsp.MessageIDBeingRespondedTo = request.MessageID;
        OFStandard::strlcpy(rsp.AffectedSOPClassUID, request.AffectedSOPClassUID, sizeof rsp.AffectedSOPClassUID);
        rsp.DimseStatus = DimseStatus::ProcessingFailure;
        rsp.DataSetType = DIMSE_DATASET_NULL;
        rsp.opts = O_NCREATE_AFFECTEDSOPCLASSUID | O_NCREATE_AFFECTEDSOPINSTANCEUID;
    } else {
        const T_DIMSE_N_SetRQ& request = message.msg.NSetRQ;
        T_DIMSE_N_SetRSP& rsp = response.msg.NSetRSP;
        response.CommandField = DIMSE_N_SET_RSP;
        rsp.MessageIDBeingRespondedTo = request.MessageID;
        OFStandard::strlcpy(rsp.AffectedSOPClassUID, request.RequestedSOPClassUID, sizeof rsp.AffectedSOPClassUID);
        OFStandard::strlcpy(rsp.AffectedSOPInstanceUID, request.RequestedSOPInstanceUID,
                            sizeof rsp.AffectedSOPInstanceUID);
        rsp.DimseStatus = DimseStatus::ProcessingFailure;
        rsp.DataSetType = DIMSE_DATASET_NULL;
        rsp.opts = O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID;
    }

    log.debug(fmt::format("SCP-{}: Processing {} message ...", assocId, name));
    wlDimseStatus status(DimseStatus::Success);
    const OFCondition processed =
        create ? provider->processNCreate(message.msg.NCreateRQ, dataset.get(), response.msg.NCreateRSP, status)
               : provider->processNSet(message.msg.NSetRQ, dataset.get(), response.msg.NSetRSP, status);
    if (processed.good()) {
        log.debug(fmt::format("SCP-{}: {} message processed", assocId, name));
        NotifyObservers(
            create ? response.msg.NCreateRSP.AffectedSOPInstanceUID : message.msg.NSetRQ.RequestedSOPInstanceUID,
            create);
    } else {
        log.error(fmt::format("SCP-{}: Cannot process {} message ({}): {}", assocId, name,
                              create ? DU_ncreateStatusString(status.status) : DU_nsetStatusString(status.status),
                              processed.text()));
    }
    // A request refused before its UID was known gets no empty UID back.
    if (create && response.msg.NCreateRSP.AffectedSOPInstanceUID[0] == '\0') {
        response.msg.NCreateRSP.opts &= ~O_NCREATE_AFFECTEDSOPINSTANCEUID;
    }

    if (stdext::debugEnabled()) {
        OFString dump;
        DIMSE_dumpMessage(dump, response, DIMSE_OUTGOING, nullptr, presId);
        log.debug(fmt::format("SCP-{}: Response \n{}", assocId, dump.c_str()));
    }
    log.info(fmt::format("SCP-{}: Sending {} Response ...", assocId, name));
    DcmDataset* commandSet = nullptr;
    const OFCondition sent =
        DIMSE_sendMessageUsingMemoryData(assoc, presId, &response, nullptr, nullptr, nullptr, nullptr, &commandSet);
    if (commandSet != nullptr) {
        log.debug(fmt::format("Response command: {}", dcmObjectToString(*commandSet)));
        delete commandSet;
    }
    if (sent.bad()) {
        log.error(fmt::format("SCP-{}: Cannot send {} response: {}", assocId, name, sent.text()));
    } else {
        log.info(fmt::format("SCP-{}: {} Response sent", assocId, name));
    }
    return sent;
}

OFCondition wlDicomScp::HandleNGetRequest(T_ASC_Association* assoc, int assocId, T_DIMSE_N_GetRQ& request,
                                          T_ASC_PresentationContextID presId) {
    // DCMTK allocates a received Attribute Identifier List with malloc and
    // leaves it to the receiver.
    const std::unique_ptr<DIC_US, void (*)(void*)> attributeList(request.AttributeIdentifierList, std::free);
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("SCP-{}: Received N-GET Request", assocId));
    if (assoc == nullptr) return DIMSE_ILLEGALASSOCIATION;

    if (request.DataSetType != DIMSE_DATASET_NULL) {
        // An N-GET carries no data set; one that comes all the same is read
        // off the association and dropped.
        T_ASC_PresentationContextID datasetPresId = 0;
        std::unique_ptr<DcmDataset> dataset;
        if (ReceiveDataset(assoc, datasetPresId, dataset).bad()) {
            log.error(fmt::format("SCP-{}: Unable to receive N-GET dataset on presentation context {}, aborting",
                                  assocId, static_cast<int>(presId)));
            return DIMSE_BADDATA;
        }
        log.debug(fmt::format("SCP-{}: N-GET Dataset received", assocId));
    }

    std::unique_ptr<wlProviderDicomMPPSRetrieve> provider = CreateMppsRetrieveProvider(assocId);
    if (!provider) {
        log.error(fmt::format("SCP-{}: No database handle, aborting", assocId));
        return stdext::makeCondition("no database handle");
    }
    log.debug(fmt::format("SCP-{}: Data provider loaded", assocId));

    T_DIMSE_Message response{};
    response.CommandField = DIMSE_N_GET_RSP;
    T_DIMSE_N_GetRSP& rsp = response.msg.NGetRSP;
    rsp.MessageIDBeingRespondedTo = request.MessageID;
    OFStandard::strlcpy(rsp.AffectedSOPClassUID, request.RequestedSOPClassUID, sizeof rsp.AffectedSOPClassUID);
    OFStandard::strlcpy(rsp.AffectedSOPInstanceUID, request.RequestedSOPInstanceUID, sizeof rsp.AffectedSOPInstanceUID);
    rsp.DimseStatus = DimseStatus::ProcessingFailure;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    rsp.opts = O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID;
    log.debug(fmt::format("SCP-{}: Processing N-GET message ...", assocId));

    wlDimseStatus status(DimseStatus::Success);
    std::unique_ptr<DcmDataset> answer;
    const OFCondition processed = provider->processNGet(request, rsp, answer, status);
    provider.reset();
    if (processed.good()) {
        log.debug(fmt::format("SCP-{}: N-GET message processed", assocId));
    } else {
        log.error(fmt::format("SCP-{}: Cannot process N-GET messsage ({}): {}", assocId,
                              DU_ngetStatusString(status.status), processed.text()));
    }
    if (answer && stdext::debugEnabled()) log.debug(fmt::format("Result Dataset: {}", dcmObjectToString(*answer)));

    if (stdext::debugEnabled()) {
        OFString dump;
        DIMSE_dumpMessage(dump, response, DIMSE_OUTGOING, nullptr, presId);
        log.debug(fmt::format("SCP-{}: Response \n{}", assocId, dump.c_str()));
    }
    log.info(fmt::format("SCP-{}: Sending N-GET Response ...", assocId));
    DcmDataset* commandSet = nullptr;
    const OFCondition sent = DIMSE_sendMessageUsingMemoryData(assoc, presId, &response, nullptr, answer.get(), nullptr,
                                                              nullptr, &commandSet);
    if (commandSet != nullptr) {
        log.debug(fmt::format("Response command: {}", dcmObjectToString(*commandSet)));
        delete commandSet;
    }
    if (sent.bad()) {
        log.error(fmt::format("SCP-{}: Cannot send N-GET response: {}", assocId, sent.text()));
    } else {
        log.info(fmt::format("SCP-{}: N-GET Response sent", assocId));
    }
    return sent;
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
