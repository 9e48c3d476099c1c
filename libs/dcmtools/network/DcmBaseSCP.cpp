#include "dcmtools/network/DcmBaseSCP.h"

#include "dcmtools/network/ErrnoText.h"
#include "platform/LastError.h"
#include "platform/Socket.h"
#include "stdext/Condition.h"

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dulstruc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace {

// How long one wait of the accept loop for a request lasts: the loop notices a
// stop within this time.
constexpr int acceptSliceSeconds = 1;

// Likewise, how long an association thread waits for its silent peer before it
// looks whether the server is stopping.
constexpr int peerWaitSliceSeconds = 1;

// A listening TCP socket on a numeric address and port; -1 with the reason in
// error on failure.
int listenOn(const std::string& address, int port, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        error = "not a numeric address: " + address;
        return -1;
    }
    platform::Socket socket = platform::socketOpen(storage.ss_family, SOCK_STREAM);
    if (socket == platform::InvalidSocket) {
        error = platform::errorText(platform::getLastError());
        return -1;
    }
    if (!platform::socketSetFlag(socket, SO_REUSEADDR, true) ||
        !platform::socketBind(socket, reinterpret_cast<const sockaddr*>(&storage), length) ||
        !platform::socketListen(socket, SOMAXCONN)) {
        error = platform::errorText(platform::getLastError());
        platform::socketClose(socket);
        return -1;
    }
    return socket;
}

// The A-ASSOCIATE-RJ fields for each reason (PS3.8 9.3.4).
T_ASC_RejectParameters rejectParametersFor(DcmBaseSCP::RejectReason reason) {
    using Reason = DcmBaseSCP::RejectReason;
    switch (reason) {
    case Reason::TooManyAssociations:
        return {ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED};
    case Reason::ThreadNotStarted:
        return {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
                ASC_REASON_SP_PRES_TEMPORARYCONGESTION};
    case Reason::ApplicationContext:
        return {ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED};
    case Reason::CallingAETitle:
        return {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED};
    case Reason::CalledAETitle:
        return {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED};
    default:
        return {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON};
    }
}

// A length bounded by the field's size: DCMTK's AE title fields are arrays.
template <std::size_t N>
std::size_t fieldLength(const char (&field)[N]) {
    return ::strnlen(field, N);
}

void dropAndDestroy(T_ASC_Association*& assoc) {
    if (assoc == nullptr) return;
    ASC_dropAssociation(assoc);
    ASC_destroyAssociation(&assoc);
}

// Drops and destroys the association it watches when the scope ends, however
// it ends, unless the pointer was handed on (set to null) or already
// destroyed.
class AssociationGuard {
public:
    explicit AssociationGuard(T_ASC_Association*& assoc) : assoc_(assoc) {}
    ~AssociationGuard() { dropAndDestroy(assoc_); }
    AssociationGuard(const AssociationGuard&) = delete;
    AssociationGuard& operator=(const AssociationGuard&) = delete;

private:
    T_ASC_Association*& assoc_;
};

}  // namespace

DcmBaseSCP::DcmBaseSCP() {
    // Called before any network of this server exists; with overwrite off an
    // administrator's own setting stays.
    ::setenv("TCP_NODELAY", "1", 0);
}

DcmBaseSCP::~DcmBaseSCP() = default;

bool DcmBaseSCP::SetNetworkParameters(const char* aeTitle, bool insecureEnabled, int port, bool tlsEnabled,
                                      int tlsPort) {
    bool taken = false;
    if (aeTitle == nullptr) {
        Log(LogWarning, "Cannot set AE title (invalid parameter)");
    } else if (*aeTitle == '\0') {
        Log(LogWarning, "Cannot set AE title (zero length)");
    } else if (std::strlen(aeTitle) > maxAETitleLength) {
        Log(LogWarning, "Cannot set AE title to '%s' (length exceeds maximum length of %d)", aeTitle,
            maxAETitleLength);
    } else {
        aeTitle_ = aeTitle;
        taken = true;
    }

    tlsEnabled_ = tlsEnabled;
    insecureNetworkEnabled_ = insecureEnabled;
    port_ = port;
    if (insecureEnabled && port == tlsPort) {
        Log(LogWarning, "Cannot set TLS/SSL network listen port to %d (assigned as insecure network port)", port);
    } else {
        tlsPort_ = tlsPort;
    }
    return taken;
}

