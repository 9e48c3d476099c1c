#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A rejection as "result/source/reason", e.g. "2/3/0x0302" (PS3.8 9.3.4), to
// compare all three fields at once.
inline std::string describe(const T_ASC_RejectParameters& rejection) {
    char text[32];
    std::snprintf(text, sizeof text, "%d/%d/0x%04x", static_cast<int>(rejection.result),
                  static_cast<int>(rejection.source), static_cast<unsigned>(rejection.reason));
    return text;
}

// A small DICOM requester on DCMTK's association layer, for what the DCMTK
// tools cannot send: a chosen application context, no implementation class
// UID, several held associations, a command the server must refuse. One
// association per object; the test's thread only.
//
//   TestScu scu("REMOTEAE", "KRVN", port);
//   scu.propose(1, UID_VerificationSOPClass);
//   ASSERT_TRUE(scu.connect().good());
//   EXPECT_TRUE(scu.echo(1).good());
class TestScu {
public:
    // timeoutSeconds bounds the connection, the association negotiation and
    // every wait for a response.
    TestScu(const std::string& callingAETitle, const std::string& calledAETitle, int port, int timeoutSeconds = 10)
        : timeout_(timeoutSeconds) {
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, timeoutSeconds, &network_).bad() ||
            ASC_createAssociationParameters(&params_, ASC_DEFAULTMAXPDU).bad()) {
            throw std::runtime_error("cannot set up the DICOM requester");
        }
        const std::string peer = "127.0.0.1:" + std::to_string(port);
        ASC_setAPTitles(params_, callingAETitle.c_str(), calledAETitle.c_str(), nullptr);
        ASC_setPresentationAddresses(params_, "localhost", peer.c_str());
    }

    ~TestScu() {
        if (assoc_ != nullptr) {
            if (connected_) ASC_abortAssociation(assoc_);
            ASC_dropAssociation(assoc_);
            ASC_destroyAssociation(&assoc_);
        } else if (params_ != nullptr) {
            ASC_destroyAssociationParameters(&params_);
        }
        if (network_ != nullptr) ASC_dropNetwork(&network_);
    }

    TestScu(const TestScu&) = delete;
    TestScu& operator=(const TestScu&) = delete;

    // Proposes a presentation context (odd id) with the given transfer
    // syntaxes in order; Implicit VR Little Endian when none are given.
    void propose(T_ASC_PresentationContextID id, const char* abstractSyntax,
                 std::vector<const char*> transferSyntaxes = {UID_LittleEndianImplicitTransferSyntax}) {
        if (ASC_addPresentationContext(params_, id, abstractSyntax, transferSyntaxes.data(),
                                       static_cast<int>(transferSyntaxes.size()))
                .bad()) {
            throw std::runtime_error("cannot add a presentation context");
        }
    }

    // The request's parameters, to change before connect (application context
    // name, implementation class UID).
    T_ASC_Parameters* params() { return params_; }

    // Sends the A-ASSOCIATE-RQ and waits for the answer: good when accepted,
    // DUL_ASSOCIATIONREJECTED when rejected (see rejection()).
    OFCondition connect() {
        OFCondition cond = ASC_requestAssociation(network_, params_, &assoc_, nullptr, nullptr, DUL_NOBLOCK, timeout_);
        connected_ = cond.good();
        if (cond == DUL_ASSOCIATIONREJECTED) ASC_getRejectParameters(params_, &rejection_);
        return cond;
    }

    const T_ASC_RejectParameters& rejection() const { return rejection_; }

    // The transfer syntax the server accepted for a context; empty when it
    // refused the context.
    std::string acceptedTransferSyntax(T_ASC_PresentationContextID id) const {
        T_ASC_PresentationContext context;
        for (int i = 0; i < ASC_countPresentationContexts(assoc_->params); ++i) {
            if (ASC_getPresentationContext(assoc_->params, i, &context).good() &&
                context.presentationContextID == id) {
                return context.resultReason == ASC_P_ACCEPTANCE ? context.acceptedTransferSyntax : "";
            }
        }
        return "";
    }

    // C-ECHO on the context; the response's status goes to status.
    OFCondition echo(T_ASC_PresentationContextID id, DIC_US* status = nullptr) {
        T_DIMSE_C_EchoRQ request{};
        request.MessageID = assoc_->nextMsgID++;
        std::strcpy(request.AffectedSOPClassUID, UID_VerificationSOPClass);
        request.DataSetType = DIMSE_DATASET_NULL;
        T_DIMSE_Message message{};
        message.CommandField = DIMSE_C_ECHO_RQ;
        message.msg.CEchoRQ = request;
        OFCondition cond = send(message, id);
        if (cond.bad()) return cond;
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID responseId = 0;
        cond = DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, timeout_, &responseId, &response, nullptr);
        if (cond.good() && status != nullptr) *status = response.msg.CEchoRSP.DimseStatus;
        return cond;
    }

    // Sends any DIMSE message (and a data set when given) on the context.
    OFCondition send(T_DIMSE_Message& message, T_ASC_PresentationContextID id, DcmDataset* dataset = nullptr) {
        return DIMSE_sendMessageUsingMemoryData(assoc_, id, &message, nullptr, dataset, nullptr, nullptr);
    }

    // Sends a Modality Worklist C-FIND-RQ with the identifier on the context;
    // messageId receives the request's Message ID.
    OFCondition find(T_ASC_PresentationContextID id, DcmDataset& identifier, DIC_US& messageId) {
        T_DIMSE_Message message{};
        message.CommandField = DIMSE_C_FIND_RQ;
        T_DIMSE_C_FindRQ& request = message.msg.CFindRQ;
        request.MessageID = messageId = assoc_->nextMsgID++;
        std::strcpy(request.AffectedSOPClassUID, UID_FINDModalityWorklistInformationModel);
        request.Priority = DIMSE_PRIORITY_MEDIUM;
        request.DataSetType = DIMSE_DATASET_PRESENT;
        return send(message, id, &identifier);
    }

    // One C-FIND-RSP as received.
    struct FindResponse {
        DIC_US status = 0;
        std::unique_ptr<DcmDataset> identifier;  // when the response announced one
        std::unique_ptr<DcmDataset> detail;      // the status detail, when sent
    };

    // Waits up to the time-out for the next C-FIND-RSP and its identifier.
    OFCondition receiveFindResponse(FindResponse& response) {
        T_DIMSE_Message message{};
        T_ASC_PresentationContextID id = 0;
        DcmDataset* detail = nullptr;
        OFCondition cond = DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, timeout_, &id, &message, &detail);
        response.detail.reset(detail);
        if (cond == DUL_PEERABORTEDASSOCIATION) connected_ = false;
        if (cond.bad()) return cond;
        if (message.CommandField != DIMSE_C_FIND_RSP) return DIMSE_BADCOMMANDTYPE;
        response.status = message.msg.CFindRSP.DimseStatus;
        if (message.msg.CFindRSP.DataSetType == DIMSE_DATASET_NULL) return cond;
        DcmDataset* identifier = nullptr;
        cond = DIMSE_receiveDataSetInMemory(assoc_, DIMSE_NONBLOCKING, timeout_, &id, &identifier, nullptr, nullptr);
        response.identifier.reset(identifier);
        return cond;
    }

    // Waits up to the time-out for the next C-FIND-RSP and gives its status;
    // its identifier, when it has one, is read and dropped without being
    // decoded (for a requester that only counts responses).
    OFCondition receiveFindStatus(DIC_US& status) {
        T_DIMSE_Message message{};
        T_ASC_PresentationContextID id = 0;
        DcmDataset* detail = nullptr;
        OFCondition cond = DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, timeout_, &id, &message, &detail);
        delete detail;
        if (cond == DUL_PEERABORTEDASSOCIATION) connected_ = false;
        if (cond.bad()) return cond;
        if (message.CommandField != DIMSE_C_FIND_RSP) return DIMSE_BADCOMMANDTYPE;
        status = message.msg.CFindRSP.DimseStatus;
        if (message.msg.CFindRSP.DataSetType == DIMSE_DATASET_NULL) return cond;
        DIC_UL bytes = 0;
        DIC_UL pdvs = 0;
        return DIMSE_ignoreDataSet(assoc_, DIMSE_NONBLOCKING, timeout_, &bytes, &pdvs);
    }

    // C-CANCEL-RQ for the request with that Message ID.
    OFCondition cancel(T_ASC_PresentationContextID id, DIC_US messageId) {
        return DIMSE_sendCancelRequest(assoc_, id, messageId);
    }

    // Waits up to the time-out until the server's side has acknowledged every
    // byte sent so far: on 127.0.0.1 they are then in its receive buffer, so a
    // server that polls for them without waiting finds them.
    bool waitUntilDelivered() {
        // DCMTK keeps the socket of a connection to itself and its subclasses.
        struct SocketOf : DcmTransportConnection {
            static DcmNativeSocketType get(DcmTransportConnection& connection) {
                return (connection.*(&SocketOf::getSocket))();
            }
        };
        DcmTransportConnection* connection = DUL_getTransportConnection(assoc_->DULassociation);
        if (connection == nullptr) return false;
        const DcmNativeSocketType socket = SocketOf::get(*connection);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
        for (;;) {
            int unacknowledged = 0;
            if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0) return false;
            if (unacknowledged == 0) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Waits up to the time-out for what the server sends next: an abort gives
    // DUL_PEERABORTEDASSOCIATION.
    OFCondition waitForNext() {
        T_DIMSE_Message message{};
        T_ASC_PresentationContextID id = 0;
        OFCondition cond = DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, timeout_, &id, &message, nullptr);
        if (cond == DUL_PEERABORTEDASSOCIATION) connected_ = false;
        return cond;
    }

    // Runs action on a thread of its own (it may block, as stopping the
    // server does) while waiting for what the server sends next; returns when
    // both are done.
    OFCondition waitForNextWhile(const std::function<void()>& action) {
        std::thread actor(action);
        OFCondition cond = waitForNext();
        actor.join();
        return cond;
    }

    // A-RELEASE-RQ and its answer.
    OFCondition release() {
        OFCondition cond = ASC_releaseAssociation(assoc_);
        connected_ = false;
        return cond;
    }

private:
    int timeout_;
    T_ASC_Network* network_ = nullptr;
    T_ASC_Parameters* params_ = nullptr;  // owned by assoc_ once connect has run
    T_ASC_Association* assoc_ = nullptr;
    bool connected_ = false;
    T_ASC_RejectParameters rejection_{};
};

}  // namespace testing_support
