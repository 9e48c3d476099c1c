#include "hl7tk/hl7net/HL7BlockAssembler.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"

namespace {

constexpr char SB = HL7SocketBlock::StartBlock;
constexpr char EB = HL7SocketBlock::EndBlock;
constexpr char CR = HL7SocketBlock::CarriageReturn;
constexpr char delimiters[] = {SB, EB, '\0'};

}  // namespace

HL7BlockAssembler::HL7BlockAssembler(const Texts& texts, std::size_t maxSize) : texts_(texts), maxSize_(maxSize) {}

HL7BlockAssembler::Result HL7BlockAssembler::add(std::string_view piece) {
    if (piece.empty()) return open_.empty() ? Result::Dropped : Result::Incomplete;
    if (open_.empty() && piece.find(SB) == std::string_view::npos) {
        if (!discarding_) HL7NET_ERROR("{}", texts_.missingStart);
        return Result::Dropped;
    }
    bool completed = false;
    std::size_t at = 0;
    while (at < piece.size()) {
        if (open_.empty()) {
            // Between blocks: whatever comes before the next SB is no block.
            const std::size_t sb = piece.find(SB, at);
            if (sb == std::string_view::npos) break;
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
