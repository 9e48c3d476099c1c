#pragma once

// The default documents embedded in the program (link corvane_resources), to
// be read with platform::findResource(DefaultDocumentType, id) and written
// out byte for byte when the file is missing.
namespace resources {

constexpr int DefaultDocumentType = 256;
constexpr int MappingDocumentId = 101;       // mapping.xml: UTF-8 with byte-order mark, CR LF
constexpr int DictionariesDocumentId = 102;  // dictionaries.xml: UTF-8, CR LF

}  // namespace resources
