/*
 * Carries out the actions of an incoming order or patient message and writes each answer into
 * response_. processOrder requires an ORC; processOrderControls then reads the trigger of every
 * ORC and dispatches the new, cancel and change handlers by segment position. Each handler
 * combines the job store (jobs_), the order bookkeeping and the field mapping, and passes its
 * outcome to answerOrder, which responds and logs. Patient updates and merges go through
 * updatePatient and mergePatient, which change jobs and then record the message header. Only
 * newOrder wraps its steps in a transaction of its own here.
 */
#include "intake/hl7/HL7OrderHandling.h"

#include "database/WorklistJobStore.h"
#include "hl7tk/HL7Message.h"
#include "intake/hl7/HL7BuilderContext.h"
#include "intake/hl7/HL7ResponseBuilder.h"
#include "stdext/Condition.h"
#include "stdext/Logging/Log.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <utility>

HL7OrderHandling::HL7OrderHandling(HL7OrderContext& context, HL7OrderFieldMapping& fieldMapping, HL7OrderJobs& jobs,
                                   HL7OrderBookkeeping& bookkeeping, HL7Message& response)
    : context_(context), fieldMapping_(fieldMapping), jobs_(jobs), bookkeeping_(bookkeeping), response_(response) {}

// Every answer of the message goes through a builder on response_, so a message with several ORCs
// makes one respond call per ORC.
void HL7OrderHandling::respond(const HL7Message& message, const char* ackStatus, const char* eventText) {
    // All the builder's work happens in its constructor.
    const HL7ResponseBuilder builder(&message, ackStatus, eventText, "", "", "", &response_,
                                     HL7BuilderContext::fromProcess(context_.mapping()));
}

// ---- orders -----------------------------------------------------------------------

void HL7OrderHandling::processOrder(const HL7Message& message) {
    // Only the presence of some ORC is checked here. Without one, the message gets a single error
    // answer and nothing is stored.
    if (message.findSegment("ORC", 0) == nullptr) {
        respond(message, "error", "data error");
        stdext::getLog().warning(fmt::format("<{}> INCOMING MESSAGE ({}): ORC segment is missing", context_.controlId(),
                                             context_.messageType()));
        return;
    }
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({}): verified order request", context_.controlId(),
                                       context_.messageType()));
    processOrderControls(message);
}

void HL7OrderHandling::processOrderControls(const HL7Message& message) {
    const HL7Message::SegmentList& segments = message.getSegments();
    // Each ORC on its own: looked up, stored and answered; a failing one
    // neither stops nor undoes the others.
    for (std::size_t position = 0; position < segments.size(); ++position) {
        // position is the index in the whole segment list, which is the form orderSegmentsAt and
        // the field mapping take. It is not a count of ORCs.
        if (segments[position]->getName() != "ORC") continue;
        const std::string trigger = fieldMapping_.getTriggerValue(message, position);
        // The trigger is read per ORC, so one message can mix new, cancel and change orders. An
        // unrecognised trigger answers an error for that ORC only.
        switch (MappingConfiguration::getAction(trigger, context_.findMessageMapping())) {
            case Action::New:
                handleNewOrder(message, position);
                break;
            case Action::Delete:
                handleCancelOrder(message, position);
                break;
            case Action::Modify:
                handleModifyOrder(message, position);
                break;
            case Action::Unknown:
                respond(message, "error", "data error");
                stdext::getLog().warning(fmt::format("<{}> INCOMING MESSAGE ({}): unknown order control (ORC-1) : {}",
                                                     context_.controlId(), context_.messageType(), trigger));
                break;
        }
    }
}

void HL7OrderHandling::handleNewOrder(const HL7Message& message, std::size_t orcPosition) {
    // OrderAnswer holds, in this order, the kind, the accepted answer, the accepted log text and
    // the refused answer. A refused new order is therefore answered "unable to accept order".
    answerOrder(message, newOrder(message, orcPosition),
                {"new", "order accepted", "order accepted & OK", "unable to accept order"});
}

void HL7OrderHandling::handleCancelOrder(const HL7Message& message, std::size_t orcPosition) {
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({})(cancel): cancel order(s)", context_.controlId(),
                                       context_.messageType()));
    answerOrder(message, cancelOrder(message, orcPosition),
                {"cancel", "canceled as requested", "order canceled as requested", "unable to cancel"});
}

