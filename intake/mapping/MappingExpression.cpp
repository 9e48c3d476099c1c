#include "intake/mapping/MappingExpression.h"

#include "platform/Thread.h"

#include <boost/iterator/iterator_adaptor.hpp>
#include <boost/xpressive/xpressive.hpp>

#include <algorithm>
#include <iterator>

namespace {

namespace xp = boost::xpressive;

// The limits installed on this thread; null: none.
thread_local const ExpressionLimits* currentLimits = nullptr;

// The sanitizers cannot follow the engine as deep as the stack allows: ASan
// ignores the stack clean-up of an exception thrown more than 64 MiB deep and
// then reports false errors, and TSan's shadow call stack ends after a few MiB
// of such frames. Their builds stop the search earlier; the program's build
// uses the whole stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SanitizerDepthLimit = std::size_t{48} << 20;
#elif defined(__SANITIZE_THREAD__)
constexpr std::size_t SanitizerDepthLimit = std::size_t{2} << 20;
#else
constexpr std::size_t SanitizerDepthLimit = 0;
#endif

// A position in the order text that checks the thread's limits on every step,
// so that a search that recurses or backtracks for long is stopped from
// within: the engine moves its positions in every match attempt.
class CheckedPosition : public boost::iterator_adaptor<CheckedPosition, std::string::const_iterator> {
public:
    CheckedPosition() = default;
    explicit CheckedPosition(std::string::const_iterator position) : iterator_adaptor_(position) {}

private:
    friend class boost::iterator_core_access;

    void increment() {
        checkLimits();
        ++base_reference();
    }
    void decrement() {
        checkLimits();
        --base_reference();
    }
    void advance(difference_type n) {
        checkLimits();
        base_reference() += n;
    }

    static void checkLimits() {
        if (const ExpressionLimits* limits = currentLimits) limits->check(__builtin_frame_address(0));
    }
};

using Regex = xp::basic_regex<CheckedPosition>;

}  // namespace

ExpressionLimits::ExpressionLimits(const std::atomic<bool>& stopRequested)
    : stopRequested_(stopRequested), previous_(currentLimits) {
    const platform::StackRange stack = platform::currentThreadStack();
    if (stack.low != nullptr) {
        std::size_t usable = static_cast<std::size_t>(stack.high - stack.low);
        usable = usable > StackReserve ? usable - StackReserve : 0;
        if (SanitizerDepthLimit != 0) usable = std::min(usable, SanitizerDepthLimit);
        floor_ = stack.high - usable;
    }
    currentLimits = this;
}

ExpressionLimits::~ExpressionLimits() {
    currentLimits = previous_;
}

void ExpressionLimits::check(const void* frame) const {
    if (stopRequested_.load(std::memory_order_relaxed)) throw MappingStopped();
    if (static_cast<const char*>(frame) < floor_) throw ExpressionTooDeep();
}

void checkMappingStop() {
    if (const ExpressionLimits* limits = currentLimits) limits->check(__builtin_frame_address(0));
}

void searchExpression(const std::string& text, const std::string& expression, ExpressionMatches& out) {
    checkMappingStop();
    const Regex regex = Regex::compile(expression);
    const xp::regex_iterator<CheckedPosition> end;
    for (xp::regex_iterator<CheckedPosition> match(CheckedPosition(text.begin()), CheckedPosition(text.end()), regex);
         match != end; ++match) {
        std::vector<std::string> groups;
        groups.reserve(match->size() > 0 ? match->size() - 1 : 0);
        for (std::size_t group = 1; group < match->size(); ++group) groups.push_back((*match)[group].str());
        out.push_back(std::move(groups));
    }
}

std::string formatExpression(const std::string& text, const std::string& expression, const std::string& format) {
    checkMappingStop();
    const Regex regex = Regex::compile(expression);
    std::string result;
    xp::regex_replace(std::back_inserter(result), CheckedPosition(text.begin()), CheckedPosition(text.end()), regex,
                      format, xp::regex_constants::format_no_copy | xp::regex_constants::format_all);
    return result;
}
