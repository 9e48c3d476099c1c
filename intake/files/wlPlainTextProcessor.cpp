/*
 * Maps one plain-text message file into worklist jobs. mapFile checks the size, then runs prepare
 * and parse on a worker thread with its own stack size, waiting at most maxMappingTime and raising
 * a stop flag when that time runs out. prepare picks the mapping ID, converts the bytes to UTF-8
 * by that mapping's code page and splits the text into orders. parse maps each order through the
 * Data rules (mapDataNode, mapSubnodes, regexFormat, translateValue) into a WorklistJob and stores
 * it by the action the trigger picks. ok_ carries failure from step to step, and content_ holds
 * the whole file, then each order in turn.
 */
#include "intake/files/wlPlainTextProcessor.h"

#include "intake/mapping/MappingConfiguration.h"

#include "config/MappingSettings.h"
#include "database/WorklistJobStore.h"
#include "platform/Thread.h"
#include "stdext/CodePageConversion.h"
#include "stdext/Logging/Log.h"
#include "stdext/StringUtils.h"
#include "stdext/SystemServices.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace {

// Debug lines carry whole order texts: they are only put together when the
// log writes them.
template <class... Args>
void debugLine(fmt::format_string<Args...> format, Args&&... args) {
    stdext::Log& log = stdext::getLog();
    if (log.level() >= stdext::LogLevel::Debug) log.debug(fmt::format(format, std::forward<Args>(args)...));
}

// A debug line with a whole order text below it, its own lines kept.
template <class... Args>
void debugDump(const std::string& dump, fmt::format_string<Args...> format, Args&&... args) {
    stdext::Log& log = stdext::getLog();
    if (log.level() >= stdext::LogLevel::Debug) {
        log.debugWithDump(fmt::format(format, std::forward<Args>(args)...), dump);
    }
}

// tinyxml2 gives null both for a missing attribute and for an element without text; either becomes
// an empty string here.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// False both when the attribute is missing and when its text differs; the comparison is exact and
// case-sensitive, so "True" does not count.
bool hasAttributeValue(const tinyxml2::XMLElement* element, const char* name, const char* value) {
    const char* text = element->Attribute(name);
    return text != nullptr && std::strcmp(text, value) == 0;
}

// An expression of a rule as it is compiled: every white-space character
// removed wherever it stands, so rules may be laid out over several lines.
std::string withoutWhitespace(std::string expression) {
    // Space plus tab, line feed, vertical tab, form feed and carriage return are dropped; a space
    // meant to be matched goes too, so "a b" compiles as "ab".
    std::erase_if(expression, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    return expression;
}

// One number of a tag, written in hexadecimal (a "0x" prefix allowed); the low
// 16 bits count. Empty when the attribute is missing or holds no number.
std::optional<Uint16> readTagNumber(const tinyxml2::XMLElement* rule, const char* name) {
    const char* text = rule->Attribute(name);
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    // Base 16, so "0010" gives 16 and "0x7FE0" gives 0x7FE0; text after the digits is ignored
    // ("10zz" gives 0x10), and "12345" keeps only 0x2345 after the mask.
    const unsigned long value = std::strtoul(text, &end, 16);
    // No digit was read at all, for example an empty attribute or "zz".
    if (end == text) return std::nullopt;
    return static_cast<Uint16>(value & 0xFFFFu);
}

std::optional<DcmTagKey> readTag(const tinyxml2::XMLElement* rule) {
    const std::optional<Uint16> group = readTagNumber(rule, "group");
    const std::optional<Uint16> element = readTagNumber(rule, "element");
    if (!group || !element) return std::nullopt;
    return DcmTagKey(*group, *element);
}

// The enclosing sequence tag of a rule that stands in no sequence.
const DcmTagKey NoSequence(0xFFFF, 0xFFFF);

// Logs an expression that could not be compiled or run; called inside the
// handler of its exception. A stop request is no failure of the expression
// and passes on.
void reportFailedExpression(const std::string& prefix, const std::string& expression) {
    stdext::Log& log = stdext::getLog();
    try {
        // Rethrows the exception being handled so it can be sorted by type; reached outside a
        // catch block, this would end the program through std::terminate.
        throw;
    } catch (const MappingStopped&) {
        // Passes the stop out of the caller's catch (...), up to the worker lambda in mapFile,
        // which ends the mapping without a further line.
        throw;
    } catch (const ExpressionTooDeep&) {
        log.error(fmt::format("{} Regular expression failed: {}", prefix, expression));
        log.warning(
            fmt::format("{} The expression recursed too deep for the order text; a repeated group that "
                        "captures, such as (.|\\n)*, recurses once per character: write it as (?:.|\\n)*",
                        prefix));
    } catch (...) {
        log.error(fmt::format("{} Regular expression failed: {}", prefix, expression));
    }
}

}  // namespace

