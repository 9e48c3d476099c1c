#pragma once

#include <string>

// Parts of a text divided at a one-byte delimiter, numbered from 1.
//
// n delimiters give n + 1 parts: "a^^c" has the parts "a", "" and "c"; an
// empty text is one empty part. Any byte may serve as the delimiter, so UTF-8
// text splits at an ASCII delimiter without harm. HL7 code uses these on field
// values with the component ("^") and subcomponent ("&") delimiters.
//
// Pure functions: any thread.

// Part index of text; empty when the text has fewer parts or index is 0.
//   splitPart("a^b^c", 2, '^') == "b";  splitPart("a^b", 3, '^') == ""
std::string splitPart(std::string text, unsigned index, char delimiter);

// text with value appended to part index; missing parts up to index are added
// empty, each with its own delimiter. Delimiters of text are all kept. An index
// below 1 names no part: text comes back unchanged.
//   appendToSplitPart("a^b", "x", 1, '^') == "ax^b"
//   appendToSplitPart("a^b", "x", 4, '^') == "a^b^^x"
std::string appendToSplitPart(std::string text, std::string value, int index, char delimiter);
