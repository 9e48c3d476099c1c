#include "dcmtools/network/DcmBaseSCP.h"

#include "platform/LastError.h"
#include "platform/Socket.h"
#include "stdext/Condition.h"

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dulstruc.h>
#include <dcmtk/dcmtls/tlslayer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// How long one wait of the accept loop for a connection lasts: the loop
// notices a stop within this time.
constexpr int acceptSliceSeconds = 1;

// Likewise, how long an association thread waits for its silent peer before it
// looks whether the server is stopping.
constexpr int peerWaitSliceSeconds = 1;

// How long a stopping server lets its associations end by themselves (each
// aborts within a wait slice) before it cuts their connections.
constexpr std::chrono::milliseconds stopGrace{2000};

// How long an aborted association waits for its peer to close.
constexpr std::chrono::milliseconds abortGrace{2000};

// How often a server at its limit of connections looks for a free place.
constexpr std::uint32_t fullPollMs = 100;

PRIVATE_NETWORKKEY* networkKey(T_ASC_Network* network) {
    return reinterpret_cast<PRIVATE_NETWORKKEY*>(network->network);
}

platform::LastError errnoError() {
    return {platform::ErrorDomain::Posix, errno};
}

// Whether a received association holds no request: its peer closed the
// connection (or aborted) before it sent one. DCMTK then reports success and
// leaves the association's state machine idle again (state 1 of PS3.8 9.2)
// instead of awaiting the local answer to a request (state 3).
bool closedBeforeRequest(T_ASC_Association* assoc) {
    constexpr int idleState = 1;
    const auto* key = reinterpret_cast<const PRIVATE_ASSOCIATIONKEY*>(assoc->DULassociation);
    return key == nullptr || key->protocolState == idleState;
}

// Cipher suites too weak to offer, in TLS or OpenSSL spelling: 3DES and DES,
// RC4, no encryption, export grade, MD5, and no authentication.
bool isWeakCipherSuite(std::string_view name) {
    for (std::string_view weak : {"DES", "RC4", "NULL", "EXP", "MD5", "anon", "ADH", "AECDH"}) {
        if (name.find(weak) != std::string_view::npos) return true;
    }
    return false;
}

// Takes out of the layer's list any weak suite a profile brought along (the
// BCP 195 profile adds 3DES where OpenSSL still has it). False when nothing
// is left or the list cannot be set.
bool withoutWeakSuites(DcmTLSTransportLayer& layer) {
    OFString list;
    layer.getListOfCipherSuitesForOpenSSL(list);
    std::string kept;
    std::string_view rest(list.c_str(), list.length());
    while (!rest.empty()) {
        const std::string_view suite = rest.substr(0, rest.find(':'));
        rest.remove_prefix(std::min(rest.size(), suite.size() + 1));
        if (suite.empty() || isWeakCipherSuite(suite)) continue;
        if (!kept.empty()) kept += ':';
        kept += suite;
    }
    if (kept.empty()) return false;
    return kept == list.c_str() || layer.setCipherSuites(kept.c_str()).good();
}

// Ends the association's entry in the list when the scope ends.
class ReleaseGuard {
public:
    ReleaseGuard(DcmAssociationThreadList& list, int assocId) : list_(list), assocId_(assocId) {}
    ~ReleaseGuard() { list_.release(assocId_); }
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;

private:
    DcmAssociationThreadList& list_;
    int assocId_;
};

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

DcmBaseSCP::~DcmBaseSCP() {
    // The password does not stay behind in freed memory.
    std::fill(privateKeyPassword_.begin(), privateKeyPassword_.end(), '\0');
}

