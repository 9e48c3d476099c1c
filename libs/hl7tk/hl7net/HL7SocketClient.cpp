/*
 * Implements the client around one receive thread. Connect opens the connection and starts
 * receiveLoop, which feeds every received byte into the assembler under answerMutex_. Each
 * complete block goes into answers_, where at most MaxWaitingAnswers wait and the oldest is
 * dropped first; an overflow sets tooLarge_ instead, and either one sets responseEvent_. Send
 * first forgets earlier answers, then encodes and sends the request, and waits on the event within
 * one deadline. It takes answers through takeAnswer and hands each to readAnswer, which decodes,
 * parses and matches MSA-2 against the request's control id. Close stops the thread before the
 * descriptor is closed.
 */
#include "hl7tk/hl7net/HL7SocketClient.h"

#include "hl7tk/HL7AcknowledgmentCode.h"
#include "hl7tk/HL7Globals.h"
#include "hl7tk/HL7Message.h"
#include "hl7tk/hl7net/HL7NetConditions.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"
#include "platform/LastError.h"
#include "platform/PollDeadline.h"

#include <string_view>
#include <vector>

namespace {

// The assembler's wording on the client's side; the first is the ERROR the header names for bytes
// that arrive outside any block.
constexpr HL7BlockAssembler::Texts answerTexts{
    "missing <SB> delimiter in received data - ignore data",
    "additional <SB> delimiter in received data - discard previous data",
    "response block is complete",
};

// Bytes read per Receive call; an answer longer than this arrives over several calls, and the
// assembler joins the pieces.
constexpr std::size_t receiveBufferSize = 8192;

// MSA-1 as a log line shows it: quoted, printable, and short however long
// the partner made it.
std::string codeText(std::string_view code) {
    constexpr std::size_t shown = 16;
    // Example: a 16-byte code is shown whole in quotes, while a 20-byte code shows its first 16
    // bytes, then "..." and "(20 bytes)".
    if (code.size() <= shown) return fmt::format("'{}'", hl7PrintableDump(code));
    return fmt::format("'{}...' ({} bytes)", hl7PrintableDump(code.substr(0, shown)), code.size());
}

}  // namespace

// The assembler is bounded by MaxResponseSize; an answer beyond it makes add report Overflow.
HL7SocketClient::HL7SocketClient(bool tolerantDecoding)
    : tolerantDecoding_(tolerantDecoding), assembler_(answerTexts, MaxResponseSize) {}

HL7SocketClient::~HL7SocketClient() {
    // Close does nothing more on a client that never connected or was already closed, so the
    // destructor can always call it.
    Close();
}

OFCondition HL7SocketClient::Connect(const std::string& host, unsigned long port, std::uint32_t timeoutMs) {
    // Kept before any check, so that a later Send uses this time-out even when connecting fails.
    timeoutMs_ = timeoutMs;
    bool connected = false;
    if (socket_.IsOpen()) {
        // A second Connect on an open socket is refused; the access-denied last error becomes the
        // reason in the log line below.
        platform::setLastError(platform::win32::ErrorAccessDenied);
    } else if (socket_.Connect(nullptr, host.c_str(), std::to_string(port).c_str(), AF_INET, SOCK_STREAM, timeoutMs)) {
        // Cleared before the thread starts; after an earlier Close it is still true, and the new
        // receive thread would otherwise leave at once.
        closing_ = false;
        connected = receiveThread_.start("hl7-client-recv", [this] { receiveLoop(); });
        if (!connected) {
            // Closing the socket can overwrite the last error, so the cause of the thread's
            // failure to start is saved and restored for the log line.
            const platform::LastError cause = platform::getLastError();
            socket_.Close();
            platform::restoreLastError(cause);
        }
    }
    if (!connected) {
        HL7NET_ERROR("failed to connect to {}:{} ({})", host.c_str(), port, lastSocketErrorText());
        return HL7EC_SocketError;
    }
    HL7NET_DEBUG("connection established to {}:{}", host.c_str(), port);
    return EC_Normal;
}