wlPlainTextProcessor::wlPlainTextProcessor(std::uint32_t messageId, Environment environment,
                                           std::unique_ptr<Database::wlDatasource> datasource)
    : datasource_(std::move(datasource)), messageId_(messageId), environment_(std::move(environment)) {}

wlPlainTextProcessor::~wlPlainTextProcessor() {
    // Null when none was handed in; only a datasource that exists is closed.
    if (datasource_) datasource_->close();
}

std::string wlPlainTextProcessor::logPrefix() const {
    // For message ID 42 the prefix is "<42>".
    return fmt::format("<{}>", messageId_);
}

std::string wlPlainTextProcessor::fileNameExtension(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    // filename() drops the folders, so a dot in a folder name never counts: "in.x/a.b.csv" gives
    // "csv", "README" and "name." give an empty extension.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string wlPlainTextProcessor::sizeRefusalText(const std::filesystem::path& file, std::uint64_t size,
                                                  std::uint32_t maxFileSizeKiB) {
    return fmt::format("Refused message file {}: its size of {} bytes exceeds the limit of {} KiB (maxFileSize)",
                       file.string(), size, maxFileSizeKiB);
}

bool wlPlainTextProcessor::mapFile(const std::filesystem::path& file, const std::string& content) {
    stdext::Log& log = stdext::getLog();
    const std::uint64_t maxFileSize = environment_.settings.getMaxFileSize();
    // The limit is in KiB and 0 switches it off: with 512 the limit is 524288 bytes, so a file of
    // 524289 bytes is refused unmapped.
    if (maxFileSize != 0 && content.size() > maxFileSize * 1024) {
        log.error(fmt::format("{} {}", logPrefix(), sizeRefusalText(file, content.size(), maxFileSize)));
        return false;
    }
    const std::string extension = fileNameExtension(file);

    // Handed to the worker's ExpressionLimits; only the timeout path below sets it.
    std::atomic<bool> stopRequested{false};
    bool result = false;
    platform::Thread worker;
    // The worker captures this frame's locals by reference, so every path after a successful start
    // joins before returning.
    const bool started = worker.start(
        "plain-text-map",
        [&] {
            const ExpressionLimits limits(stopRequested);
            try {
                prepare(content, extension);
                result = parse();
            } catch (const MappingStopped&) {
                // The waiting thread has said why.
            } catch (const std::exception& e) {
                log.error(fmt::format("{} Mapping failed: {}", logPrefix(), e.what()));
            }
            // Runs after any outcome, also after an exception, so no half-mapped job outlives the
            // mapping.
            currentJob_.reset();
        },
        MappingStackSize);
    if (!started) {
        log.error(fmt::format("{} Cannot start the mapping of message file {}: {}", logPrefix(), file.string(),
                              getLastErrorText()));
        return false;
    }

    const std::uint32_t maxMappingTime = environment_.settings.getMaxMappingTime();
    // 0 means wait without limit; otherwise seconds become milliseconds, capped one below Infinite
    // so a huge setting never turns into the infinite value: 30 gives 30000, 5000000 s is capped.
    const std::uint32_t timeoutMs = maxMappingTime == 0
                                        ? platform::Infinite
                                        : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                              std::uint64_t{maxMappingTime} * 1000, platform::Infinite - 1));
    if (!worker.waitFor(timeoutMs)) {
        log.error(fmt::format("{} Gave up mapping message file {} after {} s (maxMappingTime)", logPrefix(),
                              file.string(), maxMappingTime));
        stopRequested.store(true, std::memory_order_relaxed);
        // No timeout here: this waits until the worker has seen the stop and left, since it still
        // uses this frame's locals.
        worker.join();
        return false;
    }
    worker.join();
    // result is read only after the join, so the worker's write is complete.
    return result;
}

