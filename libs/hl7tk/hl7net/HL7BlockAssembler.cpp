#include "hl7tk/hl7net/HL7BlockAssembler.h"

#include "hl7tk/HL7Globals.h"
#include "hl7tk/hl7net/HL7SocketBlock.h"

HL7BlockAssembler::HL7BlockAssembler(const Texts& texts, std::size_t maxSize) : texts_(texts), maxSize_(maxSize) {}

HL7BlockAssembler::Result HL7BlockAssembler::add(std::string_view piece) {
    const std::size_t sb = piece.rfind(HL7SocketBlock::StartBlock);
    if (sb == std::string_view::npos) {
        if (buffer_.empty()) {
            if (discarding_) return Result::Dropped;
            HL7NET_ERROR(texts_.missingStart);
            return Result::Dropped;
        }
        buffer_.append(piece);
    } else {
        discarding_ = false;
        if (!buffer_.empty()) {
            HL7NET_WARN(texts_.additionalStart);
            buffer_.clear();
        }
        buffer_.assign(piece.substr(sb));
    }
    if (buffer_.size() > maxSize_) {
        // Keep no more of a block than any real answer needs: the peer cannot
        // make the process hold an unbounded buffer.
        buffer_.clear();
        buffer_.shrink_to_fit();
        discarding_ = true;
        return Result::Overflow;
    }
    if (!isComplete()) return Result::Incomplete;
    HL7NET_TRACE(texts_.complete);
    return Result::Complete;
}

std::string HL7BlockAssembler::take() {
    std::string content;
    content.swap(buffer_);
    return content;
}

void HL7BlockAssembler::clear() {
    buffer_.clear();
    discarding_ = false;
}

bool HL7BlockAssembler::isComplete() const {
    const std::size_t eb = buffer_.rfind(HL7SocketBlock::EndBlock);
    if (eb == std::string::npos) return false;
    return buffer_.rfind(HL7SocketBlock::CarriageReturn) == eb + 1;
}