void HL7OrderHandling::handleModifyOrder(const HL7Message& message, std::size_t orcPosition) {
    stdext::getLog().debug(fmt::format("<{}> INCOMING MESSAGE ({})(update): update order(s)", context_.controlId(),
                                       context_.messageType()));
    answerOrder(message, modifyOrder(message, orcPosition),
                {"update", "changed as requested", "changed as requested", "unable to change"});
}

// Accepted and refused answers use the same builder; only the ack status, the text and the log
// level differ.
void HL7OrderHandling::answerOrder(const HL7Message& message, bool done, const OrderAnswer& answer) {
    if (done) {
        respond(message, "accept", answer.accepted);
        stdext::getLog().info(fmt::format("<{}> INCOMING MESSAGE ({})({}): {}", context_.controlId(),
                                          context_.messageType(), answer.kind, answer.acceptedLog));
    } else {
        respond(message, "rejected", answer.refused);
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({})({}): {} (rollback datasource changes)",
                                           context_.controlId(), context_.messageType(), answer.kind, answer.refused));
    }
}

bool HL7OrderHandling::newOrder(const HL7Message& message, std::size_t orcPosition) {
    auto& log = stdext::getLog();
    auto notCreated = [&] {
        log.error(fmt::format("<{}> INCOMING MESSAGE ({})(new): failed to create worklist job ", context_.controlId(),
                              context_.messageType()));
        return false;
    };
    // The job and its rows are one write transaction: a sender told "not
    // accepted" finds nothing of the order stored, and one commit makes the
    // accepted order durable. The job store and the bookkeeping nest in it.
    if (context_.dataSource().open(false).bad()) return notCreated();
    bool begun = false;
    const OFCondition result = context_.dataSource().runTransaction([&] {
        // Both a transaction that never started and a body that failed give a bad result; begun
        // tells the two apart.
        begun = true;
        // The job comes first because recordNewOrder takes the accession number that the mapping
        // gave this ORC while building the job.
        if (!jobs_.storeJob(message, orcPosition, Action::New)) {
            notCreated();
            return stdext::makeCondition(Database::DatasourceError::QueryFailed);
        }
        if (!bookkeeping_.recordNewOrder(message, orcPosition)) {
            log.error(
                fmt::format("<{}> INCOMING MESSAGE ({})(new): the order is not recorded; its worklist job is "
                            "rolled back",
                            context_.controlId(), context_.messageType()));
            return stdext::makeCondition(Database::DatasourceError::QueryFailed);
        }
        return OFCondition(EC_Normal);
    });
    // A failed begin has logged its cause; the job was never built.
    if (!begun) return notCreated();
    // Once the transaction has begun, result carries the body's condition or the commit's; the
    // body has already logged its own failures.
    return result.good();
}

bool HL7OrderHandling::cancelOrder(const HL7Message& message, std::size_t orcPosition) {
    auto failed = [this] {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({})(cancel): failed to cancel worklist job ",
                                           context_.controlId(), context_.messageType()));
        return false;
    };
    // The job first, for the accession number the mapping gives this order:
    // the order's row was made with it.
    const std::optional<Database::WorklistJob> job = fieldMapping_.buildJob(message, orcPosition);
    const HL7OrderSegments order = HL7OrderContext::orderSegmentsAt(message, orcPosition);
    if (!job || order.orc == nullptr) return failed();
    // This must follow buildJob for the same ORC. Otherwise the mapped number is not there to
    // take, and ORC-2.1 or ORC-3.1 is used instead.
    const std::string accession = bookkeeping_.orderAccessionNumber(*order.orc);
    // Only an open order is cancelled; its job stays otherwise.
    if (order.obr == nullptr || bookkeeping_.findOpenOrderRecord(accession) == "0") return false;
    // The row goes only after the job: a cancel whose delete failed finds
    // its order open when it is sent again.
    if (!jobs_.changeOrderJob(*job, Action::Delete)) return failed();
    // Deleting the job may have taken the request, and the row with it.
    return bookkeeping_.deleteOrderRecord(accession);
}

