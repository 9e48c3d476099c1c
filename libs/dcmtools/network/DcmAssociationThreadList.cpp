#include "dcmtools/network/DcmAssociationThreadList.h"

#include <algorithm>

namespace {

// An AE title has at most 16 characters; the list keeps a generous bound so a
// hostile title cannot make an entry large.
constexpr std::size_t maxKeptTitleLength = 255;

std::string titleOf(const char* callingAETitle) {
    if (callingAETitle == nullptr) return {};
    std::string title(callingAETitle);
    if (title.size() > maxKeptTitleLength) title.resize(maxKeptTitleLength);
    return title;
}

}  // namespace

DcmAssociationThreadList::~DcmAssociationThreadList() { joinAll(); }

void DcmAssociationThreadList::add(std::unique_ptr<platform::Thread> thread, const char* callingAETitle) {
    entries_.push_front(Entry{std::move(thread), titleOf(callingAETitle)});
}

void DcmAssociationThreadList::removeFinished() {
    entries_.remove_if([](Entry& entry) {
        if (!entry.thread->finished()) return false;
        entry.thread->join();
        return true;
    });
}

void DcmAssociationThreadList::joinAll() {
    for (Entry& entry : entries_) entry.thread->join();
    entries_.clear();
}

std::size_t DcmAssociationThreadList::countForAETitle(const char* callingAETitle) const {
    const std::string title = titleOf(callingAETitle);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.callingAETitle == title; }));
}