bool DcmBaseSCP::LoadPrivateKeyPassword(const std::string& file) {
    std::fill(privateKeyPassword_.begin(), privateKeyPassword_.end(), '\0');
    privateKeyPassword_.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Log(LogWarning, fmt::format("TLS: Cannot read private key password file '{}' ({})", file,
                                    platform::errorText(errnoError())));
        return false;
    }
    struct stat status {};
    const bool rootOnly = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
                          (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    if (!rootOnly) {
        ::close(fd);
        Log(LogWarning, fmt::format("TLS: Private key password file '{}' not used (it must belong to root and be "
                                    "readable by root only)",
                                    file));
        return false;
    }
    // The first line; a password has no business being longer.
    char buffer[1024];
    ssize_t length;
    do {
        length = ::read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length < 0) {
        Log(LogWarning, fmt::format("TLS: Cannot read private key password file '{}' ({})", file,
                                    platform::errorText(errnoError())));
        return false;
    }
    const std::string_view content(buffer, static_cast<std::size_t>(length));
    privateKeyPassword_ = content.substr(0, content.find_first_of("\r\n"));
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    return true;
}

bool DcmBaseSCP::SetNetworkParameters(const char* aeTitle, bool insecureEnabled, int port, bool tlsEnabled,
                                      int tlsPort) {
    bool taken = false;
    if (aeTitle == nullptr) {
        Log(LogWarning, "Cannot set AE title (invalid parameter)");
    } else if (*aeTitle == '\0') {
        Log(LogWarning, "Cannot set AE title (zero length)");
    } else if (std::strlen(aeTitle) > maxAETitleLength) {
        Log(LogWarning, fmt::format("Cannot set AE title to '{}' (length exceeds maximum length of {})", aeTitle,
                                    maxAETitleLength));
    } else {
        aeTitle_ = aeTitle;
        taken = true;
    }

    tlsEnabled_ = tlsEnabled;
    insecureNetworkEnabled_ = insecureEnabled;
    port_ = port;
    if (insecureEnabled && port == tlsPort) {
        Log(LogWarning,
            fmt::format("Cannot set TLS/SSL network listen port to {} (assigned as insecure network port)", port));
    } else {
        tlsPort_ = tlsPort;
    }
    return taken;
}

