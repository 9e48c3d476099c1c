#pragma once

#include "hl7tk/hl7net/HL7BlockAssembler.h"
#include "hl7tk/hl7net/HL7SocketHandle.h"
#include "platform/Event.h"
#include "platform/Thread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class HL7Message;

// The callbacks of a socket client's receive thread. handle is the client's
// connection. All run on the receive thread.
class IHL7SocketClientHandler {
public:
    virtual ~IHL7SocketClientHandler() = default;

    virtual void OnThreadBegin(HL7SocketHandle& handle) = 0;
    virtual void OnThreadExit(HL7SocketHandle& handle) = 0;
    // A piece of the answer: count bytes from the partner at peer.
    virtual void OnDataReceived(HL7SocketHandle& handle, const unsigned char* bytes, unsigned long count,
                                const SockAddrIn& peer) = 0;
    virtual void OnConnectionClosed(HL7SocketHandle& handle) = 0;
    // The connection is gone (the partner closed or reset it); the thread ends.
    virtual void OnConnectionDropped(HL7SocketHandle& handle) = 0;
    // Receiving failed with error (an errno value); the thread ends.
    virtual void OnConnectionError(HL7SocketHandle& handle, unsigned long error) = 0;
};

// Sends one HL7 message at a time to a partner over TCP and waits for its
// answer: connect, send any number of times, close.
//
// A receive thread reads the connection and reassembles the answer blocks;
// Send frames the request as a data block (simple form while
// hl7SimpleBlockEncoding is true, the default, else the normal form), sends it
// and waits until a complete answer block has arrived or the time-out has
// passed, then decodes the answer and parses it into the caller's response.
// An answer belongs to the request whose MSH-10 its MSA-2 names: any other (a
// late answer to an earlier request that timed out) is logged and discarded,
// and the wait goes on within the same time-out. The answer's MSA-1 must be
// an acknowledgment code of HL7 table 0008 (hl7tk/HL7AcknowledgmentCode.h),
// exactly; whether it accepts or refuses the request is the caller's to read.
// An answer larger than MaxResponseSize is refused.
//
// Results are EC_Normal or conditions of module OFM_hl7net
// (hl7net/HL7NetConditions.h): HL7EC_SocketError, HL7EC_SendFailed,
// HL7EC_ResponseTimeout, HL7EC_InvalidResponse, or the status of the answer
// block or of its parse. Each failure is logged once, through the logger
// "hl7tk.hl7net"; nothing is thrown or retried.
//
// Threads: Connect, Send, Close and the destructor run on the owner's thread
// (one owner per client). When the partner drops the connection, the receive
// thread ends by itself but the connection stays open until Close: a later
// Send fails on sending or times out. The client can connect again after Close.
class HL7SocketClient final : public IHL7SocketClientHandler {
public:
    // 1 MiB: far above any real answer (an acknowledgement).
    static constexpr std::size_t MaxResponseSize = 1 << 20;

    // tolerantDecoding: answer blocks are decoded tolerantly (see
    // HL7SocketBlock::decode), or strictly.
    explicit HL7SocketClient(bool tolerantDecoding = true);
    // Close.
    ~HL7SocketClient() override;
    HL7SocketClient(const HL7SocketClient&) = delete;
    HL7SocketClient& operator=(const HL7SocketClient&) = delete;

    // Connects to host:port over IPv4 and starts the receive thread. timeoutMs
    // bounds the connect, and later each Send and each wait for an answer; it
    // is kept also when connecting fails. HL7EC_SocketError, with the ERROR
    // "failed to connect to host:port (reason)", when the host does not
    // resolve, the connect fails or times out, the thread cannot start, or a
    // connection is already open.
    OFCondition Connect(const std::string& host, unsigned long port, std::uint32_t timeoutMs);

    // Sends request and parses its answer into response (which the answer
    // replaces); on success its MSA-1 is a code of table 0008. Answers that
    // parse but whose MSA-2 is not the request's MSH-10 (or that have no
    // MSA) are discarded with the WARN "discard response for message ID 'A'
    // (waiting for 'R')".
    //   HL7EC_SendFailed: not connected, or the request was not sent
    //     completely within the time-out;
    //   HL7EC_ResponseTimeout: no answer to this request within the time-out
    //     (a partner that closes without answering does not shorten the wait);
    //   HL7EC_InvalidResponse: the answer does not decode, is larger than
    //     MaxResponseSize, is a negative acknowledgement, or its MSA-1 is no
    //     code of table 0008 (the ERROR "invalid response received for
    //     message ID 'R' (unknown acknowledge code 'ae')", at most 16 bytes
    //     of MSA-1 shown);
    //   the status of the request block or of the answer's parse (an answer
    //     holding a NUL byte is refused: HL7EC_InvalidMessage).
    OFCondition Send(const HL7Message& request, HL7Message& response);

    // Wakes the receive thread, joins it, closes the connection and forgets
    // any answer. Nothing when not connected; idempotent.
    void Close();

    // IHL7SocketClientHandler, as the client implements it: OnDataReceived
    // reassembles the answer, naming each run of bytes outside a block once
    // with ERROR "missing <SB> delimiter in received data - ignore data (N
    // bytes from A:P)" (see HL7BlockAssembler); OnConnectionClosed logs INFO
    // "connection to server closed" (the receive thread does not raise it),
    // OnConnectionDropped TRACE "connection to server dropped",
    // OnConnectionError ERROR "communication error (reason)"; the rest do
    // nothing.
    void OnThreadBegin(HL7SocketHandle& handle) override;
    void OnThreadExit(HL7SocketHandle& handle) override;
    void OnDataReceived(HL7SocketHandle& handle, const unsigned char* bytes, unsigned long count,
                        const SockAddrIn& peer) override;
    void OnConnectionClosed(HL7SocketHandle& handle) override;
    void OnConnectionDropped(HL7SocketHandle& handle) override;
    void OnConnectionError(HL7SocketHandle& handle, unsigned long error) override;

private:
    // Complete answer blocks kept for Send at most; the oldest goes first.
    static constexpr std::size_t MaxWaitingAnswers = 8;

    enum class Answer { None, Complete, TooLarge };
    enum class Outcome { Matched, Discarded, Failed };

    void receiveLoop();
    // The oldest answer waiting for Send, and its kind (None: none waits).
    Answer takeAnswer(std::string& block);
    void forgetAnswers();
    // Decodes and parses one answer block into response; Discarded when it
    // answers another request. result is the failure for Failed.
    Outcome readAnswer(const std::string& content, const std::string& controlId, HL7Message& response,
                       OFCondition& result);

    const bool tolerantDecoding_;
    HL7SocketHandle socket_;
    platform::Thread receiveThread_;
    std::atomic<bool> closing_{false};  // set by Close: the receive thread leaves without a callback
    std::uint32_t timeoutMs_ = 0;       // the owner's thread only

    std::mutex answerMutex_;  // guards assembler_, answers_ and tooLarge_
    HL7BlockAssembler assembler_;
    std::deque<std::string> answers_;  // complete answer blocks, oldest first, handed to Send
    bool tooLarge_ = false;            // an answer was too large to keep
    // Set by the receive thread when an answer is complete (or too large).
    platform::Event responseEvent_{platform::Event::Reset::Auto};
};
