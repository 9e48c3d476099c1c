/*
 * Keeps one platform::ConfiguredFolder per facility, made from its outDir at construction. Every
 * answer path below it is built from the facility's folder name and the kind's folder name, and
 * both writes and the start-up clean-up go only through these recorded folders.
 */
#include "intake/hl7/HL7AnswerFolders.h"

#include "config/HL7Facility.h"

#include <cerrno>

HL7AnswerFolders::HL7AnswerFolders(const std::vector<const Config::HL7Facility*>& facilities) {
    for (const Config::HL7Facility* facility : facilities) {
        // Null entries are skipped, and a facility given twice keeps its first record, since
        // try_emplace does not replace.
        if (facility != nullptr) outDirs_.try_emplace(facility, facility->getOutDir());
    }
}

std::vector<platform::ConfiguredFolder::Cleaned> HL7AnswerFolders::removeLeftTemporaries() const {
    std::vector<platform::ConfiguredFolder::Cleaned> cleaned;
    for (const auto& [facility, outDir] : outDirs_) {
        // Other facility types get no folders cleaned; each FILE facility adds two results, accept
        // acknowledgement first.
        if (facility->getType() != Config::FacilityType::FILE) continue;
        for (const Kind kind : {Kind::AcceptAcknowledgement, Kind::ApplicationAcknowledgement}) {
            cleaned.push_back(outDir.removeLeftTemporaries({facility->getFolderName(), folderName(kind)}, ".hl7"));
        }
    }
    return cleaned;
}

const char* HL7AnswerFolders::folderName(Kind kind) {
    return kind == Kind::AcceptAcknowledgement ? "accept acknowledgement" : "application acknowledgement";
}

platform::ConfiguredFolder::Written HL7AnswerFolders::write(const Config::HL7Facility& facility, Kind kind,
                                                            const std::string& stem, std::string_view bytes) const {
    const std::vector<std::string> below{facility.getFolderName(), folderName(kind)};
    const auto recorded = outDirs_.find(&facility);
    if (recorded == outDirs_.end()) {
        // Where its outDir led at the start is not known: nothing is written
        // rather than follow whatever it leads to now.
        platform::ConfiguredFolder::Written refused;
        refused.opening.folder = facility.getOutDir();
        refused.opening.error = EINVAL;
        // This is the path the answer would have had, so the failure can name it.
        refused.file = facility.getOutDir() / below[0] / below[1] / (stem + ".hl7");
        return refused;
    }
    return recorded->second.writeNewFile(below, stem, ".hl7", bytes, platform::Folder::Sync::Durable);
}