void DcmBaseSCP::SetAssociationParameters(int networkTimeout, int maxPDUSize, bool requireImplementationClassUID,
                                          bool multiThreaded, int maxAssociations, int maxAssociationsPerEntity) {
    if (networkTimeout > 0) {
        networkTimeout_ = networkTimeout;
    } else {
        Log(LogWarning,
            fmt::format("Cannot set network timeout to {} (not a positive number of seconds; default {} is used)",
                        networkTimeout, defaultNetworkTimeout));
        networkTimeout_ = defaultNetworkTimeout;
    }

    if (maxPDUSize >= minPDU && maxPDUSize <= maxPDU) {
        maxPDU_ = maxPDUSize;
    } else {
        Log(LogWarning,
            fmt::format("Cannot set maxPDU to {} (not in range between {}-{})", maxPDUSize, minPDU, maxPDU));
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
            Log(LogWarning, fmt::format("Cannot set 'MaxAsssociations' to {} (not in range 1-{}; default {} is used)",
                                        maxAssociations, maxThreadedAssociations, defaultMaxAssociations));
            maxAssociations_ = defaultMaxAssociations;
        }
        if (inRange(maxAssociationsPerEntity, maxAssociations_)) {
            maxAssociationsPerEntity_ = maxAssociationsPerEntity;
        } else {
            Log(LogWarning,
                fmt::format("Cannot set 'maxAssociationsPerEntity' to {} (not in range 1-{}; default {} is used)",
                            maxAssociationsPerEntity, maxAssociations_, maxAssociations_));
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
    // An exception from the derived server may leave Run before it accepts:
    // a waiter learns of that too.
    struct UndecidedStart {
        DcmBaseSCP& scp;
        ~UndecidedStart() { scp.DecideStart(stdext::makeCondition("The server ended before it accepted connections")); }
    } undecidedStart{*this};
    OFCondition serverCondition = Initialize();

    if (!dcmDataDict.isDictionaryLoaded()) {
        Log(LogWarning,
            fmt::format("No data dictionary loaded, check environment variable: {}", DCM_DICT_ENVIRONMENT_VARIABLE));
    }

    if (serverCondition.good()) serverCondition = OpenNetwork();
    // Equal ports would be one listener: TLS is left out without a word.
    if (serverCondition.good() && IsTLSEnabled() && GetTLSPort() != GetPort()) serverCondition = OpenTLSNetwork();
    DecideStart(serverCondition);
    if (serverCondition.good()) {
        // An exception from the derived server ends the loop like a failure:
        // the clean-up below must still run, or association threads would
        // outlive the server and Stop would wait in vain.
        try {
            AcceptLoop();
        } catch (const std::exception& e) {
            Log(LogError, "Exception in DcmBaseSCP::Run");
            serverCondition = stdext::makeCondition(e.what());
        } catch (...) {
            Log(LogError, "Exception in DcmBaseSCP::Run");
            serverCondition = stdext::makeCondition("unknown exception");
        }
    }
    if (serverCondition.bad()) {
        Log(LogError, fmt::format("An error occurred; shutdown server ({})", serverCondition.text()));
    }

    // No association thread may outlive the server: each one sees the
    // shutdown within its wait slice and aborts its association; what its
    // peer still holds up after the grace time is cut.
    shutdown_.set();
    associations_.stopAll(stopGrace);

    serverCondition = Cleanup();
    DropNetwork(serverCondition);

    Log(LogDebug, "Server stopped");
    stopped_.set();
    return serverCondition.good();
}

OFCondition DcmBaseSCP::WaitUntilAccepting() {
    startDecided_.wait(platform::Infinite);
    return startCondition_;
}

void DcmBaseSCP::DecideStart(const OFCondition& condition) {
    if (startDecided_.isSet()) return;
    startCondition_ = condition;
    startDecided_.set();
}

bool DcmBaseSCP::Stop(std::uint32_t timeoutMs) {
    shutdown_.set();
    const auto graceMs = static_cast<std::uint32_t>(stopGrace.count());
    if (timeoutMs <= graceMs) return stopped_.wait(timeoutMs);
    if (stopped_.wait(graceMs)) return true;
    // Run cuts its association threads' connections itself; this reaches the
    // association that single-threaded mode serves on Run's own thread.
    associations_.cutAll();
    return stopped_.wait(timeoutMs == platform::Infinite ? platform::Infinite : timeoutMs - graceMs);
}

OFCondition DcmBaseSCP::OpenNetwork() {
    const int port = GetPort();
    if (IsInsecureNetworkEnabled() && port != 0) {
        OFCondition cond = InitializeNetwork(port, network_);
        if (cond.good()) cond = PrepareForHandoff(network_, plainHandoff_);
        if (cond.bad()) {
            Log(LogError, fmt::format("Cannot initialize default network ({})", cond.text()));
            return cond;
        }
    }
    return EC_Normal;
}

OFCondition DcmBaseSCP::InitializeNetwork(int port, T_ASC_Network*& network) {
    // DCMTK would silently cut a larger number to 16 bits and listen on
    // another port than the one configured.
    if (port <= 0 || port > 65535) return stdext::makeCondition("Invalid port " + std::to_string(port));
    if (!bindAddress_.empty()) return OpenBoundNetwork(port, network);
    const OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, port, GetNetworkTimeout(), &network);
    // DCMTK's text does not say which port it tried.
    if (cond.bad()) return stdext::makeCondition(fmt::format("Cannot listen on port {} ({})", port, cond.text()));
    return cond;
}