OFCondition HL7SocketClient::Send(const HL7Message& request, HL7Message& response) {
    if (!socket_.IsOpen()) {
        HL7NET_ERROR("sending failed (not connected to server)");
        return HL7EC_SendFailed;
    }
    // Drops answers and partial blocks that arrived before this request, so that only what comes
    // from now on is matched against it.
    forgetAnswers();

    // The request's control id, taken before sending; each answer's MSA-2 must equal it.
    const std::string controlId = request.getControlID();
    HL7SocketBlock block(HL7SocketBlock::DataBlock, HL7SocketBlock::DefaultProtocolID, request.toString(),
                         hl7SimpleBlockEncoding.get());
    // Encoding fails on the status of building the block as well.
    const std::string encoded = block.getEncoded();
    // getEncoded is empty both when building the block failed and when encoding refused it; the
    // block's status holds the reason in either case.
    if (encoded.empty()) {
        HL7NET_ERROR("failed to encode LLP block ({})", block.getStatus().text());
        return block.getStatus();
    }
    HL7NET_DEBUG("send LLP block ({} byte)", encoded.size());
    HL7NET_TRACE("block data: {}", hl7PrintableDump(encoded));

    // Only a request that left completely counts as sent: a partner that
    // stops reading must not make a half message look delivered.
    const int sent = socket_.Send(encoded.data(), encoded.size(), nullptr, timeoutMs_);
    // HL7SocketHandle::Send returns the bytes sent so far when its deadline passes, so a short
    // count means the time-out ran out mid-message.
    if (sent < 0 || static_cast<std::size_t>(sent) != encoded.size()) {
        HL7NET_ERROR("failed to send LLP block data ({})", lastSocketErrorText());
        return HL7EC_SendFailed;
    }
    HL7NET_TRACE("LLP block data sent");

    // Answers to other requests do not extend the wait.
    const platform::PollDeadline deadline(timeoutMs_);
    for (;;) {
        const int left = deadline.remainingMs();
        // A negative remainder is passed on as platform::Infinite; otherwise each wait gets only
        // what is left of the one deadline.
        if (!responseEvent_.wait(left < 0 ? platform::Infinite : static_cast<std::uint32_t>(left))) {
            HL7NET_ERROR("no response received for message ID '{}' (timed out)", controlId.c_str());
            return HL7EC_ResponseTimeout;
        }
        std::string content;
        // Every waiting answer is taken before waiting again, because takeAnswer resets the event
        // only once nothing is left.
        for (Answer kind = takeAnswer(content); kind != Answer::None; kind = takeAnswer(content)) {
            // takeAnswer reports an overflow ahead of any queued answer, so a too-large answer
            // ends the wait even when others are waiting.
            if (kind == Answer::TooLarge) {
                const OFCondition tooLarge(HL7EC_BlockSizeError);
                HL7NET_ERROR("invalid response received for message ID '{}' ({})", controlId.c_str(), tooLarge.text());
                return HL7EC_InvalidResponse;
            }
            OFCondition result;
            switch (readAnswer(content, controlId, response, result)) {
                case Outcome::Matched:
                    return EC_Normal;
                case Outcome::Failed:
                    return result;
                case Outcome::Discarded:
                    // A discarded answer moves on to the next waiting one, and then back to the
                    // same deadline.
                    break;
            }
        }
    }
}

HL7SocketClient::Outcome HL7SocketClient::readAnswer(const std::string& content, const std::string& controlId,
                                                     HL7Message& response, OFCondition& result) {
    // A fresh block for each answer, so nothing read from an earlier answer carries over into this
    // decode.
    HL7SocketBlock answer;
    const HL7SocketBlock::Decoding decoded = answer.decode(content, tolerantDecoding_);
    // The notes are logged before the status is checked, so that a failed decode still shows its
    // warnings and errors.
    logBlockNotes(decoded.notes);
    if (decoded.status.bad()) {
        HL7NET_ERROR("invalid response received for message ID '{}' ({})", controlId.c_str(), decoded.status.text());
        result = HL7EC_InvalidResponse;
        return Outcome::Failed;
    }
    // A NAK block carries no HL7 message, only its one-character code, which goes to the log.
    if (answer.getBlockType() == HL7SocketBlock::NakBlock) {
        HL7NET_ERROR("negative acknowledge received (NAK): code={}", hl7PrintableDump(answer.getData()));
        result = HL7EC_InvalidResponse;
        return Outcome::Failed;
    }
    // Parsed aside: an answer to another request must not reach response.
    HL7Message parsed(response.getVersionCode());
    // Parsed with the version code of the caller's response.
    const OFCondition status = parsed.parse(answer.getData());
    if (status.bad()) {
        HL7NET_ERROR("failed to decode HL7 message ({})", status.text());
        result = status;
        return Outcome::Failed;
    }
    const HL7Segment* acknowledgement = parsed.findSegment("MSA", 0);
    const std::string answered = acknowledgement ? acknowledgement->getFieldString(2) : std::string();
    // Without an MSA segment the answered id is empty, and the answer is discarded rather than
    // failed.
    if (acknowledgement == nullptr || answered != controlId) {
        HL7NET_WARN("discard response for message ID '{}' (waiting for '{}')", hl7PrintableDump(answered),
                    controlId.c_str());
        return Outcome::Discarded;
    }
    // Only a code of the table says what became of the request: a refusal
    // written "ae" or " AE " must not pass for an acceptance.
    const std::string code = acknowledgement->getFieldString(1);
    // Only an exact code of table 0008 passes; whether it means acceptance or refusal is left to
    // the caller.
    if (!hl7AcknowledgmentCodeFromString(code)) {
        HL7NET_ERROR("invalid response received for message ID '{}' ({} {})", controlId.c_str(),
                     OFCondition(HL7EC_UnknownAcknowledgeCode).text(), codeText(code));
        result = HL7EC_InvalidResponse;
        return Outcome::Failed;
    }
    // The caller's response is replaced only here; every failure and every discard leaves it as it
    // was.
    response = std::move(parsed);
    return Outcome::Matched;
}

