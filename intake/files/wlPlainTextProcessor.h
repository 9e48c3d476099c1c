#pragma once

#include "intake/mapping/MappingExpression.h"

#include "database/JobSettings.h"
#include "database/WorklistJob.h"
#include "database/wlDatasource.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class MappingConfiguration;

namespace Config {
class MappingSettings;
}

namespace tinyxml2 {
class XMLElement;
}

// Turns one plain-text order file (XML, CSV, GDT, HL7 text or any other text
// that a regular-expression mapping of mapping.xml describes) into worklist
// jobs: it chooses the mapping (the configured mapping ID, else by file
// extension, else by content), converts the text to UTF-8 from the mapping's
// code page, splits it into orders, maps each order's fields into a
// Database::WorklistJob through the mapping's Data rules, and stores, cancels
// or changes the job as the order's action trigger says. Plain-text files get
// no answer.
//
// One processor serves one file: the provider factory makes it with the
// file's message id (it names the file in every log line, "<id>") and a data
// source of its own; the plain-text file handler calls mapFile once and
// destroys it. mapFile runs the steps on a mapping thread of their own, with a
// large stack and a time limit, after refusing a file over the size limit;
// prepare and parse are those steps, and run on the calling thread when
// called directly (tests).
//
// Orders are handled in file order; the first order whose job cannot be
// stored ends the file, and the orders stored before it stay stored.
//
// Threads: one thread at a time uses a processor (mapFile's mapping thread
// while it runs). It reads the process-wide mapping configuration and
// settings, which nobody changes while it runs, and writes only through its
// own data source. Not copyable.
class wlPlainTextProcessor {
public:
    // What the processor reads of the program; all of it must outlive the
    // processor.
    struct Environment {
        const MappingConfiguration& mapping;      // mapping.xml and dictionaries.xml
        const Config::MappingSettings& settings;  // mappingID, codePage and the limits
        Database::JobSettings jobs;               // value checks and the sources of generated values
    };

    // The stack of the mapping thread: reserved address space, used only as
    // deep as the expressions recurse.
    static constexpr std::size_t MappingStackSize = std::size_t{256} << 20;

    // A processor for the file numbered messageId, owning datasource (not
    // null, unopened). Logs nothing.
    wlPlainTextProcessor(std::uint32_t messageId, Environment environment,
                         std::unique_ptr<Database::wlDatasource> datasource);
    // Closes the data source (its result is not looked at).
    ~wlPlainTextProcessor();

    wlPlainTextProcessor(const wlPlainTextProcessor&) = delete;
    wlPlainTextProcessor& operator=(const wlPlainTextProcessor&) = delete;

    // Maps the file whose directory entry is file and whose whole text, read
    // as the watcher reads it, is content. Returns true when every order was
    // mapped and stored: the file goes to "done"; false: it goes to "error".
    // - Over maxFileSize KiB: refused before any expression runs (error
    //   "<id> Refused message file <file>: its size of <n> bytes exceeds the
    //   limit of <m> KiB (maxFileSize)").
    // - The extension is the text after the last "." of the entry's file name
    //   (none: empty), as written: "ORDER.CSV" gives "CSV".
    // - prepare and parse run on a new thread with a stack of
    //   MappingStackSize, which ends a search that recurses too deep as a
    //   failed expression. The caller waits up to maxMappingTime seconds;
    //   past them the file is given up (error "<id> Gave up mapping message
    //   file <file> after <n> s (maxMappingTime)"), the mapping thread is told
    //   to stop, and the call returns false once that thread has ended. Orders
    //   stored before stay stored; the order being mapped is not stored.
    bool mapFile(const std::filesystem::path& file, const std::string& content);

    // Determines the mapping ID, converts the content from the mapping's code
    // page to UTF-8 and splits it into orders; the outcome is the ok flag,
    // which parse reads.
    void prepare(const std::string& content, const std::string& extension);

    // Maps and stores every order; true when the mapping was found and every
    // order's job-store operation succeeded. Ends with error "<id> Mapping
    // failed" otherwise.
    bool parse();

    // "<" + the message id in decimal + ">", the beginning of every log line.
    std::string logPrefix() const;

    // Appends one entry per match of expression in text to out (see
    // ExpressionMatches). Empty expression: debug "<id> No regular expression
    // defined", out emptied, false. A failing expression: error "<id> Regular
    // expression failed: <expression>", out emptied when nothing had matched
    // before; the result is still true, so it counts as no match.
    bool regexSearch(const std::string& text, const std::string& expression, ExpressionMatches& out) const;

    // The field mapping. mapDataNode maps every DCMTag child of parent, inside
    // the sequence tag ((FFFF,FFFF): none), over text, into the current job.
    void mapDataNode(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence, const std::string& text);
    // Fills result from the rule's format template and its RegularExpression
    // sub-nodes, which search the whole order.
    void mapSubnodes(const tinyxml2::XMLElement* rule, std::string& result) const;
    // out := the format applied to every match, joined (formatExpression).
    // Empty expression: warning, out := "", false. A failing expression: error
    // "<id> Regular expression failed: <expression>", out unchanged, true.
    bool regexFormat(const std::string& text, const std::string& expression, const std::string& format,
                     std::string& out) const;
    // out := value translated through the element's dictionary attribute, if
    // it names one.
    void translateValue(const tinyxml2::XMLElement* rule, const std::string& value, std::string& out) const;
    // The parts of a multisequence: every captured group of every match of
    // splitter; the whole text for an empty splitter.
    void splitParts(const std::string& text, const std::string& splitter, std::vector<std::string>& parts) const;

    // The mapping ID chosen by prepare; the orders it found.
    const std::string& mappingId() const { return mappingId_; }
    const std::vector<std::string>& orders() const { return orders_; }

    // "Refused message file <file>: its size of <size> bytes exceeds the
    // limit of <maxFileSizeKiB> KiB (maxFileSize)". Pure.
    static std::string sizeRefusalText(const std::filesystem::path& file, std::uint64_t size,
                                       std::uint32_t maxFileSizeKiB);

    // The extension of a file as the mapping compares it: the text after the
    // last "." of its file name, without the dot and in its own case; empty
    // when the name has no ".". Pure.
    static std::string fileNameExtension(const std::filesystem::path& file);

private:
    void determineMappingId();
    std::string findMessageSplitter();
    void splitOrders();
    std::string findActionIdentifier(const tinyxml2::XMLElement* mapping) const;
    // The job-store operation the order's action asks for; false when it fails
    // or the action is unknown.
    bool storeCurrentJob(const tinyxml2::XMLElement* mapping);

    bool ok_ = true;
    std::unique_ptr<Database::wlDatasource> datasource_;
    std::string mappingId_;
    std::string fileExtension_;
    // After prepare the whole text in UTF-8; during parse the order being mapped.
    std::string content_;
    std::vector<std::string> orders_;
    std::uint32_t messageId_;
    Environment environment_;
    // The job of the order being mapped; null outside the parse loop.
    std::unique_ptr<Database::WorklistJob> currentJob_;
};