OFCondition DcmBaseSCP::OpenTLSNetwork() {
    const auto tlsPort = static_cast<unsigned>(GetTLSPort());
    tlsLayer_ = std::make_unique<DcmTLSTransportLayer>(NET_ACCEPTOR, GetRandomSeedFile(), OFTrue);
    if (!*tlsLayer_) {
        Log(LogError, "TLS: Unable to create TLS transport layer");
        tlsLayer_.reset();
        return EC_MemoryExhausted;
    }
    if (!ConfigureTLSLayer(*tlsLayer_)) {
        tlsLayer_.reset();
        Log(LogDebug,
            fmt::format("TLS: Secure transport layer not initialized (requests to port {} will fail)", tlsPort));
        return EC_Normal;
    }

    OFCondition cond = InitializeNetwork(GetTLSPort(), tlsNetwork_);
    if (cond.bad()) {
        Log(LogError, fmt::format("TLS: Cannot initialize TLS network ({})", cond.text()));
        return cond;
    }
    tlsHandoff_ = std::make_unique<DcmHandoffTransportLayer>(*tlsLayer_);
    cond = PrepareForHandoff(tlsNetwork_, *tlsHandoff_);
    if (cond.bad()) {
        Log(LogError, fmt::format("TLS: Failed to set secure transport layer ({})", cond.text()));
        ASC_dropNetwork(&tlsNetwork_);
        tlsNetwork_ = nullptr;
        return cond;
    }
    Log(LogDebug, "TLS: Secure transport layer initialized");
    return EC_Normal;
}

bool DcmBaseSCP::ConfigureTLSLayer(DcmTLSTransportLayer& layer) {
    bool trustedFileLoaded = false;
    if (const std::list<std::string>* files = GetTrustedCertificateFiles()) {
        for (const std::string& file : *files) {
            if (layer.addTrustedCertificateFile(file.c_str(), DCF_Filetype_PEM).bad()) {
                Log(LogWarning, fmt::format("TLS: Unable to load trusted certificate file '{}', ignoring", file));
            } else {
                Log(LogTrace, fmt::format("TLS: Trusted certificate file '{}' loaded", file));
                trustedFileLoaded = true;
            }
        }
    }
    bool trustedDirectoryLoaded = false;
    if (const char* directory = GetTrustedCertificateDirectory()) {
        if (layer.addTrustedCertificateDir(directory, DCF_Filetype_PEM).bad()) {
            Log(LogWarning,
                fmt::format("TLS: Unable to load trusted certificates from directory '{}', ignoring", directory));
        } else {
            Log(LogTrace, fmt::format("TLS: Trusted certificates loaded from directory '{}'", directory));
            trustedDirectoryLoaded = true;
        }
    }
    const char* certificateFile = GetCertificateFile();
    if (!trustedDirectoryLoaded && !trustedFileLoaded) {
        Log(LogTrace, "TLS: No trusted certificate file(s) installed yet, add own certificate");
        if (certificateFile != nullptr && layer.addTrustedCertificateFile(certificateFile, DCF_Filetype_PEM).good()) {
            Log(LogTrace, fmt::format("TLS: Own certificate file '{}' added to trusted certificates", certificateFile));
        } else {
            Log(LogWarning, "TLS: Unable to load own certificate file, ignoring");
        }
    }
    if (const char* dhFile = GetDHParameterFile()) {
        if (layer.setTempDHParameters(dhFile)) {
            Log(LogTrace, fmt::format("TLS: Temporary DH parameter file '{}' loaded", dhFile));
        } else {
            Log(LogWarning, fmt::format("TLS: Unable to load temporary DH parameter file '{}', ignoring", dhFile));
        }
    }
    // Always a password, empty when none is set: without one OpenSSL would
    // ask for it on the console and wait, which an unattended server must
    // never do.
    const char* password = GetPrivateKeyPassword();
    layer.setPrivateKeyPasswd(password != nullptr ? password : "");

    const char* keyFile = GetPrivateKeyFile();
    if (keyFile != nullptr) {
        if (layer.setPrivateKeyFile(keyFile, DCF_Filetype_PEM).bad()) {
            Log(LogWarning, fmt::format("TLS: Unable to load private TLS key from '{}'", keyFile));
            return false;
        }
        Log(LogTrace, fmt::format("TLS: Private TLS key loaded from '{}'", keyFile));
    }
    if (certificateFile != nullptr) {
        if (layer.setCertificateFile(certificateFile, DCF_Filetype_PEM).bad()) {
            Log(LogWarning, fmt::format("TLS: Unable to load certificate from '{}'", certificateFile));
            return false;
        }
        Log(LogTrace, fmt::format("TLS: Certificate loaded from '{}'", certificateFile));
    }
    if (!layer.checkPrivateKeyMatchesCertificate()) {
        Log(LogError, fmt::format("TLS: Private key '{}' and certificate '{}' do not match",
                                  keyFile != nullptr ? keyFile : "{unknown}",
                                  certificateFile != nullptr ? certificateFile : "{unknown}"));
        return false;
    }

    // DCMTK's BCP 195 profile chooses the suites; a derived server may add
    // strong ones.
    if (layer.setTLSProfile(TSP_Profile_BCP195).bad()) {
        Log(LogWarning, "TLS: Unable to add selected cipher");
        return false;
    }
    const std::vector<std::string> suites = GetCipherSuites();
    bool lastAdded = true;
    for (const std::string& suite : suites) {
        lastAdded = !isWeakCipherSuite(suite) && layer.addCipherSuite(suite.c_str()).good();
        if (lastAdded) {
            Log(LogTrace, fmt::format("TLS: Selected cipher suites '{}'", suite));
        } else {
            Log(LogWarning, "TLS: Unable to add selected cipher");
        }
    }
    if (!lastAdded || layer.activateCipherSuites().bad() || !withoutWeakSuites(layer)) {
        if (lastAdded) Log(LogWarning, "TLS: Unable to add selected cipher");
        return false;
    }

    const int verification = GetCertificateVerification();
    layer.setCertificateVerification(verification == 0   ? DCV_requireCertificate
                                     : verification == 1 ? DCV_checkCertificate
                                                         : DCV_ignoreCertificate);
    return true;
}

