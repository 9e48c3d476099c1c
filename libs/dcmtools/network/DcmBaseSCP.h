#pragma once

#include "dcmtools/network/DcmAssociationThreadList.h"
#include "dcmtools/network/DcmSocketHandoff.h"
#include "platform/Event.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class DcmTLSTransportLayer;

// An abstract DICOM association server on DCMTK's association layer.
//
// Run opens the listening network and runs the accept loop on the calling
// thread. The loop only accepts connections: each one gets a thread of its
// own (multi-threaded mode) on which its association request is received,
// checked (ReceiveAssociation: application context, implementation class
// UID, the association limits, the upper-layer parameters, both AE titles,
// the service), negotiated by the derived server and then served; a silent
// or slow peer holds up no other connection. In single-threaded mode all of
// this runs on the accept thread. A request that fails a check gets an
// A-ASSOCIATE-RJ whose result, source and reason depend on the check; a
// connection that closes before sending a request is one info line.
//
// Every wait is bounded. Requests, commands and data are awaited for the
// network time-out (never 0: see SetAssociationParameters) and DCMTK's socket
// time-outs. A stopping server aborts its associations; connections whose
// peers do not close within a grace time (2 s) are cut, so Stop returns within
// a few seconds whatever the peers do. An abort whose peer neither closes nor
// falls silent is cut after the same grace time.
//
// TLS. A server that enables TLS on a port of its own also listens there with
// DCMTK's TLS transport layer (PEM key and certificates, DCMTK's BCP 195
// profile); the plain network serves beside it. The TLS parameters have
// defaults and getters but no setters: a derived server overrides the
// getters. A TLS set-up that cannot load its key or certificate is abandoned
// and the plain network serves alone.
//
// What is particular to a service comes from the derived class: start-up and
// clean-up, the AE title policy, the presentation-context negotiation, the
// DIMSE work on an accepted association, logging and reports. Parameters come
// through setters (normally called by the derived Initialize) and are read
// only through the virtual getters, so a derived class may override any of
// them. The server never reads a configuration of its own.
//
// Threads and lifetime. One thread calls Run; any other thread may call Stop.
// Connections run on association threads, which call every operation of the
// derived class but Initialize and Cleanup, several at once: those must be
// safe to run concurrently. HandleAssociation should return soon after
// IsShutdownRequested() becomes true (waiting for the peer in short slices);
// what still runs after the grace time has its connection cut, and Run waits
// for every association thread before it returns. An exception on an
// association thread ends that association only. Destroy the server only
// after Run has returned.
//
// Logging. The base hands complete lines through Log (server-wide) and
// LogAssociation (one association) at the levels of DCMTK's logger. It
// composes them with fmt, peer texts (AE titles, addresses) always as
// arguments; the text it hands on is no format and is written as it is.
class DcmBaseSCP {
public:
    // The log levels of the logging operations (DCMTK's logger's numbers).
    enum LogLevel : int {
        LogTrace = 0,
        LogDebug = 10000,
        LogInfo = 20000,
        LogWarning = 30000,
        LogError = 40000,
        LogFatal = 50000,
    };

    // Why a request is rejected; RejectAssociation turns it into the
    // A-ASSOCIATE-RJ's result, source and reason (PS3.8 9.3.4):
    //   TooManyAssociations     rejected-transient, provider (presentation), local-limit-exceeded
    //   ThreadNotStarted        rejected-permanent, provider (presentation), temporary-congestion
    //   ApplicationContext      rejected-transient, service user, application-context-name-not-supported
    //   CallingAETitle          rejected-permanent, service user, calling-AE-title-not-recognized
    //   CalledAETitle           rejected-permanent, service user, called-AE-title-not-recognized
    //   any other               rejected-permanent, service user, no-reason-given
    enum class RejectReason {
        TooManyAssociations = 0,
        ThreadNotStarted = 1,
        ApplicationContext = 2,
        CallingAETitle = 3,
        CalledAETitle = 4,
        ServiceNotAvailable = 5,
        ImplementationClassUID = 6,
        NoPresentationContext = 7,
        ProtocolViolation = 8,
    };

    static constexpr int maxAETitleLength = 16;
    static constexpr int defaultNetworkTimeout = 30;   // seconds; taken for one that is not positive
    static constexpr int minPDU = ASC_MINIMUMPDUSIZE;  // 4096
    static constexpr int maxPDU = ASC_MAXIMUMPDUSIZE;  // 131072
    static constexpr int maxThreadedAssociations = 100;
    static constexpr int defaultMaxAssociations = 20;  // taken for an out-of-range maximum
    // The standard DICOM application context (PS3.7 A.2.1).
    static constexpr const char* dicomApplicationContext = "1.2.840.10008.3.1.1.1";