void wlPlainTextProcessor::prepare(const std::string& content, const std::string& extension) {
    const std::string prefix = logPrefix();
    debugLine("{} Prepare message parsing and mapping to a worklist job", prefix);
    fileExtension_ = extension;
    mappingId_.clear();
    // An empty file leaves content_ and orders_ as they are, and ok_ false makes the later steps
    // do nothing but log.
    if (content.empty()) {
        ok_ = false;
        stdext::getLog().warning(fmt::format("{} Canceled mapping because message is empty", prefix));
        return;
    }
    // The mapping is chosen on the file's own bytes.
    content_ = content;
    determineMappingId();
    debugDump(content_, "{} Original message content:", prefix);
    // Needs mappingId_ first, because the code page is resolved for that mapping; splitting and
    // every rule expression then run on the UTF-8 text.
    content_ = codePageToUtf8(resolveCodePage(environment_.mapping, environment_.settings, mappingId_), content_);
    debugDump(content_, "{} Converted message content (UTF-8):", prefix);
    // Runs even when no mapping ID was found; with ok_ false it only logs.
    splitOrders();
}

void wlPlainTextProcessor::determineMappingId() {
    const std::string prefix = logPrefix();
    debugLine("{} Determining mapping configuration used to parse message file", prefix);

    // Three sources in turn, each tried only when the ones before found nothing: the configured
    // ID, the file name extension, then the content identifiers.
    if (const char* preset = environment_.settings.getMappingID(); preset[0] != '\0') {
        // Used as it stands: a preset that mapping.xml lacks fails when the
        // mapping is looked up.
        mappingId_ = preset;
        debugLine("{} Found pre-configured mapping ID in configuration file: {}", prefix, mappingId_);
    }
    if (mappingId_.empty()) {
        mappingId_ = environment_.mapping.getMappingIdByExtension(fileExtension_.c_str());
        if (!mappingId_.empty()) debugLine("{} Found mapping ID by comparing file extensions: {}", prefix, mappingId_);
    }
    if (mappingId_.empty()) {
        debugLine("{} Check file content", prefix);
        // In the order of their IDs, not of the document.
        for (const auto& [id, identifier] : environment_.mapping.getContentIdentifiers()) {
            debugLine("{} * ID: \"{}\" -- ({})", prefix, id, identifier);
            ExpressionMatches matches;
            // An empty identifier, or one whose search fails without matching, leaves matches
            // empty, so that ID is passed over; the first ID whose expression finds anything wins.
            regexSearch(content_, identifier, matches);
            if (!matches.empty()) {
                mappingId_ = id;
                break;
            }
        }
        if (!mappingId_.empty()) {
            debugLine("{} Found mapping ID by file content: {}", prefix, mappingId_);
        } else {
            stdext::getLog().warning(fmt::format("{} Found no mapping ID", prefix));
        }
    }
    ok_ = !mappingId_.empty();
}

bool wlPlainTextProcessor::regexSearch(const std::string& text, const std::string& expression,
                                       ExpressionMatches& out) const {
    // The return value says only whether an expression was given; a search that throws still
    // returns true.
    if (expression.empty()) {
        debugLine("{} No regular expression defined", logPrefix());
        out.clear();
        return false;
    }
    const std::size_t before = out.size();
    try {
        searchExpression(text, expression, out);
    } catch (...) {
        reportFailedExpression(logPrefix(), expression);
        // When the failed search added nothing, out is cleared altogether; partial matches it did
        // add are kept.
        if (out.size() == before) out.clear();
    }
    return true;
}

void wlPlainTextProcessor::splitOrders() {
    const std::string prefix = logPrefix();
    stdext::Log& log = stdext::getLog();
    if (!ok_) {
        log.warning(fmt::format("{} Canceled message splitting", prefix));
        return;
    }
    // May clear ok_ itself, when mapping.xml has no Mapping or DataSets node for the ID; parse
    // then maps nothing.
    const std::string splitter = findMessageSplitter();
    if (!splitter.empty()) {
        ExpressionMatches matches;
        regexSearch(content_, splitter, matches);
        if (matches.empty()) {
            log.warning(fmt::format("{} No valid message found after splitting", prefix));
            ok_ = false;
            return;
        }
        for (auto& groups : matches) {
            // Each group of each match becomes one order, in match order: a splitter with two
            // groups matching three times gives six orders.
            for (auto& group : groups) orders_.push_back(std::move(group));
        }
    } else {
        // Without a splitter the whole converted text is the single order.
        orders_.push_back(content_);
    }
    log.info(fmt::format("{} Found {} order(s) in message file", prefix, orders_.size()));
    if (orders_.empty()) {
        // A splitter that matched without capturing anything: nothing of the
        // file would be stored, so it must not count as done.
        log.warning(fmt::format("{} No order found in message file", prefix));
        ok_ = false;
    }
}

