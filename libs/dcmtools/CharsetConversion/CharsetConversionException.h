#pragma once

#include <stdexcept>
#include <string>

// Failures of CCharsetConversion. They carry only their message text.

// Base of every character-set conversion failure.
class CCharsetConversionException : public std::runtime_error {
public:
    explicit CCharsetConversionException(const std::string& message) : std::runtime_error(message) {}
};

// The requested character set is unknown, or bytes cannot be read in the
// selected one.
class CCharsetConversionExceptionNoTable : public CCharsetConversionException {
public:
    using CCharsetConversionException::CCharsetConversionException;
};

// Reserved for a character set that is known but not supported; nothing raises
// it at present.
class CCharsetConversionExceptionNoSupportedTable : public CCharsetConversionException {
public:
    using CCharsetConversionException::CCharsetConversionException;
};
