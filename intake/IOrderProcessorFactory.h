#pragma once

#include <memory>
#include <string>

class wlHL7OrderProcessor;
class wlPlainTextProcessor;

namespace Database {
class wlDatasource;
}

// What the order intake needs to store an order: a processor for each HL7
// message and for each plain-text order file, each working on worklist.db.
// The intake declares it and is handed an implementation when its modules
// are made: the program's provider factory, or a test's own.
//
// Threads: the create operations may run on any number of threads at once,
// one connection per thread.
class IOrderProcessorFactory {
public:
    virtual ~IOrderProcessorFactory() = default;

    // The processor of one plain-text order file, numbered messageId by the
    // file handler, with the program's mapping configuration and settings.
    // Null when none can be made (the factory logs why, or nothing when it
    // is not ready yet).
    virtual std::unique_ptr<wlPlainTextProcessor> createPlainTextProcessor(unsigned int messageId) = 0;

    // The processor of the HL7 message with that control ID (MSH-10), with
    // the program's mapping configuration and job settings, on the connection
    // the caller keeps for the messages it handles one after another: when
    // connection is empty, a new data source is made into it first. The
    // processor borrows the connection and leaves it open; the caller closes
    // it when it stops, and drops it after a processor threw. Null when none
    // can be made: the connection is then left as it was or, when no data
    // source could be made, stays empty (the next message tries again).
    virtual std::unique_ptr<wlHL7OrderProcessor> createHL7OrderProcessor(
        const std::string& controlId, std::unique_ptr<Database::wlDatasource>& connection) = 0;
};