    // Defaults: AE title "DCMBASESCP", plain network on port 104, TLS off on
    // port 2762, network time-out 30 s, maximum PDU 16384, implementation
    // class UID required, multi-threaded, 10 associations and 10 per calling
    // AE title. Sets TCP_NODELAY=1 in the environment unless it is set:
    // Debian's DCMTK leaves Nagle's algorithm on without it, which delays
    // every DIMSE round trip.
    DcmBaseSCP();
    virtual ~DcmBaseSCP();
    DcmBaseSCP(const DcmBaseSCP&) = delete;
    DcmBaseSCP& operator=(const DcmBaseSCP&) = delete;

    // Sets the own AE title (1 to 16 characters), the plain network's switch
    // and port and the TLS network's switch and port. A null, empty or too
    // long title keeps the previous one with a warning; a TLS port equal to
    // the enabled plain port keeps the previous TLS port with a warning.
    // Returns true when the AE title was taken. Call before Run (normally from
    // Initialize).
    bool SetNetworkParameters(const char* aeTitle, bool insecureEnabled, int port, bool tlsEnabled, int tlsPort);

    // Sets the local address the plain network listens on: a numeric IPv4 or
    // IPv6 address, or empty (the default) for every interface. Tests bind
    // 127.0.0.1. Call before Run.
    void SetBindAddress(const std::string& address) { bindAddress_ = address; }
    const std::string& GetBindAddress() const { return bindAddress_; }

    // Sets the network time-out (seconds; one that is not positive gives 30,
    // for no wait may be without end), the maximum PDU (4096 to 131072,
    // else the previous value stays), whether requests must carry an
    // implementation class UID, multi-threaded mode, the maximum of
    // simultaneous associations (1 to 100 in multi-threaded mode, else 20)
    // and the maximum per calling AE title (1 to that maximum, else that
    // maximum). In single-threaded mode both maxima are 1 (0 and 1 are kept).
    // Every refused value is warned about. Call before Run.
    void SetAssociationParameters(int networkTimeout, int maxPDU, bool requireImplementationClassUID,
                                  bool multiThreaded, int maxAssociations, int maxAssociationsPerEntity);

    // The whole life of the server on the calling thread: Initialize, open the
    // network(s), accept until Stop is called (or a fatal failure), wait for
    // every association thread (open associations are aborted, connections
    // still open after the grace time cut), Cleanup, drop the networks. An
    // exception from the derived server on this thread stops the server the
    // same way, logged. Returns true when the last clean-up step succeeded. A
    // server object runs once: after a Stop, a later Run ends at once.
    bool Run();

    // Asks Run to end and waits up to timeoutMs (platform::Infinite: no
    // limit) for it. True when Run has ended (also when it had ended before);
    // false on time-out, in which case Run still ends on its own. A wait
    // longer than the grace time cuts the connections still open then (the
    // association served on the accept thread in single-threaded mode
    // included). Any thread.
    bool Stop(std::uint32_t timeoutMs);

    // Waits until Run accepts connections, or has ended before it could (an
    // Initialize that failed or threw, a network that could not be opened).
    // EC_Normal in the first case, else the condition that kept it from
    // accepting. Call while Run runs, or once it is about to run on another
    // thread; the first Run decides. Any thread.
    OFCondition WaitUntilAccepting();

    // True once Stop has been called. Association threads poll it. Any thread.
    bool IsShutdownRequested() const { return shutdown_.isSet(); }

    virtual const char* GetAETitle() const { return aeTitle_.c_str(); }
    virtual bool IsInsecureNetworkEnabled() const { return insecureNetworkEnabled_; }
    virtual int GetPort() const { return port_; }
    virtual bool IsTLSEnabled() const { return tlsEnabled_; }
    virtual int GetTLSPort() const { return tlsPort_; }
    virtual int GetNetworkTimeout() const { return networkTimeout_; }
    virtual int GetMaxPDU() const { return maxPDU_; }
    virtual bool IsImplementationClassUIDRequired() const { return implementationClassUIDRequired_; }
    virtual bool IsMultiThreaded() const { return multiThreaded_; }
    virtual int GetMaxAssociations() const { return maxAssociations_; }
    virtual int GetMaxAssociationsPerEntity() const { return maxAssociationsPerEntity_; }

