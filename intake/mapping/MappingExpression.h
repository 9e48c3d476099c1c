#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

// The regular expressions of mapping.xml, run on order texts.
//
// Expressions are compiled at each use with Boost.Xpressive's default
// (ECMAScript) syntax and no flags; inline modifiers such as "(?x-sm)" in the
// expression are the library's. The texts they run on come from files anyone
// with write access to the import folder can drop, and the engine recurses
// once per character for some patterns (a captured "(.|\n)*"), so a thread
// that runs them installs ExpressionLimits: a search that comes close to the
// end of the thread's stack is ended with ExpressionTooDeep instead of
// overflowing it, and a stop request ends a running search with
// MappingStopped. Without limits installed, expressions run unchecked.
//
// Pure apart from the limits of the calling thread: any thread.

// One entry per match of an expression, in text order: the texts of capture
// groups 1 to N of that match (N = the expression's number of groups), a group
// that took no part giving an empty text. The whole match is not part of it.
using ExpressionMatches = std::vector<std::vector<std::string>>;

// Appends an entry to out for every match of expression in text, walking the
// successive matches over the whole text. Throws what compiling or matching
// throws (boost::xpressive::regex_error, ExpressionTooDeep, MappingStopped,
// std::bad_alloc); the entries appended before stay in out.
void searchExpression(const std::string& text, const std::string& expression, ExpressionMatches& out);

// The format applied to every match of expression in text, the results
// joined and the text outside the matches left out (regex_replace with
// format_no_copy and format_all: "$1", "$&", "\g<name>", conditionals and the
// rest of the library's format syntax). No match gives "". Throws as
// searchExpression.
std::string formatExpression(const std::string& text, const std::string& expression, const std::string& format);

// A search came too close to the end of its thread's stack.
class ExpressionTooDeep : public std::runtime_error {
public:
    ExpressionTooDeep() : std::runtime_error("the expression recursed too deep for the thread's stack") {}
};

// The mapping running on this thread was asked to stop. Deliberately not a
// std::exception: handlers that take any failure of an expression as "no
// match" let it pass (catch it first and rethrow), so that it ends the whole
// mapping.
class MappingStopped {};

// The limits of the expressions run on the calling thread while the object
// lives. Made on the thread that runs them, never shared; they nest (the
// inner ones hold until they are destroyed).
class ExpressionLimits {
public:
    // Room left at the end of the stack for what runs after the check: the
    // rest of the matcher's frame, the unwinding, the log line.
    static constexpr std::size_t StackReserve = std::size_t{1} << 20;

    // stopRequested: set by another thread to stop the mapping; it must outlive
    // this object. The stack's end is taken from the calling thread.
    explicit ExpressionLimits(const std::atomic<bool>& stopRequested);
    ~ExpressionLimits();
    ExpressionLimits(const ExpressionLimits&) = delete;
    ExpressionLimits& operator=(const ExpressionLimits&) = delete;

    // Throws MappingStopped when a stop was requested, ExpressionTooDeep when
    // frame lies below the usable part of the stack.
    void check(const void* frame) const;

    // The lowest frame address a search may reach on this thread.
    const char* stackFloor() const { return floor_; }

private:
    const std::atomic<bool>& stopRequested_;
    const char* floor_ = nullptr;
    const ExpressionLimits* previous_;
};

// Throws MappingStopped when the limits of the calling thread say so; nothing
// without limits. For the steps between expressions.
void checkMappingStop();
