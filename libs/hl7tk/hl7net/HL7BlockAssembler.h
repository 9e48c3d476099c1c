#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reassembles one lower-layer block (HL7SocketBlock) from the pieces that a
// TCP connection delivers, by the rules the socket server and the socket
// client share:
//   - a piece without SB (0x0B) is dropped while nothing is being assembled
//     (ERROR texts.missingStart), else appended;
//   - a piece with an SB starts a new block from its last SB; anything being
//     assembled is discarded (WARN texts.additionalStart), and so is what
//     comes before that SB in the piece;
//   - the block is complete when it holds an EB (0x1C) and its last EB is
//     immediately followed by its last CR (TRACE texts.complete);
//   - a block that grows beyond maxSize is discarded, and so is every
//     further piece without SB, silently, until the next SB.
// The owner passes its own log texts (the server's and the client's differ),
// takes a complete block with take() and decodes it. Logs through
// "hl7tk.hl7net".
//
// Not locked: one thread at a time (the owner guards it where two threads
// meet).
class HL7BlockAssembler final {
public:
    struct Texts {
        const char* missingStart;     // ERROR: a piece without SB while nothing is assembled
        const char* additionalStart;  // WARN: an SB while a block is being assembled
        const char* complete;         // TRACE: the block is complete
    };

    enum class Result {
        Dropped,     // the piece was dropped
        Incomplete,  // kept; the block needs more pieces
        Complete,    // the block is complete: take() it
        Overflow,    // the block grew beyond maxSize and was discarded
    };

    // texts must outlive the assembler (string literals do).
    HL7BlockAssembler(const Texts& texts, std::size_t maxSize);

    Result add(std::string_view piece);

    // The assembled bytes (from the SB on); the assembler is empty afterwards.
    std::string take();

    // Forgets what is being assembled, and an overflow being discarded.
    void clear();

    bool empty() const { return buffer_.empty(); }

private:
    bool isComplete() const;

    Texts texts_;
    std::size_t maxSize_;
    std::string buffer_;
    bool discarding_ = false;  // an overflowed block is being skipped up to the next SB
};
