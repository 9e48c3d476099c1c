#pragma once

// Internal to the toolkit: the child list that the model classes share. Not
// part of the toolkit's interface.

#include "hl7tk/HL7Conditions.h"
#include "hl7tk/HL7Object.h"
#include "hl7tk/HL7Tokenizer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl7tk::detail {

// How a text is written: with escapeControls, CR, LF, 0x0B and 0x1C become
// hex escapes (\X0D\ ...) written with escape, since raw they would end the
// segment or the lower-layer block on the wire; the separators in keep
// structure the text and stay as they are.
struct WireForm {
    bool escapeControls = false;
    char escape = '\\';
    std::string_view keep;
};

inline void appendWireText(std::string& out, std::string_view text, const WireForm& form) {
    if (!form.escapeControls) {
        out.append(text);
        return;
    }
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::size_t run = 0;  // the bytes since the last escape are appended in one piece
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool breaksTheWire = c == '\r' || c == '\n' || c == '\x0B' || c == '\x1C';
        if (!breaksTheWire || form.keep.find(c) != std::string_view::npos) continue;
        out.append(text.substr(run, at - run));
        const auto byte = static_cast<unsigned char>(c);
        out += form.escape;
        out += 'X';
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0x0F];
        out += form.escape;
        run = at + 1;
    }
    out.append(text.substr(run));
}

// The children of one element, 1-based, in which an absent entry is null.
//
// Parsing keeps the text and makes nothing: the list is split at its
// separator when a position is first asked for, and a child object is made
// only for the position asked for, from its piece of the text. So parsing
// costs a copy of the text, splitting a few bytes per child, and a hostile
// message made of separators cannot make the process build millions of
// objects. Pieces not made yet are written back as they are.
//
// Making children is invisible to the owner's users, so it happens in const
// operations too: like the whole model, a list is used by one thread at a
// time, also for reading.
template <class Child>
class ChildList {
public:
    using Pointer = std::unique_ptr<Child>;

    explicit ChildList(char separator) : separator_(separator) {}

    ChildList(const ChildList& other)
        : text_(other.pending_ > 0 || other.whole_ ? other.text_ : std::string()),
          pending_(other.pending_),
          separator_(other.separator_),
          whole_(other.whole_) {
        slots_.reserve(other.slots_.size());
        for (const Slot& slot : other.slots_) {
            slots_.push_back(
                Slot{slot.child ? std::make_unique<Child>(*slot.child) : nullptr, slot.begin, slot.length});
        }
    }

    ChildList(ChildList&& other) noexcept
        : text_(std::move(other.text_)),
          slots_(std::move(other.slots_)),
          pending_(std::exchange(other.pending_, 0)),
          separator_(other.separator_),
          whole_(std::exchange(other.whole_, false)) {
        other.text_.clear();
        other.slots_.clear();
    }

    ChildList& operator=(const ChildList& other) {
        if (this != &other) *this = ChildList(other);
        return *this;
    }

    ChildList& operator=(ChildList&& other) noexcept {
        if (this == &other) return *this;
        text_ = std::move(other.text_);
        slots_ = std::move(other.slots_);
        separator_ = other.separator_;
        whole_ = std::exchange(other.whole_, false);
        pending_ = std::exchange(other.pending_, 0);
        other.text_.clear();
        other.slots_.clear();
        return *this;
    }

    ~ChildList() = default;

    // Appends the children of data split at the separator (an empty data is
    // one empty child), without making them.
    void append(std::string_view data) {
        if (!whole_ && slots_.empty()) {
            checkOffsets(data.size());
            text_.assign(data);
            whole_ = true;
            return;
        }
        split();
        if (pending_ == 0) text_.clear();  // nothing refers to it any more
        checkOffsets(text_.size() + data.size());
        const std::size_t base = text_.size();
        slots_.reserve(slots_.size() + HL7Tokenizer::countTokens(data, separatorText()));
        text_.append(data);
        addSlots(base, data.size());
    }

    // Appends a child made by the caller (null: absent).
    void push_back(Pointer child) {
        split();
        slots_.push_back(Slot{std::move(child)});
    }

    // Destroys every child and gives their memory back.
    void clear() {
        std::string().swap(text_);
        std::vector<Slot>().swap(slots_);
        whole_ = false;
        pending_ = 0;
    }

    // Number of positions, absent ones included.
    std::size_t size() const {
        split();
        return slots_.size();
    }

    // The child at a 1-based position, made from its text by
    // make(std::string_view) when asked for the first time; null for 0, past
    // the end or absent.
    template <class Make>
    Child* at(unsigned index, const Make& make) const {
        if (index == 0) return nullptr;
        split();
        if (index > slots_.size()) return nullptr;
        Slot& slot = slots_[index - 1];
        if (slot.pending()) {
            // Made before the slot changes: if making fails, nothing did.
            slot.child = make(piece(slot));
            forget(slot);
        }
        return slot.child.get();
    }

    // The slot of a 1-based position (index > 0) that a setter fills or
    // replaces, the list grown with absent positions when it is shorter. A
    // child not made yet is dropped: the setter replaces it anyway.
    Pointer& slotForWrite(unsigned index) {
        split();
        if (slots_.size() < index) slots_.resize(index);
        Slot& slot = slots_[index - 1];
        if (slot.pending()) forget(slot);
        return slot.child;
    }

