#pragma once

#include "dicom/wlDimseStatus.h"

#include "database/wlDatasource.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The checks of request attributes a provider makes, from the DICOM settings
// checkRequirementType and checkValueRepresentation (both on by default). The
// settings never change while the server runs, so a provider takes them once,
// when it is made.
struct wlProviderChecks {
    bool checkRequirementType = true;      // off: every attribute counts as optional (type 3)
    bool checkValueRepresentation = true;  // off: values are read, never tested against their VR
};

// The checks as configured (Config::Settings::instance()), for whoever makes a
// provider.
wlProviderChecks configuredProviderChecks();

// The base of the data providers (C-FIND, MPPS N-CREATE and N-SET, MPPS N-GET):
// one provider serves one DIMSE request, the MPPS N-CREATE/N-SET provider the
// requests of one association, one after the other.
//
// It owns its own database connection (the MPPS N-CREATE/N-SET provider
// none: it writes through the MPPS writer), knows the association number
// that begins every log line ("SCP-<id>: "), keeps the elements a status
// detail is built from, checks request attributes against their requirement
// type and value representation, and reads values as UTF-8 text.
//
// Threads and lifetime: made for one request (the MPPS provider: for an
// association) by the provider factory, with a fresh, unopened data source
// (or none), used by that association's thread only, deleted when the
// request (the association) is done. The destructor closes the data source.
class wlProviderDicom {
public:
    // Requirement types of CheckAttribute (PS3.4 10.1, "types" 1 to 3).
    enum RequirementType : std::uint16_t {
        NotAllowed = 0,
        Required = 1,            // present with a value
        RequiredMayBeEmpty = 2,  // present, possibly empty
        Optional = 3,
    };

    // The condition codes of CheckAttribute (module 0, error status); a value
    // that violates its VR keeps the value check's own code (106).
    static constexpr unsigned short codeReadFailed = 1;
    static constexpr unsigned short codeElementMissing = 110;
    static constexpr unsigned short codeMissing = 120;
    static constexpr unsigned short codeEmpty = 121;

    // checks: the configured ones (configuredProviderChecks) in the server.
    // datasource: owned, unopened (may be null for a provider that needs no
    // database); last, as the provider factory hands it over. The
    // status-detail elements start absent.
    wlProviderDicom(int associationId, wlProviderChecks checks, std::unique_ptr<Database::wlDatasource> datasource);
    // Closes the data source (ignoring the result) and deletes it with the
    // status-detail elements.
    virtual ~wlProviderDicom();
    wlProviderDicom(const wlProviderDicom&) = delete;
    wlProviderDicom& operator=(const wlProviderDicom&) = delete;

    // Adds a copy of element to the status detail of status (creating the
    // detail data set when status has none; an element with the same tag is
    // replaced) and returns "Status Detail:" with the element's printout, for
    // the caller to log. Only AT (Offending Element) and LO (Error Comment)
    // are taken: any other VR adds nothing and returns the line
    // "AddStatusDetail: unsupported status detail type: <VR>". A value longer
    // than its VR allows is added all the same, with an "INTERNAL ERROR" line.
    // A null element returns an empty text and leaves status alone.
    std::string AddStatusDetail(wlDimseStatus& status, const DcmElement* element);

    // Checks the top-level attribute tag of dataset against its requirement
    // type and, when checkValueRepresentation is on, its VR:
    //   absent, type 1 or 2:        120 "The DICOM tag (gggg,eeee) has to be present"
    //   present, type 0:            Normal, with the warning "Skipping checks
    //                               for DICOM tag (gggg,eeee), because it is not allowed"
    //   value cannot be read:       1 "Problem getting value from DICOM tag (gggg,eeee): <why>"
    //   value violates its VR:      106 "DICOM tag (gggg,eeee) violates its value
    //                               representation: <the value check's text>"
    //   element gone after reading: 110, the same text with "DICOM element is
    //                               not present!"
    //   present and empty, type 1:  121 "An empty value for DICOM tag (gggg,eeee) is forbidden"
    // With checkRequirementType off every type counts as 3. Every failure is
    // also logged at error level. A null dataset counts as holding nothing.
    OFCondition CheckAttribute(const DcmTagKey& tag, std::uint16_t requirementType, DcmItem* dataset);

    // The value of tag in item (searchIntoSub: also in its sequences) as UTF-8
    // text. A US attribute gives all its numbers joined by "\" (empty when
    // absent); any other VR is decoded from the character set of the item that
    // holds it (DcmUnicodeValues.h). value is left as it was when the element
    // is absent or empty and when the read fails; the result is the read's
    // condition. Logs nothing.
    static OFCondition findAndGetString(DcmItem& item, const DcmTag& tag, std::string& value, bool searchIntoSub);

    // Appends tag as the next value of the unsupported keys (created when
    // missing).
    void addUnsupportedKey(const DcmTagKey& tag);

    // The Offending Element and Error Comment for a status detail, or null
    // while they hold no value. Owned by the provider.
    DcmAttributeTag* getOffendingElements() const;
    DcmLongString* getErrorComment() const;
    // The attributes the C-FIND mask check removed as unsupported, or null
    // while there is none.
    DcmAttributeTag* getUnsupportedKeys() const;

    // Empties item when it holds any element; null is allowed.
    static void clearDataset(DcmItem* item);

    // The value operations of the C-FIND query builder:
    // - padTimeValue: a value of a TM attribute shorter than 6 characters is
    //   padded with '0' on the right to 6 ("0930" gives "093000"); other tags
    //   and longer values stay.
    // - stripTimeFraction: cut at the first '.' ("101500.5" gives "101500").
    // - splitRange: the texts before and after the first '-' ("0800-1200"
    //   gives "0800" and "1200"); an empty side stays empty ("-0930" gives ""
    //   and "0930"). A text without '-' is all lower bound.
    struct Range {
        std::string lower;
        std::string upper;
    };
    static void padTimeValue(const DcmTagKey& tag, std::string& value);
    static void stripTimeFraction(std::string& value);
    static Range splitRange(std::string_view range);
    // A value read from worklist.db as wide text. The order intake writes
    // UTF-8; a value that is not (a file written by other software) is read
    // with U+FFFD for what cannot be decoded rather than failing the request.
    static std::wstring storedValueToWide(const std::string& value);

protected:
    int associationId() const { return associationId_; }
    const wlProviderChecks& checks() const { return checks_; }
    // The request's data source; null only when none was given.
    Database::wlDatasource* datasource() const { return datasource_.get(); }

    // Deletes the three status-detail elements and makes them anew, empty (a
    // new request starts without the last one's error comment).
    void resetStatusDetailElements();
    // Replaces the Error Comment's value (made when missing).
    void setErrorComment(const std::string& text);

private:
    std::unique_ptr<Database::wlDatasource> datasource_;
    int associationId_;
    wlProviderChecks checks_;
    // The status-detail elements, all (0000,0901) Offending Element but the
    // last, (0000,0902) Error Comment; each null until made.
    std::unique_ptr<DcmAttributeTag> unsupportedKeys_;
    std::unique_ptr<DcmAttributeTag> offendingElements_;
    std::unique_ptr<DcmLongString> errorComment_;
};