bool HL7OrderHandling::modifyOrder(const HL7Message& message, std::size_t orcPosition) {
    // storeJob with Modify changes the job from the message. The bookkeeping step then needs an
    // open order row, and its result alone decides the answer.
    if (!jobs_.storeJob(message, orcPosition, Action::Modify)) {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({})(update): failed to update worklist job ",
                                           context_.controlId(), context_.messageType()));
        return false;
    }
    return bookkeeping_.recordOrderChange(message, orcPosition);
}

// ---- patients ---------------------------------------------------------------------

void HL7OrderHandling::handlePatientUpdate(const HL7Message& message) {
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({}): patient update", context_.controlId(), context_.messageType()));
    // NotStored is answered accept too; only Failed is answered with an error.
    switch (updatePatient(message)) {
        case PatientUpdate::Updated:
            respond(message, "accept", "");
            stdext::getLog().info(fmt::format("<{}> INCOMING MESSAGE ({}): patient successfully updated",
                                              context_.controlId(), context_.messageType()));
            break;
        case PatientUpdate::NotStored:
            respond(message, "accept", "");
            break;
        case PatientUpdate::Failed:
            respond(message, "error", "");
            stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): error by patient update",
                                               context_.controlId(), context_.messageType()));
            break;
    }
}

void HL7OrderHandling::handlePatientMerge(const HL7Message& message) {
    stdext::getLog().debug(
        fmt::format("<{}> INCOMING MESSAGE ({}): patient merge", context_.controlId(), context_.messageType()));
    if (mergePatient(message)) {
        respond(message, "accept", "");
        stdext::getLog().info(fmt::format("<{}> INCOMING MESSAGE ({}): patient successfully merged",
                                          context_.controlId(), context_.messageType()));
    } else {
        respond(message, "error", "");
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): error by patient merge", context_.controlId(),
                                           context_.messageType()));
    }
}

HL7OrderHandling::PatientUpdate HL7OrderHandling::updatePatient(const HL7Message& message) {
    auto failed = [this] {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): failed to update patient demographic data ",
                                           context_.controlId(), context_.messageType()));
        return PatientUpdate::Failed;
    };
    // Position 0 is passed because a patient message has no order position; "ORC" and "OBR" then
    // name its first two segments.
    const std::optional<Database::WorklistJob> job = fieldMapping_.buildJob(message, 0);
    if (!job) return failed();
    const std::string patientId = Database::WorklistJobStore::getAttributeValue(job->patient(), "patient_id");
    // nullopt means the look-up failed and is answered with an error. false means no patient has
    // that ID, and nothing is changed.
    const std::optional<bool> stored = jobs_.isPatientStored(patientId);
    if (!stored) return failed();
    if (!*stored) {
        stdext::getLog().info(
            fmt::format("<{}> INCOMING MESSAGE ({}): no stored patient has the ID '{}'; nothing was changed",
                        context_.controlId(), context_.messageType(), patientId));
        return PatientUpdate::NotStored;
    }
    if (!jobs_.changeOrderJob(*job, Action::Modify)) return failed();
    // The header row is written only after the job change has succeeded.
    return bookkeeping_.recordMessageHeader(message) ? PatientUpdate::Updated : PatientUpdate::Failed;
}

bool HL7OrderHandling::mergePatient(const HL7Message& message) {
    auto failed = [this] {
        stdext::getLog().error(fmt::format("<{}> INCOMING MESSAGE ({}): failed to merge patients", context_.controlId(),
                                           context_.messageType()));
        return false;
    };
    const tinyxml2::XMLElement* mapping = context_.findMessageMapping();
    const tinyxml2::XMLElement* data = mapping != nullptr ? mapping->FirstChildElement("Data") : nullptr;
    if (data == nullptr) return failed();
    // Both IDs come from the same rules: the new one from the (0010,0020) rule, the prior one from
    // the last rule with text.
    const std::string newId = fieldMapping_.getMergePatientId(data, message, true);
    const std::string priorId = fieldMapping_.getMergePatientId(data, message, false);
    // Only two empty IDs stop the merge here; a single empty ID is still passed on to
    // mergePatients.
    if (newId.empty() && priorId.empty()) return failed();
    if (!jobs_.mergePatients(priorId, newId)) return failed();
    return bookkeeping_.recordMessageHeader(message);
}