    // The TLS parameters; a file or folder that is not set is null. Files are
    // read in PEM format.
    // The file that seeds the TLS random generator, and the one it is written
    // back to while the server runs.
    virtual const char* GetRandomSeedFile() const { return textOrNull(randomSeedFile_); }
    virtual const char* GetRandomSeedOutputFile() const { return textOrNull(randomSeedOutputFile_); }
    // Certificates of the peers (or their authorities) to trust. Without
    // either, the own certificate is trusted.
    virtual const char* GetTrustedCertificateDirectory() const { return textOrNull(trustedCertificateDirectory_); }
    virtual const std::list<std::string>* GetTrustedCertificateFiles() const { return &trustedCertificateFiles_; }
    virtual const char* GetDHParameterFile() const { return textOrNull(dhParameterFile_); }
    // The private key's password: empty (null) unless LoadPrivateKeyPassword
    // read it from a file that only root can read. Never logged.
    virtual const char* GetPrivateKeyPassword() const { return textOrNull(privateKeyPassword_); }
    virtual const char* GetPrivateKeyFile() const { return textOrNull(privateKeyFile_); }
    virtual const char* GetCertificateFile() const { return textOrNull(certificateFile_); }
    // Cipher suites (TLS names, e.g. "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")
    // offered beside those of DCMTK's BCP 195 profile; none by default. Weak
    // ones (3DES, DES, RC4, NULL, export, MD5, anonymous) are refused.
    virtual std::vector<std::string> GetCipherSuites() const { return cipherSuites_; }
    // 0: a peer certificate is required and verified (the default); 1: one is
    // verified when the peer presents it; anything else: none is checked.
    virtual int GetCertificateVerification() const { return certificateVerification_; }

protected:
    // Serves one accepted association until the peer releases or aborts it or
    // the server stops; returns the condition that ended it: a release request
    // (DUL_PEERREQUESTEDRELEASE) is acknowledged, an abort by the peer
    // (DUL_PEERABORTEDASSOCIATION) only logged, anything else ends in an
    // A-ABORT. Runs on the association's thread. An exception is caught by
    // the base, logged and the association aborted.
    virtual OFCondition HandleAssociation(int assocId, T_ASC_Association* assoc) = 0;
    // Accepts the presentation contexts the server supports in
    // assoc->params. Accept thread.
    virtual OFCondition NegotiateAssociation(int assocId, T_ASC_Association* assoc) = 0;
    // A responding AE title for the acknowledgement, or null to keep DCMTK's.
    virtual const char* GetRespondingAETitle(int assocId, T_ASC_Association* assoc) = 0;
    // First thing in Run; a failure stops the server before any network opens.
    virtual OFCondition Initialize() = 0;
    // Last thing in Run before the networks are dropped.
    virtual OFCondition Cleanup() = 0;
    // The AE title policy; false rejects the request.
    virtual bool CheckCallingAETitle(const char* callingAETitle) = 0;
    virtual bool CheckCalledAETitle(const char* calledAETitle) = 0;
    // Any further access control; false rejects the request.
    virtual bool IsServiceAvailable(T_ASC_Parameters* params) = 0;
    // Writes one line's complete text at a LogLevel; any thread.
    virtual void Log(int level, const std::string& text) = 0;
    virtual void LogAssociation(int level, int assocId, const std::string& text) = 0;
    // Reports of a received request, an acknowledged association and a sent
    // rejection, on the association's thread.
    virtual void ReportAssociationRQ(int assocId, T_ASC_Parameters* params) = 0;
    virtual void ReportAssociationAC(int assocId, T_ASC_Parameters* params) = 0;
    virtual void ReportAssociationRJ(int assocId, T_ASC_Parameters* params) = 0;

    // Waits until the peer of assoc has sent something (a command, a release
    // request, an abort, or the connection's end), in short slices and without
    // a time limit. False when the server is stopping first: the command loop
    // then returns and the association is aborted. Association threads.
    bool WaitForPeerData(T_ASC_Association* assoc) const;

    // Check (5): both AE titles at most 16 characters; false (with an error
    // line) otherwise.
    virtual bool CheckDULParameters(int assocId, const DUL_ASSOCIATESERVICEPARAMETERS& params);

    // Reads the private key's password from the first line of file, for a
    // derived server that uses an encrypted key. The file must belong to root
    // and be readable by nobody else (mode 0400 or 0600): a password that
    // other accounts can read is no secret. False, with a warning naming the
    // file (never its content), when it is not usable; the password is then
    // empty. Call before Run.
    bool LoadPrivateKeyPassword(const std::string& file);

    // Receives the request of the connection socket, accepted from network's
    // listener (secure: a TLS network), checks and negotiates it, and serves
    // the association, then ends the connection. The socket is the
    // function's. Association thread (the accept thread in single-threaded
    // mode).
    void ReceiveAssociation(int assocId, T_ASC_Network* network, bool secure, int socket,
                            const std::string& peerAddress);

    // Sends the A-ASSOCIATE-RJ for reason, reports it, then drops and
    // destroys the association (*assoc becomes null). Association thread.
    void RejectAssociation(int assocId, T_ASC_Association** assoc, RejectReason reason);