void DcmBaseSCP::SetAssociationParameters(int networkTimeout, int maxPDUSize, bool requireImplementationClassUID,
                                          bool multiThreaded, int maxAssociations, int maxAssociationsPerEntity) {
    networkTimeout_ = networkTimeout;

    if (maxPDUSize >= minPDU && maxPDUSize <= maxPDU) {
        maxPDU_ = maxPDUSize;
    } else {
        Log(LogWarning, "Cannot set maxPDU to %d (not in range between %d-%d)", maxPDUSize, minPDU, maxPDU);
    }

    implementationClassUIDRequired_ = requireImplementationClassUID;
    multiThreaded_ = multiThreaded;

    // The maxima are compared as unsigned numbers: a negative value counts as
    // very large.
    const auto inRange = [](int value, int upper) {
        return static_cast<unsigned>(value) >= 1 && static_cast<unsigned>(value) <= static_cast<unsigned>(upper);
    };
    if (multiThreaded) {
        if (inRange(maxAssociations, maxThreadedAssociations)) {
            maxAssociations_ = maxAssociations;
        } else {
            Log(LogWarning, "Cannot set 'MaxAsssociations' to %d (not in range 1-%d; default %d is used)",
                maxAssociations, maxThreadedAssociations, defaultMaxAssociations);
            maxAssociations_ = defaultMaxAssociations;
        }
        if (inRange(maxAssociationsPerEntity, maxAssociations_)) {
            maxAssociationsPerEntity_ = maxAssociationsPerEntity;
        } else {
            Log(LogWarning, "Cannot set 'maxAssociationsPerEntity' to %d (not in range 1-%d; default %d is used)",
                maxAssociationsPerEntity, maxAssociations_, maxAssociations_);
            maxAssociationsPerEntity_ = maxAssociations_;
        }
    } else {
        if (static_cast<unsigned>(maxAssociations) >= 2) {
            Log(LogWarning, "Value 'MaxAsssociations' ignored (single thread mode enabled)");
            maxAssociations_ = 1;
        } else {
            maxAssociations_ = maxAssociations;
        }
        if (static_cast<unsigned>(maxAssociationsPerEntity) >= 2) {
            Log(LogWarning, "Value 'MaxAsssociationsPerEntity' ignored (single thread mode enabled)");
            maxAssociationsPerEntity_ = 1;
        } else {
            maxAssociationsPerEntity_ = maxAssociationsPerEntity;
        }
    }
}

bool DcmBaseSCP::Run() {
    stopped_.reset();
    OFCondition serverCondition = Initialize();

    if (!dcmDataDict.isDictionaryLoaded()) {
        Log(LogWarning, "No data dictionary loaded, check environment variable: %s", DCM_DICT_ENVIRONMENT_VARIABLE);
    }

    if (serverCondition.good()) serverCondition = OpenNetwork();
    if (serverCondition.good()) {
        if (IsMultiThreaded()) associationThreads_ = std::make_unique<DcmAssociationThreadList>();
        // An exception from the derived server ends the loop like a failure:
        // the clean-up below must still run, or association threads would
        // outlive the server and Stop would wait in vain.
        try {
            AcceptLoop(serverCondition);
        } catch (const std::exception& e) {
            Log(LogError, "Exception in %s", "DcmBaseSCP::Run");
            serverCondition = stdext::makeCondition(e.what());
        } catch (...) {
            Log(LogError, "Exception in %s", "DcmBaseSCP::Run");
            serverCondition = stdext::makeCondition("unknown exception");
        }
    }
    if (serverCondition.bad()) {
        Log(LogError, "An error occurred; shutdown server (%s)", serverCondition.text());
    }

    if (associationThreads_) {
        // No association thread may outlive the server: each one sees the
        // shutdown within its wait slice, aborts its association and ends.
        shutdown_.set();
        associationThreads_->joinAll();
        associationThreads_.reset();
    }

    serverCondition = Cleanup();
    DropNetwork(serverCondition);

    Log(LogDebug, "Server stopped");
    stopped_.set();
    return serverCondition.good();
}

bool DcmBaseSCP::Stop(std::uint32_t timeoutMs) {
    shutdown_.set();
    return stopped_.wait(timeoutMs);
}