std::string wlPlainTextProcessor::findMessageSplitter() {
    const std::string prefix = logPrefix();
    stdext::Log& log = stdext::getLog();
    debugLine("{} Search message splitter to split message into multiple orders", prefix);
    const tinyxml2::XMLElement* dataSets = nullptr;
    if (ok_) {
        const tinyxml2::XMLElement* mapping = environment_.mapping.findMapping(mappingId_.c_str());
        if (mapping == nullptr) {
            ok_ = false;
            log.error(fmt::format("{} Cannot find 'Mapping' node with ID '{}' in mapping.xml", prefix, mappingId_));
        } else if (dataSets = mapping->FirstChildElement("DataSets"); dataSets == nullptr) {
            ok_ = false;
            log.error(fmt::format("{} Cannot find 'DataSets' node for '{}' in mapping.xml", prefix, mappingId_));
        }
    }
    // The attribute must be exactly "true"; the splitter is the DataSets text as written, without
    // the white-space removal that rule expressions get.
    if (ok_ && hasAttributeValue(dataSets, "multipledatasets", "true")) {
        std::string splitter = orEmpty(dataSets->GetText());
        debugLine("{} Found message splitter: {}", prefix, splitter);
        return splitter;
    }
    debugLine("{} No message splitter found", prefix);
    return {};
}

bool wlPlainTextProcessor::parse() {
    const std::string prefix = logPrefix();
    stdext::Log& log = stdext::getLog();
    log.info(fmt::format("{} Start parsing order(s)", prefix));

    const tinyxml2::XMLElement* mapping = nullptr;
    const tinyxml2::XMLElement* data = nullptr;
    if (ok_) {
        mapping = environment_.mapping.findMapping(mappingId_.c_str());
        if (mapping == nullptr) {
            ok_ = false;
            log.error(fmt::format("{} Cannot find 'Mapping' node with ID '{}' in mapping.xml", prefix, mappingId_));
        } else if (data = mapping->FirstChildElement("Data"); data == nullptr) {
            ok_ = false;
            log.error(fmt::format("{} Cannot find 'Data' node for '{}' in mapping.xml", prefix, mappingId_));
        }
    }

    // Strictly in file order; the first order that fails ends the file.
    for (std::size_t index = 0; ok_ && index < orders_.size(); ++index) {
        checkMappingStop();
        content_ = orders_[index];
        debugDump(content_, "{} Parsing", prefix);
        // Each order gets a fresh job, so no attribute carries over from the order before.
        currentJob_ = std::make_unique<Database::WorklistJob>(mappingId_, environment_.jobs);
        // Every order is mapped in full, also one that is cancelled or changed.
        mapDataNode(data, NoSequence, content_);
        checkMappingStop();
        // Orders stored before a failing one are not undone by this loop.
        ok_ = storeCurrentJob(mapping);
        currentJob_.reset();
    }

    if (ok_) return true;
    log.error(fmt::format("{} Mapping failed", prefix));
    return false;
}

bool wlPlainTextProcessor::storeCurrentJob(const tinyxml2::XMLElement* mapping) {
    Database::WorklistJobStore store(datasource_.get(), environment_.jobs);
    const std::string identifier = findActionIdentifier(mapping);
    // The identifier from the trigger selects the action; Unknown falls through to the error line
    // below.
    switch (MappingConfiguration::getAction(identifier, mapping)) {
        case MappingConfiguration::Action::New:
            return store.insertJob(*currentJob_);
        case MappingConfiguration::Action::Delete:
            return store.deleteJob(*currentJob_);
        case MappingConfiguration::Action::Modify:
            return store.updateJob(*currentJob_);
        case MappingConfiguration::Action::Unknown:
            break;
    }
    stdext::getLog().error(fmt::format("{} Unknown action request", logPrefix()));
    return false;
}