    // Reports the acknowledged association (ReportAssociationAC), runs
    // HandleAssociation and ends the association by its result (release
    // acknowledged, abort by the peer noted, otherwise A-ABORT), then drops
    // and destroys it. An exception from either is logged and ends the
    // association in an A-ABORT. The association's thread.
    void ProcessAssociation(int assocId, T_ASC_Association* assoc);

private:
    // The checks, the negotiation, the acknowledgement and the service of a
    // received request (ReceiveAssociation's part after the receipt).
    void CheckAndServe(int assocId, T_ASC_Association*& assoc);
    // Aborts the association (A-ABORT); its connection is cut if the peer
    // has not closed it within the abort grace time.
    void AbortAssociation(int assocId, T_ASC_Association* assoc);
    OFCondition OpenNetwork();
    // The TLS network: open, abandoned (EC_Normal, no network) or failed.
    OFCondition OpenTLSNetwork();
    // The TLS layer from the TLS parameters; false when TLS must be
    // abandoned (logged).
    bool ConfigureTLSLayer(DcmTLSTransportLayer& layer);
    // A network listening on port: on every interface, or on bindAddress_
    // only when it is set.
    OFCondition InitializeNetwork(int port, T_ASC_Network*& network);
    // Makes network's listener non-blocking and installs layer, so that the
    // accept loop accepts and association threads receive.
    static OFCondition PrepareForHandoff(T_ASC_Network* network, DcmHandoffTransportLayer& layer);
    OFCondition OpenBoundNetwork(int port, T_ASC_Network*& network);
    void DropNetwork(OFCondition& serverCondition);
    // Tells WaitUntilAccepting how the start ended, unless it knows already.
    void DecideStart(const OFCondition& condition);
    // Writes the TLS random seed back when a file is named for it.
    void WriteRandomSeed();
    static const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
    void AcceptLoop();
    // Waits up to the accept slice for a connection on a listening network;
    // the one that has one, or null.
    T_ASC_Network* WaitForConnection(bool& secure);
    // Accepts the waiting connection and starts its association (on a thread
    // of its own in multi-threaded mode).
    void AcceptConnection(T_ASC_Network* network, bool secure);
    // Whether another connection may be taken now: in multi-threaded mode as
    // many may be in the making as may be open at once.
    bool HasRoomForConnection() const;

    // Every connection from its acceptance to its end (also the one served
    // on the accept thread), with its thread in multi-threaded mode. Stop cuts
    // through it, so it lives as long as the server.
    DcmAssociationThreadList associations_;
    // The plain TCP transport of the plain network, behind the layer that
    // lets association threads take over accepted sockets.
    DcmTransportLayer plainTransport_;
    DcmHandoffTransportLayer plainHandoff_{plainTransport_};
    T_ASC_Network* network_ = nullptr;
    bool insecureNetworkEnabled_ = true;
    int port_ = 104;
    std::string bindAddress_;
    // The TLS network with its layer and, in front of it, the hand-over layer.
    T_ASC_Network* tlsNetwork_ = nullptr;
    std::unique_ptr<DcmTLSTransportLayer> tlsLayer_;
    std::unique_ptr<DcmHandoffTransportLayer> tlsHandoff_;
    bool tlsEnabled_ = false;
    int tlsPort_ = 2762;
    std::string privateKeyFile_;
    std::string certificateFile_;
    std::string privateKeyPassword_;
    std::string trustedCertificateDirectory_;
    std::list<std::string> trustedCertificateFiles_;
    std::vector<std::string> cipherSuites_;
    std::string randomSeedFile_;
    std::string randomSeedOutputFile_;
    int certificateVerification_ = 0;
    std::string dhParameterFile_;
    // The random seed warnings are written once, not on every pass.
    bool randomSeedWarned_ = false;
    std::string aeTitle_ = "DCMBASESCP";
    int networkTimeout_ = defaultNetworkTimeout;
    int maxPDU_ = ASC_DEFAULTMAXPDU;
    bool implementationClassUIDRequired_ = true;
    bool multiThreaded_ = true;
    int maxAssociations_ = 10;
    int maxAssociationsPerEntity_ = 10;
    // Requests received so far; the current value is the newest association's
    // id. Only the accept thread touches it.
    int associationCounter_ = 0;

    // Set by Stop, never reset: association threads and the accept loop poll it.
    platform::Event shutdown_{platform::Event::Reset::Manual};
    // Set when Run has finished; cleared when it starts.
    platform::Event stopped_{platform::Event::Reset::Manual};
    // Set once the first Run accepts connections or has ended without;
    // startCondition_, written by Run's thread before, then says which.
    platform::Event startDecided_{platform::Event::Reset::Manual};
    OFCondition startCondition_;
};
