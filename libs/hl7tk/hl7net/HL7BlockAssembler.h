#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

// Reassembles lower-layer blocks (HL7SocketBlock) from the pieces that one TCP
// connection delivers, by the rules the socket server and the socket client
// share:
//   - bytes outside a block (before the first SB (0x0B), and after a
//     complete block up to the next SB) are dropped. Each run of them is
//     named once, when it ends at the next SB or at connectionEnded(), also
//     when it spans several pieces: ERROR texts.dropped, then its length and
//     the peer, "(N bytes from A:P)". CR, LF, blanks and tabs before a run's
//     first other byte are no part of it, so that the line ends and blanks a
//     sender puts between blocks stay silent;
//   - an SB starts a block; an SB while a block is still open discards it
//     (WARN texts.additionalStart) and starts the new one;
//   - a block is complete at the first EB (0x1C) that is immediately followed
//     by a CR (TRACE texts.complete), also when the two arrive in different
//     pieces. Only the bytes of each new piece are looked at, never the whole
//     block again;
//   - every block a piece completes is kept, in order, until take();
//   - a block that grows beyond maxSize is discarded together with the rest
//     of that piece, and so is every further piece without SB, silently (they
//     are that block's rest, not a run), until the next SB.
// The owner passes its own log texts (the server's and the client's differ),
// takes each complete block with take() and decodes it. Logs through
// "hl7tk.hl7net".
//
// Not locked: one thread at a time (the owner guards it where two threads
// meet).
class HL7BlockAssembler final {
public:
    struct Texts {
        const char* dropped;          // ERROR: a run of bytes outside a block was dropped
        const char* additionalStart;  // WARN: an SB while a block is being assembled
        const char* complete;         // TRACE: a block is complete
    };

    enum class Result {
        Dropped,     // nothing of the piece was kept
        Incomplete,  // a block is open and needs more pieces
        Complete,    // at least one block is complete: take() them
        Overflow,    // a block grew beyond maxSize and was discarded (blocks the
                     // piece completed before it can still be taken)
    };

    // texts must outlive the assembler (string literals do).
    HL7BlockAssembler(const Texts& texts, std::size_t maxSize);

    Result add(std::string_view piece);

    // The peer the pieces come from, as the ERROR line of a dropped run names
    // it ("address:port"); none set: the line names no peer.
    void setPeer(std::string peer) { peer_ = std::move(peer); }

    // The connection ended: names the run of dropped bytes still going on, if
    // any. Blocks and the open block are left as they are.
    void connectionEnded() { nameDropped(); }

    // The oldest complete block not taken yet, from its SB through its EB CR;
    // "" when there is none.
    std::string take();

    // True when the block the last Overflow discarded had the simple form
    // (see HL7SocketBlock::isNormalForm), so that a refusal can answer in it.
    bool overflowWasSimple() const { return overflowSimple_; }

    // Forgets the open block, the complete ones and an overflow being skipped.
    // A run of dropped bytes goes on: the connection still delivers it.
    void clear();

    // True when no block is open and none waits to be taken.
    bool empty() const { return open_.empty() && complete_.empty(); }

private:
    // Discards the open block, which would grow beyond maxSize with more.
    void overflow(std::string_view more);
    // Counts bytes outside a block into the current run.
    void drop(std::string_view bytes);
    // Logs the current run, if any, and ends it.
    void nameDropped();

    Texts texts_;
    std::size_t maxSize_;
    std::string open_;                  // the block being assembled, from its SB; empty when none
    std::deque<std::string> complete_;  // complete blocks, oldest first
    bool discarding_ = false;           // an overflowed block is being skipped up to the next SB
    bool overflowSimple_ = true;
    std::size_t dropped_ = 0;  // the current run of bytes dropped outside a block
    std::string peer_;
};
