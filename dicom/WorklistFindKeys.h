#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <vector>

// Which attributes a Modality Worklist C-FIND matches, which it returns and in
// which sequence, and what fills an empty sequence of the request. Process-wide
// constants: any thread.
class WorklistFindKeys {
public:
    // A matching key: its tag, and the sequence whose first item holds it
    // (inSequence) or none (top level).
    struct MatchingKey {
        DcmTagKey tag;
        bool inSequence;
        DcmTagKey sequenceTag;  // meaningful only when inSequence
    };

    // A return key: its tag and the sequence that holds it, (FFFF,FFFF) for
    // the top level. An attribute is a return key only in its own context.
    struct ReturnKey {
        DcmTagKey context;
        DcmTagKey tag;
    };

    // The keys that fill an empty sequence: tag, and, for a nested sequence,
    // the sequence whose keys fill its one item.
    struct ExpansionKey {
        DcmTagKey tag;
        bool isSequence;
    };

    // The 17 matching keys, in the order the query visits them.
    static const std::vector<MatchingKey>& matchingKeys();
    // The 83 return keys.
    static const std::vector<ReturnKey>& returnKeys();
    // The keys inserted into the first item of an empty sequence; empty for a
    // sequence that is not expanded.
    static const std::vector<ExpansionKey>& sequenceExpansion(const DcmTagKey& sequence);

    // Whether element, held by the first item of enclosingSequence (null for
    // the top level), is a matching key or a return key there.
    static bool isMatchingKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence);
    static bool isReturnKey(const DcmTagKey& tag, const DcmTagKey* enclosingSequence);
};