void HL7SocketClient::Close() {
    // Wake the receive thread and join it before the descriptor goes: a
    // closed descriptor neither wakes it nor stays ours.
    closing_ = true;
    socket_.Shutdown();
    receiveThread_.join();
    socket_.Close();
    // Runs after the join, so the receive thread can no longer add an answer that the next Send
    // would mistake for its own.
    forgetAnswers();
}

void HL7SocketClient::receiveLoop() {
    std::vector<unsigned char> buffer(receiveBufferSize);
    OnThreadBegin(socket_);
    const int type = socket_.GetSocketType();
    SockAddrIn peer;
    // Only a stream socket has a peer name to read; for other types peer keeps its default value.
    if (type == SOCK_STREAM) socket_.GetPeerName(peer);
    {
        // The assembler is shared with forgetAnswers on the owner's thread, so even setting its
        // peer happens under the lock.
        std::lock_guard lock(answerMutex_);
        assembler_.setPeer(fmt::format("{}:{}", socketAddressText(peer), peer.port()));
    }

    while (!closing_ && socket_.IsOpen()) {
        // Blocks without limit until data, an error, or the Shutdown from Close wakes it.
        const int received = socket_.Receive(buffer.data(), buffer.size(), nullptr, platform::Infinite);
        if (received > 0) {
            OnDataReceived(socket_, buffer.data(), static_cast<unsigned long>(received), peer);
            continue;
        }
        // Once Close has shut the socket down, the failed receive is expected, and the thread
        // leaves without reporting it.
        if (closing_) break;
        const int error = platform::getLastError().code;
        // HL7SocketHandle::Receive turns a partner's orderly close into ConnectionReset, so a
        // plain close counts as a dropped connection.
        if (isConnectionLoss(error, type)) {
            OnConnectionDropped(socket_);
        } else {
            // One report, then end: an error that repeats would otherwise
            // fill the log as fast as the loop turns.
            OnConnectionError(socket_, static_cast<unsigned long>(error));
        }
        break;
    }
    {
        std::lock_guard lock(answerMutex_);
        // Tells the assembler, under the lock, that the byte stream has ended.
        assembler_.connectionEnded();
    }
    OnThreadExit(socket_);
}

HL7SocketClient::Answer HL7SocketClient::takeAnswer(std::string& block) {
    std::lock_guard lock(answerMutex_);
    Answer kind = Answer::None;
    // An overflow is reported once and cleared, before any queued block is handed out.
    if (tooLarge_) {
        tooLarge_ = false;
        kind = Answer::TooLarge;
    } else if (!answers_.empty()) {
        block = std::move(answers_.front());
        answers_.pop_front();
        kind = Answer::Complete;
    }
    // Under the lock: an answer that arrives now sets the event again.
    if (answers_.empty() && !tooLarge_) responseEvent_.reset();
    return kind;
}

void HL7SocketClient::forgetAnswers() {
    std::lock_guard lock(answerMutex_);
    // Drops any partly assembled block as well as the complete ones.
    assembler_.clear();
    answers_.clear();
    tooLarge_ = false;
    responseEvent_.reset();
}

void HL7SocketClient::OnThreadBegin(HL7SocketHandle&) {}

void HL7SocketClient::OnThreadExit(HL7SocketHandle&) {}

void HL7SocketClient::OnDataReceived(HL7SocketHandle&, const unsigned char* bytes, unsigned long count,
                                     const SockAddrIn& peer) {
    HL7NET_DEBUG("received data from {}:{}", socketAddressText(peer), peer.port());
    HL7NET_TRACE("received {} byte: \n{}", count, hl7PrintableDump(bytes, count));

    std::lock_guard lock(answerMutex_);
    const auto result = assembler_.add(std::string_view(reinterpret_cast<const char*>(bytes), count));
    bool added = false;
    // take returns an empty string once no complete block is left, which ends the loop.
    for (std::string block = assembler_.take(); !block.empty(); block = assembler_.take()) {
        // A partner that keeps sending between requests cannot make the
        // client hold more than a few answers.
        if (answers_.size() == MaxWaitingAnswers) answers_.pop_front();
        // Example: with eight answers already waiting, a ninth first pops the oldest, so eight
        // still wait.
        answers_.push_back(std::move(block));
        added = true;
    }
    if (result == HL7BlockAssembler::Result::Overflow) {
        // Wake Send at once: this answer cannot be taken, waiting longer
        // would only hide why.
        tooLarge_ = true;
        added = true;
    }
    if (added) responseEvent_.set();
}

void HL7SocketClient::OnConnectionClosed(HL7SocketHandle&) {
    HL7NET_INFO("connection to server closed");
}

void HL7SocketClient::OnConnectionDropped(HL7SocketHandle&) {
    HL7NET_TRACE("connection to server dropped");
}

void HL7SocketClient::OnConnectionError(HL7SocketHandle&, unsigned long error) {
    const platform::LastError code{platform::ErrorDomain::Posix, static_cast<int>(error)};
    HL7NET_ERROR("communication error ({})", socketErrorText(code));
}
