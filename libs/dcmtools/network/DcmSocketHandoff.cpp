#include "dcmtools/network/DcmSocketHandoff.h"

#include <dcmtk/dcmnet/dul.h>

#include <mutex>

namespace {

// Held while a socket is in dcmExternalSocketHandle, waiting to be taken.
std::mutex handoffMutex;

// The handing over in progress on this thread, if any.
struct Handoff {
    std::unique_lock<std::mutex>& lock;
    bool taken = false;
};
thread_local Handoff* currentHandoff = nullptr;

void endHandoff(Handoff& handoff) {
    dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
    handoff.lock.unlock();
}

}  // namespace

DcmTransportConnection* DcmHandoffTransportLayer::createConnection(DcmNativeSocketType openSocket,
                                                                   OFBool useSecureLayer) {
    // DCMTK has read the handle and made its socket its own: the next
    // connection may be handed over while this one's request is read.
    if (currentHandoff != nullptr && !currentHandoff->taken) {
        currentHandoff->taken = true;
        endHandoff(*currentHandoff);
    }
    return inner_.createConnection(openSocket, useSecureLayer);
}

OFCondition receiveAssociationOnSocket(T_ASC_Network* network, int socket, long maxPDU, bool secure,
                                       T_ASC_Association** assoc, bool& socketTaken) {
    std::unique_lock lock(handoffMutex);
    Handoff handoff{lock};
    currentHandoff = &handoff;
    dcmExternalSocketHandle.set(socket);
    // With a socket given, DCMTK waits for no connection, so the blocking mode
    // and time-out here do not matter; the first bytes of the request are
    // awaited for the network's time-out.
    OFCondition cond = ASC_receiveAssociation(network, assoc, maxPDU, nullptr, nullptr, secure, DUL_NOBLOCK, 1);
    currentHandoff = nullptr;
    if (!handoff.taken) endHandoff(handoff);
    socketTaken = handoff.taken;
    return cond;
}