OFCondition DcmBaseSCP::OpenNetwork() {
    const int port = GetPort();
    if (IsInsecureNetworkEnabled() && port != 0) {
        // DCMTK would silently cut a larger number to 16 bits and listen on
        // another port than the one configured.
        OFCondition cond = port > 0 && port <= 65535
                               ? (bindAddress_.empty()
                                      ? ASC_initializeNetwork(NET_ACCEPTOR, port, GetNetworkTimeout(), &network_)
                                      : OpenBoundNetwork(port))
                               : stdext::makeCondition("Invalid port " + std::to_string(port));
        if (cond.bad()) {
            Log(LogError, "Cannot initialize default network (%s)", cond.text());
            return cond;
        }
    }
    // This server has no TLS transport layer: it serves the plain network only.
    if (IsTLSEnabled() && GetTLSPort() != port) {
        Log(LogDebug, "TLS: Secure transport layer not initialized (requests to port %u will fail)",
            static_cast<unsigned>(GetTLSPort()));
    }
    return EC_Normal;
}

OFCondition DcmBaseSCP::OpenBoundNetwork(int port) {
    // DCMTK 3.6.7 listens on every interface only. Its network is made without
    // a port of its own, and its listener is replaced by one on the chosen
    // address; DCMTK then accepts on that one and closes it when the network
    // is dropped.
    // The listener opens only after DCMTK's network stands: a peer that sees
    // it listening may start its own DCMTK network at once, and DCMTK's network
    // set-up is not safe on two threads at the same time.
    OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, 0, GetNetworkTimeout(), &network_);
    if (cond.bad()) return cond;
    std::string error;
    const int listener = listenOn(bindAddress_, port, error);
    if (listener < 0) {
        ASC_dropNetwork(&network_);
        network_ = nullptr;
        return stdext::makeCondition(fmt::format("Cannot listen on {}:{} ({})", bindAddress_, port, error));
    }
    auto* key = reinterpret_cast<PRIVATE_NETWORKKEY*>(network_->network);
    platform::socketClose(key->networkSpecific.TCP.listenSocket);
    key->networkSpecific.TCP.listenSocket = listener;
    return EC_Normal;
}

void DcmBaseSCP::DropNetwork(OFCondition& serverCondition) {
    if (network_ == nullptr) return;
    serverCondition = ASC_dropNetwork(&network_);
    if (serverCondition.bad()) Log(LogError, "Cannot drop default network (%s)", serverCondition.text());
    network_ = nullptr;
}

void DcmBaseSCP::AcceptLoop(OFCondition& serverCondition) {
    while (serverCondition.good()) {
        if (shutdown_.isSet()) {
            Log(LogDebug, "Received shutdown signal (stop server)");
            return;
        }
        if (network_ == nullptr) {
            // Nothing to listen on: wait for the stop instead of spinning.
            shutdown_.wait(acceptSliceSeconds * 1000);
        } else if (ASC_associationWaiting(network_, acceptSliceSeconds)) {
            Log(LogDebug, "Association received (insecure)");
            serverCondition = ReceiveAssociation(network_, false);
        }
        if (associationThreads_) associationThreads_->removeFinished();
    }
}

