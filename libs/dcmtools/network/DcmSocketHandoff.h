#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>

// Reading an association request from a socket that the server accepted
// itself.
//
// DCMTK's association layer accepts a connection and reads its request in one
// call: a server that used it as it is would hold its accept loop for as long
// as a connected peer stays silent. Instead the server accepts, and reads the
// request on the association's own thread with receiveAssociationOnSocket.
//
// DCMTK takes a socket given from outside through its process-wide external
// socket handle. receiveAssociationOnSocket hands the socket over under a
// lock that DcmHandoffTransportLayer releases as soon as DCMTK makes its
// connection of the socket, before anything is read: requests are read side
// by side, only the handing over is one at a time. So a process runs one
// server that receives this way, and nothing else in it may use the external
// socket handle.

// The transport layer of an acceptor network that receives through
// receiveAssociationOnSocket: it makes its connections with inner (plain TCP
// or TLS) and ends the handing over of the socket.
class DcmHandoffTransportLayer : public DcmTransportLayer {
public:
    // inner is not owned and must outlive this layer.
    explicit DcmHandoffTransportLayer(DcmTransportLayer& inner) : inner_(inner) {}

    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;

private:
    DcmTransportLayer& inner_;
};

// Receives the association request on socket, a connection accepted from
// network's listener, as ASC_receiveAssociation does (the TLS handshake
// first when secure); network must have a DcmHandoffTransportLayer.
//
// socketTaken tells who owns socket afterwards: true, the association (its
// drop closes the socket), whatever the result; false, the caller, and
// nothing was read from it. *assoc is to be dropped and destroyed by the
// caller in every case, as after ASC_receiveAssociation. Any thread.
OFCondition receiveAssociationOnSocket(T_ASC_Network* network, int socket, long maxPDU, bool secure,
                                       T_ASC_Association** assoc, bool& socketTaken);