OFCondition DcmBaseSCP::OpenBoundNetwork(int port, T_ASC_Network*& network) {
    // DCMTK 3.6.7 listens on every interface only. Its network is made without
    // a port of its own, and its listener is replaced by one on the chosen
    // address; the accept loop accepts there, and DCMTK closes it when the
    // network is dropped.
    // The listener opens only after DCMTK's network stands: a peer that sees
    // it listening may start its own DCMTK network at once, and DCMTK's network
    // set-up is not safe on two threads at the same time.
    OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, 0, GetNetworkTimeout(), &network);
    if (cond.bad()) return cond;
    std::string error;
    const int listener = listenOn(bindAddress_, port, error);
    if (listener < 0) {
        ASC_dropNetwork(&network);
        network = nullptr;
        return stdext::makeCondition(fmt::format("Cannot listen on {}:{} ({})", bindAddress_, port, error));
    }
    PRIVATE_NETWORKKEY* key = networkKey(network);
    platform::socketClose(key->networkSpecific.TCP.listenSocket);
    key->networkSpecific.TCP.listenSocket = listener;
    return EC_Normal;
}

OFCondition DcmBaseSCP::PrepareForHandoff(T_ASC_Network* network, DcmHandoffTransportLayer& layer) {
    // The accept loop polls before it accepts, but a peer may give up in
    // between: the accept then fails at once instead of waiting for the next.
    const int listener = networkKey(network)->networkSpecific.TCP.listenSocket;
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
        return stdext::makeCondition("Cannot prepare the listener: " + platform::errorText(errnoError()));
    }
    return ASC_setTransportLayer(network, &layer, 0);
}

