#pragma once

#include "dicom/IDicomProviderFactory.h"
#include "dicom/IMppsChangeObserver.h"
#include "dicom/wlProviderDicomFind.h"
#include "dicom/wlProviderDicomMPPS.h"
#include "dicom/wlProviderDicomMPPSRetrieve.h"

#include "dcmtools/network/DcmBaseSCP.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The server's DICOM service class provider on the association server base.
//
// What it adds to the base:
// - the listener and association parameters from the DICOM section of the
//   configuration (Initialize);
// - the AE title policy: the calling AE title must be a configured entity's,
//   the called AE title must be the own one (both exact, case-sensitive);
// - the accepted presentation contexts: Verification, Modality Worklist FIND,
//   MPPS and MPPS Retrieve, each with Explicit VR in the host's byte order,
//   the other Explicit VR, then Implicit VR Little Endian;
// - the DIMSE command loop of an association (HandleAssociation), which
//   hands C-ECHO (EchoService), Modality Worklist C-FIND
//   (WorklistFindService), MPPS N-CREATE and N-SET (MppsService) and N-GET
//   (MppsRetrieveService) to their services, made for the association with
//   its calling entity (DicomAssociation), ignores a late C-CANCEL and
//   refuses every other command by ending the association;
// - the MPPS change observers;
// - the bridge from the base's log calls and reports to the program log, each
//   line of an association prefixed "SCP-<id>: ", the others "SCP: ".
//
// Threads. One object per process, owned by the DICOM server module, which
// adds the observers before the server thread starts and runs Run on that
// thread. HandleAssociation and the logging operations run on several
// association threads at once; they only read members that Initialize wrote
// before the network opened.
class wlDicomScp : public DcmBaseSCP {
public:
    // The base's defaults, no observers, blocking DIMSE, DIMSE time-out 0;
    // providers from the given factory (not owned, outlives the SCP), or,
    // without one, none (a test that makes its providers itself).
    wlDicomScp();
    explicit wlDicomScp(IDicomProviderFactory& providers);
    // Deletes the observers in the order they were added.
    ~wlDicomScp() override;

    // Appends an observer and takes ownership. Only before the server thread
    // starts.
    void AddObserver(std::unique_ptr<IMppsChangeObserver> observer);

    // Calls every observer in the order added, on the calling (association)
    // thread, with the stored instance's UID and whether it was created.
    void NotifyObservers(const std::string& sopInstanceUid, bool created);

    // Reads the DICOM settings of Config::Settings::instance() and hands them
    // to the base: own AE title and port (plain network only, no TLS), the
    // ACSE time-out as network time-out, maximum PDU, the association limits,
    // implementation class UID required, multi-threaded; sets DCMTK's
    // reverse-lookup switch and the DIMSE time-out (non-blocking DIMSE).
    // Neither time-out may wait without end: 0, or a value that does not fit
    // an int, gives the default (30 s) with a warning. Fails ("The DICOM
    // port {} is not between 1 and 65535", "The own AE title '{}' holds a
    // control character or a backslash", "The own AE title '{}' is blank",
    // "The own AE title '{}' is not 1 to 16 characters long", "The AE title
    // '{}' of the DICOM entity '{}' holds a control character or a
    // backslash") when the port is outside 1-65535, the own AE title holds a
    // character no AE title may hold (Config::isAETitleText; shown with its
    // control characters and backslashes escaped), is blanks only, or the
    // base refuses it (empty or longer than 16 characters), or when an
    // entity's AE title holds such a character (title and name shown
    // escaped).
    OFCondition Initialize() override;
    OFCondition Cleanup() override;

    // Accepted exactly when a configured entity has this AE title.
    bool CheckCallingAETitle(const char* callingAETitle) override;
    // Accepted exactly when it is the own AE title.
    bool CheckCalledAETitle(const char* calledAETitle) override;
    // Always true.
    bool IsServiceAvailable(T_ASC_Parameters* params) override;
    // Always null: DCMTK's responding AE title stays.
    const char* GetRespondingAETitle(int assocId, T_ASC_Association* assoc) override;
    // Accepts each proposed context of the four SOP classes with the first
    // transfer syntax of the preference list that the requester proposed for
    // it; refuses every other context.
    OFCondition NegotiateAssociation(int assocId, T_ASC_Association* assoc) override;
    // The command loop; returns the condition that ended it.
    OFCondition HandleAssociation(int assocId, T_ASC_Association* assoc) override;

    // Write the text (at most 40000 characters, as it is: it is no format) to
    // the program log: trace and debug as debug, info, warning, error and
    // fatal as error; any other level writes nothing.
    void Log(int level, const std::string& text) override;
    void LogAssociation(int level, int assocId, const std::string& text) override;

    // The association's peer and AE titles at info level, the parameter dumps
    // at debug level; a warning when params is null.
    void ReportAssociationRQ(int assocId, T_ASC_Parameters* params) override;
    void ReportAssociationAC(int assocId, T_ASC_Parameters* params) override;
    void ReportAssociationRJ(int assocId, T_ASC_Parameters* params) override;

    // The longest text a log call writes; a longer one is cut there.
    static constexpr std::size_t maxLogTextLength = 40000;
    // The DIMSE time-out (seconds) taken for a setting that is not usable.
    static constexpr int defaultDimseTimeout = 30;

protected:
    // A new provider for one C-FIND request of the association, with its own
    // data source, from the factory handed in; null when none can be made
    // (before the database is ready, or without a data source: the request is
    // then not answered and the association aborted). Runs on the association
    // thread; tests override it.
    virtual std::unique_ptr<wlProviderDicomFind> CreateFindProvider(int assocId);
    // The same for the MPPS N-CREATE and N-SET requests of an association:
    // made at the first one, it serves them all, one after the other, and is
    // deleted when the association ends; null likewise (the request is then
    // not answered and the association aborted).
    virtual std::unique_ptr<wlProviderDicomMPPS> CreateMppsProvider(int assocId);
    // The same for one MPPS N-GET request; null likewise.
    virtual std::unique_ptr<wlProviderDicomMPPSRetrieve> CreateMppsRetrieveProvider(int assocId);

private:
    // seconds as a time-out in DCMTK's terms, or defaultSeconds with a
    // warning naming the setting when it is 0 or does not fit an int.
    int UsableTimeout(const char* name, std::uint32_t seconds, int defaultSeconds);
    // Waits for the next command: in short slices while the peer is silent
    // (there is no time limit, but a stopping server is noticed), then reads
    // it with the network time-out between its fragments.
    OFCondition ReceiveCommand(T_ASC_Association* assoc, T_ASC_PresentationContextID& presId, T_DIMSE_Message& message);
    // The services of one association's command loop.
    struct Services;
    // Hands the command to its service; ignores a late C-CANCEL, refuses
    // every other command (an error line, and a failure that aborts the
    // association).
    OFCondition DispatchCommand(Services& services, T_DIMSE_Message& message, T_ASC_PresentationContextID presId);

    IDicomProviderFactory* providers_ = nullptr;  // not owned; null: no providers
    std::vector<std::unique_ptr<IMppsChangeObserver>> observers_;
    // Handed to the services for the C-FIND loop and the reception of
    // N-service data sets, never used by the wait for the next command.
    // Non-blocking with a positive time-out once Initialize has run.
    T_DIMSE_BlockingMode dimseBlockingMode_ = DIMSE_BLOCKING;
    int dimseTimeout_ = 0;  // seconds
};