OFCondition DcmBaseSCP::ReceiveAssociation(T_ASC_Network* network, bool secure) {
    const int assocId = ++associationCounter_;
    T_ASC_Association* assoc = nullptr;
    AssociationGuard guard(assoc);

    // A connection that sends no request must not hold the accept loop: the
    // request is awaited for the network time-out at most.
    const int timeout = GetNetworkTimeout();
    OFCondition cond = ASC_receiveAssociation(network, &assoc, GetMaxPDU(), nullptr, nullptr, secure,
                                              timeout > 0 ? DUL_NOBLOCK : DUL_BLOCK, timeout > 0 ? timeout : 0);
    if (cond.bad()) {
        LogAssociation(LogError, assocId, "Receiving association request failed (%s)", cond.text());
        return EC_Normal;
    }

    ReportAssociationRQ(assocId, assoc->params);
    if (const char* respondingTitle = GetRespondingAETitle(assocId, assoc)) {
        ASC_setAPTitles(assoc->params, nullptr, nullptr, respondingTitle);
    }

    LogAssociation(LogTrace, assocId, "Verify association request");
    const auto reject = [&](const char* errorLine, RejectReason reason) -> OFCondition {
        LogAssociation(LogError, assocId, "%s", errorLine);
        RejectAssociation(assocId, &assoc, reason);
        return EC_Normal;
    };
    T_ASC_Parameters* params = assoc->params;
    const DUL_ASSOCIATESERVICEPARAMETERS& dul = params->DULparams;

    LogAssociation(LogTrace, assocId, "(1) Verify application context");
    char contextName[512] = {};
    if (ASC_getApplicationContextName(params, contextName, sizeof contextName).bad() ||
        std::strcmp(contextName, dicomApplicationContext) != 0) {
        return reject("Reject association (bad application context)", RejectReason::ApplicationContext);
    }

    LogAssociation(LogTrace, assocId, "(2) Verify implementation class UID");
    if (IsImplementationClassUIDRequired() && params->theirImplementationClassUID[0] == '\0') {
        return reject("Reject association (unknown implementation class UID)", RejectReason::ImplementationClassUID);
    }

    // Threads that have ended since the last pass of the accept loop no longer
    // count: a peer that opens its next association right after releasing the
    // previous one must not be refused for a slot that is already free.
    if (associationThreads_) associationThreads_->removeFinished();

    LogAssociation(LogTrace, assocId, "(3) Verify maximum association allowed (only in multi threaded mode)");
    if (IsMultiThreaded() && associationThreads_) {
        const std::size_t open = associationThreads_->count();
        LogAssociation(LogTrace, assocId, "Open associations: %i (max associations allowed: %i)",
                       static_cast<int>(open), GetMaxAssociations());
        if (open >= static_cast<unsigned>(GetMaxAssociations())) {
            return reject("Reject association (maximum associations reached)", RejectReason::TooManyAssociations);
        }
    }

    LogAssociation(LogTrace, assocId,
                   "(4) Verify maximum association allowed per entity (only in multi threaded mode)");
    if (IsMultiThreaded() && associationThreads_) {
        const std::size_t open = associationThreads_->countForAETitle(dul.callingAPTitle);
        LogAssociation(LogTrace, assocId, "Open associations for AE '%s': %i (max associations allowed: %i)",
                       dul.callingAPTitle, static_cast<int>(open), GetMaxAssociationsPerEntity());
        if (open >= static_cast<unsigned>(GetMaxAssociationsPerEntity())) {
            return reject("Reject association (maximum associations per reached)", RejectReason::TooManyAssociations);
        }
    }

    LogAssociation(LogTrace, assocId, "(5) Verify DICOM Upper Layer parameter (DUL parameter)");
    if (!CheckDULParameters(assocId, dul)) {
        return reject("Reject association (protocol violation)", RejectReason::ProtocolViolation);
    }

    LogAssociation(LogTrace, assocId, "(6) Verify calling AE title");
    if (!CheckCallingAETitle(dul.callingAPTitle)) {
        return reject("Reject association (bad AE sender)", RejectReason::CallingAETitle);
    }

    LogAssociation(LogTrace, assocId, "(7) Verify called AE title");
    if (!CheckCalledAETitle(dul.calledAPTitle)) {
        return reject("Reject association (bad AE receiver)", RejectReason::CalledAETitle);
    }

    LogAssociation(LogTrace, assocId, "(8) Verify service is available (e.g. internal access control)");
    if (!IsServiceAvailable(params)) {
        return reject("Reject association (bad AE service)", RejectReason::ServiceNotAvailable);
    }

    LogAssociation(LogTrace, assocId, "Negotiate association request");
    cond = NegotiateAssociation(assocId, assoc);
    if (cond.bad()) {
        LogAssociation(LogError, assocId, "Negotiation failed (%s)", cond.text());
        return EC_Normal;
    }
    if (ASC_countAcceptedPresentationContexts(assoc->params) == 0) {
        return reject("Reject association (no accepted presentation context)", RejectReason::NoPresentationContext);
    }

    DispatchAssociation(assocId, std::exchange(assoc, nullptr));
    return EC_Normal;
}