void DcmBaseSCP::DropNetwork(OFCondition& serverCondition) {
    if (network_ != nullptr) {
        serverCondition = ASC_dropNetwork(&network_);
        if (serverCondition.bad())
            Log(LogError, fmt::format("Cannot drop default network ({})", serverCondition.text()));
        network_ = nullptr;
    }
    if (tlsNetwork_ != nullptr) {
        serverCondition = ASC_dropNetwork(&tlsNetwork_);
        if (serverCondition.bad()) Log(LogError, fmt::format("Cannot drop TLS network ({})", serverCondition.text()));
        tlsNetwork_ = nullptr;
    }
}

void DcmBaseSCP::WriteRandomSeed() {
    const char* file = GetRandomSeedOutputFile();
    if (!tlsLayer_ || file == nullptr) return;
    // Written on every pass, so that a crash loses little; a failure is said
    // once, not every second.
    if (!tlsLayer_->canWriteRandomSeed()) {
        if (!randomSeedWarned_) Log(LogWarning, "Cannot write random seed, ignoring");
        randomSeedWarned_ = true;
    } else if (!tlsLayer_->writeRandomSeed(file)) {
        if (!randomSeedWarned_) Log(LogWarning, fmt::format("Cannot write random seed file '{}', ignoring", file));
        randomSeedWarned_ = true;
    }
}

void DcmBaseSCP::AcceptLoop() {
    for (;;) {
        if (shutdown_.isSet()) {
            Log(LogDebug, "Received shutdown signal (stop server)");
            return;
        }
        associations_.removeFinished();
        associations_.cutDue(DcmAssociationThreadList::Clock::now());
        WriteRandomSeed();
        if (!HasRoomForConnection()) {
            // Connections wait in the listen queue until a thread has ended.
            shutdown_.wait(fullPollMs);
            continue;
        }
        bool secure = false;
        if (T_ASC_Network* network = WaitForConnection(secure)) AcceptConnection(network, secure);
    }
}

T_ASC_Network* DcmBaseSCP::WaitForConnection(bool& secure) {
    T_ASC_Network* networks[2] = {};
    pollfd listeners[2] = {};
    nfds_t count = 0;
    // The plain network first: it is looked at first when both have one.
    for (T_ASC_Network* network : {network_, tlsNetwork_}) {
        if (network == nullptr) continue;
        networks[count] = network;
        listeners[count] = {networkKey(network)->networkSpecific.TCP.listenSocket, POLLIN, 0};
        ++count;
    }
    if (count == 0) {
        // Nothing to listen on: wait for the stop instead of spinning.
        shutdown_.wait(acceptSliceSeconds * 1000);
        return nullptr;
    }
    if (::poll(listeners, count, acceptSliceSeconds * 1000) <= 0) return nullptr;
    for (nfds_t i = 0; i < count; ++i) {
        if (listeners[i].revents != 0) {
            secure = networks[i] == tlsNetwork_;
            return networks[i];
        }
    }
    return nullptr;
}

void DcmBaseSCP::AcceptConnection(T_ASC_Network* network, bool secure) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int socket = ::accept4(networkKey(network)->networkSpecific.TCP.listenSocket,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (socket < 0) {
        const int error = errno;
        // The peer gave up before it was taken: nothing to do.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) return;
        // Out of descriptors or memory: the connection stays queued; wait a
        // slice rather than try again at once.
        Log(LogError,
            fmt::format("Cannot accept connection ({})", platform::errorText({platform::ErrorDomain::Posix, error})));
        shutdown_.wait(acceptSliceSeconds * 1000);
        return;
    }

    const int assocId = ++associationCounter_;
    Log(LogDebug, secure ? "Association received (secure)" : "Association received (insecure)");
    std::string peerAddress;
    if (!platform::addressToText(peer, peerAddress)) peerAddress = "unknown address";
    if (!associations_.add(assocId, socket)) {
        LogAssociation(
            LogError, assocId,
            fmt::format("Cannot accept connection from {} ({})", peerAddress, platform::errorText(errnoError())));
        platform::socketClose(socket);
        return;
    }
    if (!IsMultiThreaded()) {
        ReceiveAssociation(assocId, network, secure, socket, peerAddress);
        return;
    }

    auto thread = std::make_unique<platform::Thread>();
    const bool started = thread->start("assoc-" + std::to_string(assocId), [=, this] {
        ReceiveAssociation(assocId, network, secure, socket, peerAddress);
    });
    if (!started) {
        const platform::LastError error = platform::getLastError();
        // Nothing has been read yet: the peer sees its connection closed.
        LogAssociation(LogError, assocId,
                       fmt::format("Cannot create association thread for '{}' (error: {} - {})", peerAddress,
                                   error.code, platform::errorText(error)));
        associations_.release(assocId);
        platform::socketClose(socket);
        return;
    }
    associations_.attach(assocId, std::move(thread));
}

