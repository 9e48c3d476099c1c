/*
 * Maps a C run-time error number to a fixed English text by a linear search of a constant table of
 * number and text pairs. Any number the table lacks, 0 and negatives included, falls back to one
 * default text. The table is constexpr with static storage, so each returned pointer stays valid
 * for the whole program.
 */
#include "dcmtools/network/ErrnoText.h"

#include <algorithm>
#include <iterator>

namespace {

// Each number appears once in the table, so the first match found is the only one.
struct ErrnoEntry {
    int number;
    const char* text;
};

// The C run-time's numbering; 15, 26, 35 and 37 have no text of their own.
constexpr ErrnoEntry errnoTexts[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {3, "No such process"},
    {4, "Interrupted function"},
    {5, "I/O error"},
    {6, "No such device or address"},
    {7, "Argument list too long"},
    {8, "Exec format error"},
    {9, "Bad file number"},
    {10, "No spawned processes"},
    {11, "No more processes or not enough memory or maximum nesting level reached"},
    {12, "Not enough memory"},
    {13, "Permission denied"},
    {14, "Bad address "},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {18, "Cross-device link"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "Too many files open in system"},
    {24, "Too many open files"},
    {25, "Inappropriate I/O control operation"},
    {27, "File too large"},
    {28, "No space left on device"},
    {29, "Invalid seek"},
    {30, "Read-only file system"},
    {31, "Too many links"},
    {32, "Broken pipe"},
    {33, "Math argument"},
    {34, "Result too large"},
    {36, "Resource deadlock would occur"},
    {38, "Filename too long"},
    {39, "No locks available"},
    {40, "Function not supported"},
    {41, "Directory not empty"},
    {42, "Illegal byte sequence"},
    {80, "String was truncated"},
};

}  // namespace

const char* errnoText(int errnoValue) {
    // Linear scan of the 39 entries: for 12 it stops at "Not enough memory", for 15 it finds
    // nothing.
    auto entry = std::find_if(std::begin(errnoTexts), std::end(errnoTexts),
                              [errnoValue](const ErrnoEntry& e) { return e.number == errnoValue; });
    // A number with no entry, such as 15, leaves find_if at end, which selects the default text.
    return entry == std::end(errnoTexts) ? "No or unknown error" : entry->text;
}