void DcmBaseSCP::DispatchAssociation(int assocId, T_ASC_Association* assoc) {
    if (!IsMultiThreaded() || !associationThreads_) {
        AcknowledgeAndProcess(assocId, assoc);
        return;
    }

    // Copied before the thread starts: from then on the association belongs
    // to its thread.
    const std::string callingAETitle = assoc->params->DULparams.callingAPTitle;
    auto thread = std::make_unique<platform::Thread>();
    const bool started =
        thread->start("assoc-" + std::to_string(assocId), [this, assocId, assoc] { AcknowledgeAndProcess(assocId, assoc); });
    if (!started) {
        const int error = platform::getLastError().code;
        LogAssociation(LogError, assocId, "Cannot create association thread for '%s' (error: %d - %s)",
                       callingAETitle.c_str(), error, errnoText(error));
        // Nothing has been acknowledged yet, so the peer gets a proper
        // rejection.
        RejectAssociation(assocId, &assoc, RejectReason::ThreadNotStarted);
        return;
    }
    associationThreads_->add(std::move(thread), callingAETitle.c_str());
    LogAssociation(LogTrace, assocId, "Association thread <%d> spawned for '%s'", assocId, callingAETitle.c_str());
}

void DcmBaseSCP::AcknowledgeAndProcess(int assocId, T_ASC_Association* assoc) {
    if (ASC_acknowledgeAssociation(assoc).bad()) {
        dropAndDestroy(assoc);
        return;
    }
    ProcessAssociation(assocId, assoc);
}

void DcmBaseSCP::RejectAssociation(int assocId, T_ASC_Association** assoc, RejectReason reason) {
    const T_ASC_RejectParameters rejection = rejectParametersFor(reason);
    OFCondition cond = ASC_rejectAssociation(*assoc, &rejection);
    if (cond.bad()) {
        LogAssociation(LogError, assocId, "Reject failed (%s)", cond.text());
    } else {
        ReportAssociationRJ(assocId, (*assoc)->params);
    }
    cond = ASC_dropAssociation(*assoc);
    if (cond.bad()) LogAssociation(LogError, assocId, "%s", cond.text());
    cond = ASC_destroyAssociation(assoc);
    if (cond.bad()) LogAssociation(LogError, assocId, "%s", cond.text());
}

void DcmBaseSCP::ProcessAssociation(int assocId, T_ASC_Association* assoc) {
    OFCondition result = EC_Normal;
    bool failedWithException = false;
    // The report is derived code on this thread too: whatever it throws must
    // still end the association, or its connection would stay open unserved.
    try {
        ReportAssociationAC(assocId, assoc->params);
        result = HandleAssociation(assocId, assoc);
    } catch (const std::exception& e) {
        failedWithException = true;
        LogAssociation(LogError, assocId, "Exception in %s", "DcmBaseSCP::ProcessAssociation");
        LogAssociation(LogError, assocId, "%s", e.what());
    } catch (...) {
        failedWithException = true;
        LogAssociation(LogError, assocId, "Exception in %s", "DcmBaseSCP::ProcessAssociation");
    }

    if (failedWithException) {
        ASC_abortAssociation(assoc);
    } else if (result == DUL_PEERREQUESTEDRELEASE) {
        LogAssociation(LogInfo, assocId, "Peer requested release (releasing association)");
        ASC_acknowledgeRelease(assoc);
    } else if (result == DUL_PEERABORTEDASSOCIATION) {
        LogAssociation(LogWarning, assocId, "Peer aborted association");
    } else if (IsShutdownRequested()) {
        LogAssociation(LogInfo, assocId, "Server is stopping (aborting association)");
        ASC_abortAssociation(assoc);
    } else {
        LogAssociation(LogError, assocId, "DIMSE Failure. Aborting association.");
        ASC_abortAssociation(assoc);
    }
    dropAndDestroy(assoc);
}

bool DcmBaseSCP::WaitForPeerData(T_ASC_Association* assoc) const {
    while (!ASC_dataWaiting(assoc, peerWaitSliceSeconds)) {
        if (IsShutdownRequested()) return false;
    }
    return true;
}

bool DcmBaseSCP::CheckDULParameters(int assocId, const DUL_ASSOCIATESERVICEPARAMETERS& params) {
    bool valid = true;
    if (fieldLength(params.callingAPTitle) > static_cast<std::size_t>(maxAETitleLength)) {
        LogAssociation(LogError, assocId, "Calling AE title exceeds limit [16]");
        valid = false;
    }
    if (fieldLength(params.calledAPTitle) > static_cast<std::size_t>(maxAETitleLength)) {
        LogAssociation(LogError, assocId, "Called AE title exceeds limit [16]");
        valid = false;
    }
    return valid;
}
