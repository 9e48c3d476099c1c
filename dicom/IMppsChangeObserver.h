#pragma once

#include <string>

// Told about every MPPS instance that an N-CREATE or N-SET has stored, before
// the response goes back to the modality. Observers are called on association
// threads, possibly by two associations at once: each implementation keeps
// concurrent notifications apart itself.
class IMppsChangeObserver {
public:
    virtual ~IMppsChangeObserver() = default;

    // sopInstanceUid: the stored instance; created: true after an N-CREATE,
    // false after an N-SET.
    virtual void notify(const std::string& sopInstanceUid, bool created) = 0;
};