std::string wlPlainTextProcessor::findActionIdentifier(const tinyxml2::XMLElement* mapping) const {
    const std::string prefix = logPrefix();
    stdext::Log& log = stdext::getLog();
    debugLine("{} Searching action identifier", prefix);
    const tinyxml2::XMLElement* actions = mapping->FirstChildElement("Actions");
    if (actions == nullptr) {
        log.warning(fmt::format("{} No actions defined in current mapping", prefix));
        return {};
    }
    const tinyxml2::XMLElement* trigger = actions->FirstChildElement("Trigger");
    if (trigger == nullptr) {
        log.warning(fmt::format("{} No action trigger defined in current mapping", prefix));
        return {};
    }
    ExpressionMatches matches;
    // The trigger runs on content_, the current order, as written; the error line appears only
    // when the trigger has no text.
    if (!regexSearch(content_, orEmpty(trigger->GetText()), matches)) {
        log.error(fmt::format("{} Failed to get action by regular expression trigger", prefix));
    }
    if (matches.empty()) {
        log.warning(fmt::format("{} Found no action with trigger", prefix));
        return {};
    }
    // A trigger without a capture group gives no identifier, which no
    // expected value matches.
    std::string identifier = matches.front().empty() ? std::string() : matches.front().front();
    debugLine("{} Found action identifier: {}", prefix, identifier);
    return identifier;
}

void wlPlainTextProcessor::mapDataNode(const tinyxml2::XMLElement* parent, const DcmTagKey& sequence,
                                       const std::string& text) {
    const std::string prefix = logPrefix();
    stdext::Log& log = stdext::getLog();
    // Rules are handled in document order, each one on the text given, which is the order or a
    // part of a multisequence.
    for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr;
         rule = rule->NextSiblingElement("DCMTag")) {
        const std::string label = dcmTagLabel(rule);
        const std::optional<DcmTagKey> tag = readTag(rule);

        if (hasAttributeValue(rule, "sequence", "true")) {
            debugLine("{} Handle sequence {}", prefix, label);
            if (!tag) {
                log.error(fmt::format("{} {} Cannot read the group and element of the rule", prefix, label));
                continue;
            }
            // Only the innermost sequence is passed on to the children.
            const bool hasChildRules = rule->FirstChildElement("DCMTag") != nullptr;
            if (hasAttributeValue(rule, "multisequence", "true")) {
                const tinyxml2::XMLElement* sequenceSets = rule->FirstChildElement("SequenceSets");
                const std::string splitter = sequenceSets != nullptr ? orEmpty(sequenceSets->GetText()) : "";
                std::vector<std::string> parts;
                // Without SequenceSets the splitter is empty and the whole text is one part; a
                // splitter giving three parts runs the children three times under the same
                // sequence tag.
                splitParts(text, splitter, parts);
                for (const std::string& part : parts) {
                    if (hasChildRules) mapDataNode(rule, *tag, part);
                }
            } else if (hasChildRules) {
                mapDataNode(rule, *tag, text);
            }
            debugLine("{} Finished sequence {}", prefix, label);
            continue;
        }

        debugLine("{} {} Searching order for a value", prefix, label);
        std::string value;
        if (const char* expressionText = rule->GetText(); expressionText != nullptr) {
            const std::string expression = withoutWhitespace(expressionText);
            debugLine("{} {} Using regular expression: {}", prefix, label, expression);
            // On a failing expression value stays empty, because regexFormat sets its output only
            // on success.
            regexFormat(text, expression, orEmpty(rule->Attribute("format")), value);
        } else {
            debugLine("{} {} Found no regular expression, looking for subnodes", prefix, label);
            // No expression of its own: the value is composed from the RegularExpression subnodes.
            mapSubnodes(rule, value);
        }
        if (value.empty()) {
            // A default is taken only for an empty value, and still passes through the dictionary
            // below.
            if (const char* fallback = rule->Attribute("default"); fallback != nullptr) {
                value = fallback;
                debugLine("{} {} Nothing found. Using configured default value: '{}'", prefix, label, value);
            }
        }
        std::string result;
        translateValue(rule, value, result);
        if (result != value) debugLine("{} {} Translated '{}' to '{}'", prefix, label, value, result);
        debugLine("{} {} Result: '{}'", prefix, label, result);

        // The tag is checked only after the value is computed, so a rule with an unreadable tag
        // still runs and logs its expressions before being skipped.
        if (!tag) {
            log.error(fmt::format("{} {} Cannot read the group and element of the rule", prefix, label));
            continue;
        }
        // Top-level rules pass NoSequence; rules below a sequence pass that sequence's tag.
        if (!currentJob_->insertAttribute(sequence, *tag, result)) {
            log.error(fmt::format("{} {}", prefix, currentJob_->takeLastError()));
        }
    }
}

