#pragma once

#include "platform/ConfiguredFolder.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Config {
class HL7Facility;
}

// The folders the answers to a FILE facility are written into:
// <outDir>/<facility folder>/accept acknowledgement and
// <outDir>/<facility folder>/application acknowledgement
// (Config::HL7Facility::getFolderName). outDir is the site's folder: where it
// leads is recorded at construction, and it is opened by the rule of
// platform::ConfiguredFolder (links there at the start are followed, a link
// made since is refused). The facility's folder and its two answer folders are
// the program's own: a link put in their place is never followed, and one
// that is missing is made again.
//
// Made at the program's start with the configured facilities; immutable then,
// so any thread may write. The facilities must outlive it.
class HL7AnswerFolders {
public:
    enum class Kind { AcceptAcknowledgement, ApplicationAcknowledgement };

    // Records where each facility's outDir leads now.
    explicit HL7AnswerFolders(const std::vector<const Config::HL7Facility*>& facilities);

    // Writes bytes unchanged into the new file <stem>.hl7 ("_1", "_2", ...
    // before ".hl7" while the name is taken) in the facility's answer folder
    // of kind, through a hidden temporary name, synced before and after its
    // rename: the copy kept until then (in the outbox) goes once it is
    // written. A facility that was not given at construction gets nothing
    // written (a failure with EINVAL).
    platform::ConfiguredFolder::Written write(const Config::HL7Facility& facility, Kind kind, const std::string& stem,
                                              std::string_view bytes) const;

    // Removes from both answer folders of every FILE facility the hidden
    // temporary files that a write cut off by the end of the process left
    // (platform::ConfiguredFolder::removeLeftTemporaries); what became of
    // each folder comes back. For the program's start, before anything is
    // written there: the answers themselves are written again from where
    // they are kept.
    std::vector<platform::ConfiguredFolder::Cleaned> removeLeftTemporaries() const;

    // "accept acknowledgement" or "application acknowledgement".
    static const char* folderName(Kind kind);

private:
    std::map<const Config::HL7Facility*, platform::ConfiguredFolder> outDirs_;
};
