#pragma once

// The one seam the tests put between a run and the system. A test lists rules; each names the
// calls it is about (a kind of call, a name that holds a text, a test of the test's own) and
// which of those by their count (the Nth, some of them, or the Nth and every later one), and what
// happens there: the call fails with an errno, the process ends with a code, or a step of the
// test runs (to hold the call, to note it, to change the drive). A rule with none of these only
// counts its calls; a hook told after each call lets a test record what a run did. Calls from
// every thread of the run are counted under one lock; a step of the test runs outside it, so a
// step that holds one call holds no other thread's.

#include "engine/sys/sys.h"

#include <climits>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace km::test {

class FaultyCalls final : public SystemCalls {
public:
    struct Rule {
        // The calls the rule is about: of this kind (none: of every kind), whose name holds this
        // text, and for which the test's own check holds; all three when given.
        std::optional<Call> call {};
        std::string nameContains {};
        std::function<bool(const Site&)> when {};
        // Which of those it acts on, counted from 1: the ones listed, or when none are listed
        // the one numbered from and every later one.
        std::vector<int> at {};
        int from = 1;
        // It acts only once the rule numbered armedBy (its place in the list) has counted
        // armedAfter calls; the rules are looked at in their order, so a rule listed before the
        // one that arms it does not yet see the call that does.
        int armedBy = -1;
        int armedAfter = 1;
        // What it does: fails the call with err, ends the process with exitCode, or runs the
        // step, which fails the call with the errno it returns unless that is 0.
        int err = 0;
        std::optional<int> exitCode {};
        std::function<int(const Site&)> run {};
    };

    FaultyCalls() = default;
    explicit FaultyCalls(std::vector<Rule> rules);

    // Adds a rule at the end of the list and says its number.
    int add(Rule rule);
    // The calls the run made, every kind, and those a rule counted.
    int calls() const;
    int counted(int rule) const;
    // Told after each call that was made, with its result (or minus its errno).
    std::function<void(const Site&, long long)> afterEach;

protected:
    int before(const Site& site) override;
    void after(const Site& site, long long result) override;

private:
    struct Counted {
        Rule rule;
        int count = 0;
    };
    static bool isAbout(const Rule& rule, const Site& site);
    bool armed(const Rule& rule) const;

    mutable std::mutex mutex_;
    std::vector<Counted> rules_;
    int calls_ = 0;
};

} // namespace km::test
