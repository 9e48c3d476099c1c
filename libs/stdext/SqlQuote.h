#pragma once

#include <string>

// The value as a single-quoted SQL string literal, every quote in it doubled:
// O'Brien -> 'O''Brien'. This is the one way a value reaches SQL that is
// composed as text; the result is safe inside such a statement whatever the
// value holds. Pure: any thread.
std::string sqlQuote(const std::string& value);

// The same for a terminated text; a null pointer gives '' like an empty text.
std::string sqlQuote(const char* value);