bool DcmBaseSCP::HasRoomForConnection() const {
    if (!IsMultiThreaded()) return true;
    const auto maximum = static_cast<std::size_t>(std::clamp(GetMaxAssociations(), 1, maxThreadedAssociations));
    return associations_.size() < 2 * maximum;
}

void DcmBaseSCP::ReceiveAssociation(int assocId, T_ASC_Network* network, bool secure, int socket,
                                    const std::string& peerAddress) {
    T_ASC_Association* assoc = nullptr;
    {
        // Whatever happens below, the association ends here and its
        // connection with it.
        AssociationGuard guard(assoc);
        ReleaseGuard release(associations_, assocId);
        try {
            bool socketTaken = false;
            const OFCondition cond =
                receiveAssociationOnSocket(network, socket, GetMaxPDU(), secure, &assoc, socketTaken);
            if (!socketTaken) platform::socketClose(socket);
            if (cond.bad()) {
                LogAssociation(LogError, assocId,
                               fmt::format("Receiving association request failed ({})", cond.text()));
                return;
            }
            if (closedBeforeRequest(assoc)) {
                // Load balancers and monitors check the port this way.
                LogAssociation(LogInfo, assocId,
                               fmt::format("Connection from {} closed without association request", peerAddress));
                return;
            }
            CheckAndServe(assocId, assoc);
        } catch (const std::exception& e) {
            LogAssociation(LogError, assocId, "Exception in DcmBaseSCP::ReceiveAssociation");
            LogAssociation(LogError, assocId, e.what());
            if (assoc != nullptr) AbortAssociation(assocId, assoc);
        } catch (...) {
            LogAssociation(LogError, assocId, "Exception in DcmBaseSCP::ReceiveAssociation");
            if (assoc != nullptr) AbortAssociation(assocId, assoc);
        }
    }
}

