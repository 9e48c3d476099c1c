#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <vector>

// Writes the values a response gives back (read from worklist.db as UTF-8)
// into the data set of a DICOM response, each encoded in the character set of
// the item it goes into: every response that answers with stored values (the
// C-FIND responses, the MPPS N-GET answer) writes them here.
//
// The only escape sequences of a response are the code extensions its own
// character set writes. A stored ESC (U+001B) is none of them: written as it
// is, a modality's decoder would read what follows in another set. It is left
// out of the value, with one warning per attribute and request.
//
// One request at a time, on the thread of its association.
class ResponseValueWriter {
public:
    // What the warning says the ESC is left out of.
    enum class Answer {
        QueryResponses,  // the responses of a C-FIND
        SingleResponse,  // the one response of an N-GET
    };

    // position of put: no place known.
    static constexpr unsigned long noPosition = ~0UL;

    // log lines start with "SCP-<associationId>: ".
    ResponseValueWriter(int associationId, Answer answer) : associationId_(associationId), answer_(answer) {}

    // A new request: every attribute is warned of again.
    void startRequest() { escapesReported_.clear(); }

    // Writes value (UTF-8; a value that is not is read leniently) as tag into
    // item, encoded in item's character set, which it may extend
    // (dcmtools::putAndInsertWString), and replacing an element of tag that
    // item holds. position: where item holds the element of tag already (a
    // response that is a copy of a search mask), to take the value in place;
    // noPosition, or a position that holds another element, looks the
    // element up. Any ESC is left out of the value, with the warning (once
    // per attribute until startRequest). Returns the condition of the write;
    // logs no failure.
    OFCondition put(DcmItem& item, const DcmTag& tag, const std::string& value, unsigned long position = noPosition);

private:
    // Warns that a stored value of tag held ESC, once per attribute and request.
    void reportEscape(const DcmTag& tag);

    const int associationId_;
    const Answer answer_;
    // The attributes whose stored ESC this request has warned of.
    std::vector<DcmTagKey> escapesReported_;
};
