#pragma once

// How the plain-text order processor runs the expressions of mapping.xml,
// reduced to what the default documents' tests and benchmark need: the
// search of content identifiers, splitters and triggers, and the evaluation
// of a Data element's rules into values by tag path. Compile or match errors
// are thrown, so that a broken default expression fails its test.

#include "intake/mapping/MappingDictionaries.h"

#include "stdext/StringUtils.h"

#include <tinyxml2.h>
#include <boost/xpressive/xpressive.hpp>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace resources_test {

// One entry per match, in text order: the texts of capture groups 1 to N.
using Matches = std::vector<std::vector<std::string>>;

inline Matches regexSearch(const std::string& text, const std::string& expression) {
    namespace xp = boost::xpressive;
    const xp::sregex regex = xp::sregex::compile(expression);
    Matches matches;
    for (xp::sregex_iterator it(text.begin(), text.end(), regex), end; it != end; ++it) {
        std::vector<std::string> groups;
        for (std::size_t i = 1; i < it->size(); ++i) groups.push_back((*it)[static_cast<int>(i)].str());
        matches.push_back(std::move(groups));
    }
    return matches;
}

// The format applied to every match, joined; the text between matches left out.
inline std::string regexFormat(const std::string& text, const std::string& expression, const std::string& format) {
    namespace xp = boost::xpressive;
    const xp::sregex regex = xp::sregex::compile(expression);
    return xp::regex_replace(text, regex, format,
                             xp::regex_constants::format_no_copy | xp::regex_constants::format_all);
}

// Every captured group of every match, match by match; the whole text
// without a splitter.
inline std::vector<std::string> splitParts(const std::string& text, const std::string& splitter) {
    if (splitter.empty()) return {text};
    std::vector<std::string> parts;
    for (const auto& groups : regexSearch(text, splitter)) parts.insert(parts.end(), groups.begin(), groups.end());
    return parts;
}

inline std::string textOf(const tinyxml2::XMLElement* element) {
    const char* text = element != nullptr ? element->GetText() : nullptr;
    return text != nullptr ? text : "";
}

inline std::string attributeOf(const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value != nullptr ? value : "";
}

inline std::string withoutBlanks(std::string text) {
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return text;
}

// Rule values by path: "0010,0020", "0040,0100>0040,0002", and for the parts
// of a multisequence "0040,0100>0040,0008#1>0008,0100".
using Values = std::map<std::string, std::string>;

class RuleEvaluator {
public:
    RuleEvaluator(const MappingDictionaries& dictionaries, std::string order)
        : dictionaries_(dictionaries), order_(std::move(order)) {}

    Values evaluate(const tinyxml2::XMLElement* data) {
        values_.clear();
        map(data, "", order_);
        return values_;
    }

private:
    void map(const tinyxml2::XMLElement* parent, const std::string& prefix, const std::string& text) {
        for (const tinyxml2::XMLElement* rule = parent->FirstChildElement("DCMTag"); rule != nullptr;
             rule = rule->NextSiblingElement("DCMTag")) {
            const std::string key = prefix + attributeOf(rule, "group") + "," + attributeOf(rule, "element");
            if (attributeOf(rule, "sequence") == "true") {
                if (attributeOf(rule, "multisequence") == "true") {
                    int n = 0;
                    for (const std::string& part : splitParts(text, textOf(rule->FirstChildElement("SequenceSets")))) {
                        map(rule, key + "#" + std::to_string(++n) + ">", part);
                    }
                } else {
                    map(rule, key + ">", text);
                }
                continue;
            }
            std::string value;
            if (rule->GetText() != nullptr) {
                value = regexFormat(text, withoutBlanks(rule->GetText()), attributeOf(rule, "format"));
            } else {
                value = subnodes(rule);
            }
            if (value.empty() && rule->Attribute("default") != nullptr) value = attributeOf(rule, "default");
            values_[key] = translated(rule, value);
        }
    }

    std::string subnodes(const tinyxml2::XMLElement* rule) {
        std::string result = attributeOf(rule, "format");
        int n = 0;
        for (const tinyxml2::XMLElement* sub = rule->FirstChildElement("RegularExpression"); sub != nullptr;
             sub = sub->NextSiblingElement("RegularExpression")) {
            std::string placeholder = "$";  // in steps: GCC 12 misreads "..." + std::string as overlapping
            placeholder += std::to_string(++n);
            std::string value;
            if (sub->GetText() != nullptr) {
                value = regexFormat(order_, withoutBlanks(sub->GetText()), attributeOf(sub, "format"));
            }
            if (value.empty() && sub->Attribute("default") != nullptr) value = attributeOf(sub, "default");
            value = translated(sub, value);
            if (sub->Attribute("name") != nullptr) {
                std::string named = "\\g<";
                named += attributeOf(sub, "name");
                named += '>';
                replaceAll(result, named, value, true);
            }
            replaceAll(result, placeholder, value, true);
        }
        return result;
    }

    std::string translated(const tinyxml2::XMLElement* rule, std::string value) const {
        const std::string dictionary = attributeOf(rule, "dictionary");
        if (!dictionary.empty()) dictionaries_.translate(dictionary, value, value);
        return value;
    }

    const MappingDictionaries& dictionaries_;
    std::string order_;
    Values values_;
};

// The values that are not empty.
inline Values nonEmpty(const Values& values) {
    Values result;
    for (const auto& [key, value] : values) {
        if (!value.empty()) result.emplace(key, value);
    }
    return result;
}

}  // namespace resources_test