void wlPlainTextProcessor::mapSubnodes(const tinyxml2::XMLElement* rule, std::string& result) const {
    const std::string prefix = logPrefix();
    // The format is the template the subnodes fill; without one result keeps what the caller
    // passed, which is empty from mapDataNode, so nothing is filled in.
    if (const char* format = rule->Attribute("format"); format != nullptr) result = format;
    int number = 0;
    for (const tinyxml2::XMLElement* subnode = rule->FirstChildElement("RegularExpression"); subnode != nullptr;
         subnode = subnode->NextSiblingElement("RegularExpression")) {
        // Placeholders count subnodes from 1: format "$2^$1" with subnodes finding "Doe" and
        // "John" gives "John^Doe".
        const std::string placeholder = fmt::format("${}", ++number);
        debugLine("{} {} Found subnode", prefix, placeholder);
        std::string value;
        if (const char* expressionText = subnode->GetText(); expressionText != nullptr) {
            const std::string expression = withoutWhitespace(expressionText);
            debugLine("{} {} Using subnode's regular expression: {}", prefix, placeholder, expression);
            // The whole order, also for a rule inside a part of a multisequence.
            regexFormat(content_, expression, orEmpty(subnode->Attribute("format")), value);
        } else {
            // A part the format does not carry (the shipped CSV mapping has
            // no middle name, title or suffix): empty, as its rule says.
            debugLine("{} {} Found no regular expression on subnode level", prefix, placeholder);
        }
        if (value.empty()) {
            if (const char* fallback = subnode->Attribute("default"); fallback != nullptr) {
                value = fallback;
                debugLine("{} {} Nothing found. Using subnode's default: {}", prefix, placeholder, value);
            }
        }
        std::string translated;
        translateValue(subnode, value, translated);
        if (translated != value) debugLine("{} {} Translated '{}' to '{}'", prefix, placeholder, value, translated);
        debugLine("{} {} Subnode's result: {}", prefix, placeholder, value);
        if (const char* name = subnode->Attribute("name"); name != nullptr) {
            // A named subnode also fills "\g<name>", before its numbered placeholder.
            replaceAll(result, fmt::format("\\g<{}>", name), translated, true);
        }
        replaceAll(result, placeholder, translated, true);
    }
}

bool wlPlainTextProcessor::regexFormat(const std::string& text, const std::string& expression,
                                       const std::string& format, std::string& out) const {
    if (expression.empty()) {
        stdext::getLog().warning(fmt::format("{} No regular expression defined", logPrefix()));
        out.clear();
        return false;
    }
    try {
        // out is assigned only when formatExpression returns; after a failure it keeps its earlier
        // value and true is still returned.
        out = formatExpression(text, expression, format);
    } catch (...) {
        reportFailedExpression(logPrefix(), expression);
    }
    return true;
}

void wlPlainTextProcessor::translateValue(const tinyxml2::XMLElement* rule, const std::string& value,
                                          std::string& out) const {
    out = value;
    const char* dictionary = rule->Attribute("dictionary");
    // With no dictionary attribute, or an empty one, the value is passed on unchanged.
    if (dictionary != nullptr && dictionary[0] != '\0') {
        environment_.mapping.getDictionaries().translate(dictionary, value, out);
    }
}

void wlPlainTextProcessor::splitParts(const std::string& text, const std::string& splitter,
                                      std::vector<std::string>& parts) const {
    const std::string prefix = logPrefix();
    // parts is appended to, not cleared; each group of each match is one part, so a splitter
    // finding nothing gives no parts and the children never run.
    if (!splitter.empty()) {
        debugLine("{} Use the following splitter to find and split repeating parts within the order: {}", prefix,
                  splitter);
        ExpressionMatches matches;
        regexSearch(text, splitter, matches);
        if (matches.empty()) debugLine("{} No matches found in message", prefix);
        for (auto& groups : matches) {
            for (auto& group : groups) parts.push_back(std::move(group));
        }
    } else {
        // No splitter: the whole text is the one part.
        parts.push_back(text);
    }
    debugLine("{} Split message into {} part(s)", prefix, parts.size());
}