    // Appends the text of the child at a 1-based position to out, without
    // making it; nothing for 0, past the end or absent.
    void appendChildText(unsigned index, std::string& out) const {
        if (index == 0) return;
        if (whole_ && index <= textScanLimit) {
            // The first pieces are found without splitting the whole text: so
            // the header fields of a message cost no slot per field.
            HL7Tokenizer tokenizer;
            std::optional<std::string_view> token = tokenizer.first(text_, separatorText());
            for (unsigned i = 1; token && i < index; ++i) token = tokenizer.next(separatorText());
            if (token) out.append(*token);
            return;
        }
        split();
        if (index > slots_.size()) return;
        const Slot& slot = slots_[index - 1];
        if (slot.pending())
            out.append(piece(slot));
        else if (slot.child)
            slot.child->appendEncoded(out, false);
    }

    // Appends the children's texts from the 0-based position first on: joined
    // by the separator (between entries only), or terminated (each followed
    // by it). An absent child adds an empty text.
    void appendEncoded(std::string& out, const WireForm& form, std::size_t first = 0, bool terminated = false) const {
        if (whole_ && first == 0) {
            appendWireText(out, text_, form);
            if (terminated) out += separator_;
            return;
        }
        split();
        for (std::size_t i = first; i < slots_.size(); ++i) {
            if (!terminated && i > first) out += separator_;
            const Slot& slot = slots_[i];
            if (slot.pending())
                appendWireText(out, piece(slot), form);
            else if (slot.child)
                slot.child->appendEncoded(out, form.escapeControls);
            if (terminated) out += separator_;
        }
    }

private:
    // Up to this position appendChildText reads a whole text without
    // splitting it; a caller that walks further splits it once, instead of
    // scanning it again for every position.
    static constexpr unsigned textScanLimit = 16;

    // Offsets into text_ are 32 bits wide, which keeps a slot at 16 bytes.
    using Offset = std::uint32_t;
    static constexpr Offset notPending = std::numeric_limits<Offset>::max();

    struct Slot {
        Pointer child;
        Offset begin = notPending;  // the piece of text_ of a child not made yet
        Offset length = 0;
        bool pending() const { return begin != notPending; }
    };

    std::string_view separatorText() const { return std::string_view(&separator_, 1); }

    std::string_view piece(const Slot& slot) const { return std::string_view(text_).substr(slot.begin, slot.length); }

    // A text longer than the offsets reach cannot be held: as if memory had
    // run out (a parse answers EC_MemoryExhausted).
    static void checkOffsets(std::size_t size) {
        if (size >= notPending) throw std::bad_alloc();
    }

    // Turns the whole text into one slot per child.
    void split() const {
        if (!whole_) return;
        slots_.reserve(HL7Tokenizer::countTokens(text_, separatorText()));
        addSlots(0, text_.size());
        whole_ = false;
    }

    // One pending slot per piece of text_[base, base + length); the slots
    // are reserved.
    void addSlots(std::size_t base, std::size_t length) const {
        const std::string_view all(text_);
        const auto add = [&](std::string_view token) {
            slots_.push_back(
                Slot{nullptr, static_cast<Offset>(token.data() - all.data()), static_cast<Offset>(token.size())});
            ++pending_;
        };
        HL7Tokenizer tokenizer;
        add(tokenizer.first(all.substr(base, length), separatorText()));
        while (std::optional<std::string_view> token = tokenizer.next(separatorText())) add(*token);
    }

    // The slot's child is made or dropped: once no slot needs the text, its
    // memory goes back.
    void forget(Slot& slot) const {
        slot.begin = notPending;
        slot.length = 0;
        if (--pending_ == 0) std::string().swap(text_);
    }

    mutable std::string text_;
    mutable std::vector<Slot> slots_;
    mutable Offset pending_ = 0;  // slots whose child is not made yet
    char separator_;
    mutable bool whole_ = false;  // text_ holds every child; slots_ is empty
};

// copyFrom of every model class: the class test, then assignment.
template <class T>
OFCondition copyFromSameClass(T& self, const HL7Object& other) {
    if (&other == &self) return EC_Normal;
    const T* same = dynamic_cast<const T*>(&other);
    if (same == nullptr) return HL7EC_IllegalCall;
    self = *same;
    return EC_Normal;
}

// The setters of every level but the subcomponent's.
template <class Child>
OFCondition setChild(ChildList<Child>& list, unsigned index, std::unique_ptr<Child> child) {
    if (index == 0) return EC_IllegalParameter;
    list.slotForWrite(index) = std::move(child);
    return EC_Normal;
}

// Sets a position from a text: a present child is cleared, an absent one made
// with makeEmpty(); the child then parses the value.
template <class Child, class MakeEmpty>
OFCondition setChildValue(ChildList<Child>& list, unsigned index, const std::string& value,
                          const MakeEmpty& makeEmpty) {
    if (index == 0) return EC_IllegalParameter;
    std::unique_ptr<Child>& slot = list.slotForWrite(index);
    if (slot)
        slot->clear();
    else
        slot = makeEmpty();
    return slot->parse(value);
}

// The text of the child at a position; empty when there is none.
template <class Child>
std::string childText(const ChildList<Child>& list, unsigned index) {
    std::string text;
    list.appendChildText(index, text);
    return text;
}

}  // namespace hl7tk::detail