void DcmBaseSCP::CheckAndServe(int assocId, T_ASC_Association*& assoc) {
    ReportAssociationRQ(assocId, assoc->params);
    if (const char* respondingTitle = GetRespondingAETitle(assocId, assoc)) {
        ASC_setAPTitles(assoc->params, nullptr, nullptr, respondingTitle);
    }

    LogAssociation(LogTrace, assocId, "Verify association request");
    const auto reject = [&](const char* errorLine, RejectReason reason) {
        LogAssociation(LogError, assocId, errorLine);
        RejectAssociation(assocId, &assoc, reason);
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

    // Only admitted associations count: connections still sending their
    // request and threads that have ended take no place.
    DcmAssociationThreadList::Admission admission{DcmAssociationThreadList::Admission::Verdict::Admitted, 0, 0};
    const bool limited = IsMultiThreaded();
    if (limited) {
        admission =
            associations_.admit(assocId, dul.callingAPTitle, GetMaxAssociations(), GetMaxAssociationsPerEntity());
    }
    using Verdict = DcmAssociationThreadList::Admission::Verdict;
    LogAssociation(LogTrace, assocId, "(3) Verify maximum association allowed (only in multi threaded mode)");
    if (limited) {
        LogAssociation(LogTrace, assocId,
                       fmt::format("Open associations: {} (max associations allowed: {})",
                                   static_cast<int>(admission.open), GetMaxAssociations()));
        if (admission.verdict == Verdict::TooManyAssociations) {
            return reject("Reject association (maximum associations reached)", RejectReason::TooManyAssociations);
        }
    }

    LogAssociation(LogTrace, assocId,
                   "(4) Verify maximum association allowed per entity (only in multi threaded mode)");
    if (limited) {
        LogAssociation(LogTrace, assocId,
                       fmt::format("Open associations for AE '{}': {} (max associations allowed: {})",
                                   static_cast<const char*>(dul.callingAPTitle),
                                   static_cast<int>(admission.openForTitle), GetMaxAssociationsPerEntity()));
        if (admission.verdict == Verdict::TooManyForTitle) {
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
    const OFCondition cond = NegotiateAssociation(assocId, assoc);
    if (cond.bad()) {
        LogAssociation(LogError, assocId, fmt::format("Negotiation failed ({})", cond.text()));
        return;
    }
    if (ASC_countAcceptedPresentationContexts(assoc->params) == 0) {
        return reject("Reject association (no accepted presentation context)", RejectReason::NoPresentationContext);
    }

    if (IsMultiThreaded()) {
        LogAssociation(LogTrace, assocId,
                       fmt::format("Association thread <{}> spawned for '{}'", assocId,
                                   static_cast<const char*>(dul.callingAPTitle)));
    }
    if (ASC_acknowledgeAssociation(assoc).bad()) return;
    ProcessAssociation(assocId, std::exchange(assoc, nullptr));
}

void DcmBaseSCP::RejectAssociation(int assocId, T_ASC_Association** assoc, RejectReason reason) {
    const T_ASC_RejectParameters rejection = rejectParametersFor(reason);
    OFCondition cond = ASC_rejectAssociation(*assoc, &rejection);
    if (cond.bad()) {
        LogAssociation(LogError, assocId, fmt::format("Reject failed ({})", cond.text()));
    } else {
        ReportAssociationRJ(assocId, (*assoc)->params);
    }
    cond = ASC_dropAssociation(*assoc);
    if (cond.bad()) LogAssociation(LogError, assocId, cond.text());
    cond = ASC_destroyAssociation(assoc);
    if (cond.bad()) LogAssociation(LogError, assocId, cond.text());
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
        LogAssociation(LogError, assocId, "Exception in DcmBaseSCP::ProcessAssociation");
        LogAssociation(LogError, assocId, e.what());
    } catch (...) {
        failedWithException = true;
        LogAssociation(LogError, assocId, "Exception in DcmBaseSCP::ProcessAssociation");
    }

    if (failedWithException) {
        AbortAssociation(assocId, assoc);
    } else if (result == DUL_PEERREQUESTEDRELEASE) {
        LogAssociation(LogInfo, assocId, "Peer requested release (releasing association)");
        ASC_acknowledgeRelease(assoc);
    } else if (result == DUL_PEERABORTEDASSOCIATION) {
        LogAssociation(LogWarning, assocId, "Peer aborted association");
    } else if (IsShutdownRequested()) {
        LogAssociation(LogInfo, assocId, "Server is stopping (aborting association)");
        AbortAssociation(assocId, assoc);
    } else {
        LogAssociation(LogError, assocId, "DIMSE Failure. Aborting association.");
        AbortAssociation(assocId, assoc);
    }
    dropAndDestroy(assoc);
}

void DcmBaseSCP::AbortAssociation(int assocId, T_ASC_Association* assoc) {
    // DCMTK waits for the peer to close after its A-ABORT, for the network
    // time-out per PDU the peer sends meanwhile: a peer that ignores the
    // abort would hold this thread without end.
    associations_.cutAfter(assocId, abortGrace);
    ASC_abortAssociation(assoc);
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
