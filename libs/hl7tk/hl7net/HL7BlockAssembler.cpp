#include "hl7tk/hl7net/HL7BlockAssembler.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"

namespace {

constexpr char SB = HL7SocketBlock::StartBlock;
constexpr char EB = HL7SocketBlock::EndBlock;
constexpr char CR = HL7SocketBlock::CarriageReturn;
constexpr char delimiters[] = {SB, EB, '\0'};
// What senders put between blocks: no data of their own.
constexpr char blanks[] = " \t\r\n";

}  // namespace

HL7BlockAssembler::HL7BlockAssembler(const Texts& texts, std::size_t maxSize) : texts_(texts), maxSize_(maxSize) {}

HL7BlockAssembler::Result HL7BlockAssembler::add(std::string_view piece) {
    if (piece.empty()) return open_.empty() ? Result::Dropped : Result::Incomplete;
    bool completed = false;
    std::size_t at = 0;
    while (at < piece.size()) {
        if (open_.empty()) {
            // Between blocks: whatever comes before the next SB is no block.
            // It is named, for it may be the rest of a message that a sender's
            // EB CR inside a field cut off, unless it is what is left of a
            // block too large to keep, which was named already.
            const std::size_t sb = piece.find(SB, at);
            if (!discarding_) drop(piece.substr(at, sb == std::string_view::npos ? std::string_view::npos : sb - at));
            if (sb == std::string_view::npos) break;
            nameDropped();
            discarding_ = false;
            open_.assign(1, SB);
            at = sb + 1;
            continue;
        }
        // The bytes up to the next delimiter join the open block. An EB is
        // kept with them (the byte after it decides whether it ends the
        // block); an SB starts another block.
        std::size_t end = at + 1;
        bool closes = false;
        bool restarts = false;
        if (open_.back() == EB && piece[at] == CR) {
            closes = true;
        } else {
            const std::size_t mark = piece.find_first_of(delimiters, at);
            restarts = mark != std::string_view::npos && piece[mark] == SB;
            end = mark == std::string_view::npos ? piece.size() : restarts ? mark : mark + 1;
        }
        if (open_.size() + (end - at) > maxSize_) {
            overflow(piece.substr(at, end - at));
            return Result::Overflow;
        }
        open_.append(piece.substr(at, end - at));
        at = end;
        if (closes) {
            HL7NET_TRACE("{}", texts_.complete);
            complete_.push_back(std::move(open_));
            open_.clear();
            completed = true;
        } else if (restarts) {
            HL7NET_WARN("{}", texts_.additionalStart);
            open_.clear();
        }
    }
    if (completed) return Result::Complete;
    return open_.empty() ? Result::Dropped : Result::Incomplete;
}

std::string HL7BlockAssembler::take() {
    if (complete_.empty()) return {};
    std::string block = std::move(complete_.front());
    complete_.pop_front();
    return block;
}

void HL7BlockAssembler::clear() {
    open_.clear();
    complete_.clear();
    discarding_ = false;
}

void HL7BlockAssembler::overflow(std::string_view more) {
    // The form shows in the block's first five bytes.
    std::string head = open_.substr(0, 5);
    head.append(more.substr(0, 5 - head.size()));
    overflowSimple_ = !HL7SocketBlock::isNormalForm(head);
    // Keep no more of a block than any real message needs: a peer cannot
    // make the process hold an unbounded buffer.
    open_.clear();
    open_.shrink_to_fit();
    discarding_ = true;
}

void HL7BlockAssembler::drop(std::string_view bytes) {
    if (dropped_ == 0) {
        const std::size_t first = bytes.find_first_not_of(blanks);
        if (first == std::string_view::npos) return;
        bytes.remove_prefix(first);
    }
    dropped_ += bytes.size();
}

void HL7BlockAssembler::nameDropped() {
    if (dropped_ == 0) return;
    const char* unit = dropped_ == 1 ? "byte" : "bytes";
    if (peer_.empty()) {
        HL7NET_ERROR("{} ({} {})", texts_.dropped, dropped_, unit);
    } else {
        HL7NET_ERROR("{} ({} {} from {})", texts_.dropped, dropped_, unit, peer_);
    }
    dropped_ = 0;
}
