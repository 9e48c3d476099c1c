/*
 * A DcmBaseSCP for tests whose public policy fields steer each hook it overrides: whether
 * Initialize fails, which calling titles pass, whether the service is available, whether the
 * Verification context is accepted, how associations are handled, and which hooks throw. Log and
 * report hooks append to vectors under one mutex, and the accessors copy out under the same lock,
 * so a test thread can read while server threads write. Cleanup waits on a gate that holdCleanup
 * closes and releaseCleanup opens, and only then sets cleanedUp.
 */
#pragma once

#include "dcmtools/network/DcmBaseSCP.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace dcmtools_testing {

// A server with a policy the test sets before Run, and a memory of its log
// lines and reports.
class TestScp : public DcmBaseSCP {
public:
    // EchoLoop answers C-ECHO requests until the peer goes quiet or sends another command,
    // ReturnNormal ends handling at once with success, and Throw raises from the handler.
    enum class Handling { EchoLoop, ReturnNormal, Throw };

    struct Line {
        int level;
        int assocId;  // -1 for a server-wide line
        std::string text;
    };

    // Policy, set before Run.
    bool initializeFails = false;
    // Membership is an exact std::set lookup, so "SCU" and "scu" both pass but "Scu" is refused.
    std::set<std::string> callingAETitles = {"SCU", "OTHER", "scu"};
    bool serviceAvailable = true;
    // The atomic fields can be changed while server threads read them; the plain ones are read
    // without a lock.
    std::atomic<bool> serviceThrows{false};
    std::atomic<bool> acknowledgeReportThrows{false};
    std::atomic<bool> limitThrows{false};
    bool acceptVerification = true;
    Handling handling = Handling::EchoLoop;

    // Set only after the gate opens, so it stays false while a test holds clean-up.
    std::atomic<bool> cleanedUp{false};

    // Holds Run in its clean-up (before it reports stopped) until released,
    // so that a test sees the server while it is still stopping.
    void holdCleanup() {
        std::lock_guard lock(gateMutex_);
        // Takes effect only if set before Cleanup reaches its wait; a Cleanup already past the
        // wait is not held.
        cleanupHeld_ = true;
    }
    void releaseCleanup() {
        {
            std::lock_guard lock(gateMutex_);
            cleanupHeld_ = false;
        }
        // The predicate wait rechecks cleanupHeld_, so a release that comes before Cleanup waits
        // lets it pass without blocking.
        gate_.notify_all();
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can iterate while the server keeps appending.
        return lines_;
    }
    bool hasLine(int level, int assocId, const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const Line& line : lines_) {
            // All three must match exactly; use -1 as assocId for a server-wide line.
            if (line.level == level && line.assocId == assocId && line.text == text) return true;
        }
        return false;
    }
    std::vector<std::string> texts(int level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const Line& line : lines_) {
            if (line.level == level) result.push_back(line.text);
        }
        return result;
    }
    std::vector<int> reports(char kind) const {
        std::lock_guard lock(mutex_);
        // 'Q' gives requests, 'A' acknowledgements, and any other character falls through to
        // rejections, so reports('X') returns rj_.
        return kind == 'Q' ? rq_ : kind == 'A' ? ac_ : rj_;
    }

    int GetMaxAssociations() const override {
        // Throws in place of the base limit while limitThrows is set.
        if (limitThrows) throw std::runtime_error("limit broke");
        return DcmBaseSCP::GetMaxAssociations();
    }

protected:
    OFCondition Initialize() override {
        if (initializeFails) return OFCondition(0, 1, OF_error, "settings unusable");
        return EC_Normal;
    }
    OFCondition Cleanup() override {
        {
            std::unique_lock lock(gateMutex_);
            // Blocks the thread running Cleanup for as long as cleanupHeld_ stays true.
            gate_.wait(lock, [this] { return !cleanupHeld_; });
        }
        cleanedUp = true;
        return EC_Normal;
    }
    bool CheckCallingAETitle(const char* title) override { return callingAETitles.count(title) != 0; }
    // Exact, case-sensitive comparison with this server's own AE title.
    bool CheckCalledAETitle(const char* title) override { return std::string(title) == GetAETitle(); }
    bool IsServiceAvailable(T_ASC_Parameters*) override {
        if (serviceThrows) throw std::runtime_error("policy broke");
        return serviceAvailable;
    }
    const char* GetRespondingAETitle(int, T_ASC_Association*) override { return nullptr; }

    OFCondition NegotiateAssociation(int, T_ASC_Association* assoc) override {
        const char* abstract[] = {UID_VerificationSOPClass};
        const char* transfer[] = {UID_LittleEndianImplicitTransferSyntax};
        // A count of 0 passes no abstract syntax, so the Verification context is left unaccepted.
        return ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, abstract, acceptVerification ? 1 : 0,
                                                               transfer, 1);
    }

    OFCondition HandleAssociation(int, T_ASC_Association* assoc) override {
        if (handling == Handling::ReturnNormal) return EC_Normal;
        if (handling == Handling::Throw) throw std::runtime_error("handler broke");
        // The loop leaves only through a return: no announced data, a failed receive or send, or
        // any command other than C-ECHO-RQ.
        for (;;) {
            if (!WaitForPeerData(assoc)) return DIMSE_NODATAAVAILABLE;
            T_ASC_PresentationContextID id = 0;
            T_DIMSE_Message message{};
            // Reached only after WaitForPeerData reports data. The response goes back on the same
            // presentation context id that was received.
            OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &id, &message, nullptr, nullptr);
            if (cond.bad()) return cond;
            if (message.CommandField != DIMSE_C_ECHO_RQ) return DIMSE_BADCOMMANDTYPE;
            cond = DIMSE_sendEchoResponse(assoc, id, &message.msg.CEchoRQ, STATUS_Success, nullptr);
            if (cond.bad()) return cond;
        }
    }

    // Server-wide lines are stored with assocId -1.
    void Log(int level, const std::string& text) override { add(level, -1, text); }
    void LogAssociation(int level, int assocId, const std::string& text) override { add(level, assocId, text); }
    void ReportAssociationRQ(int assocId, T_ASC_Parameters*) override { report(rq_, assocId); }
    void ReportAssociationAC(int assocId, T_ASC_Parameters*) override {
        // Throws before recording, so ac_ does not hold the id of a report that threw.
        if (acknowledgeReportThrows) throw std::runtime_error("report broke");
        report(ac_, assocId);
    }
    void ReportAssociationRJ(int assocId, T_ASC_Parameters*) override { report(rj_, assocId); }

private:
    void add(int level, int assocId, const std::string& text) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, assocId, text});
    }
    // Appends to whichever of rq_, ac_ or rj_ is passed in, under the same mutex that the readers
    // take.
    void report(std::vector<int>& list, int assocId) {
        std::lock_guard lock(mutex_);
        list.push_back(assocId);
    }

    mutable std::mutex mutex_;  // guards lines_, rq_, ac_ and rj_
    std::mutex gateMutex_;      // guards cleanupHeld_
    std::condition_variable gate_;
    bool cleanupHeld_ = false;
    std::vector<Line> lines_;
    std::vector<int> rq_, ac_, rj_;
};

}  // namespace dcmtools_testing
