/*
 * Matches each call given to before() against an ordered rule list, which can return an error, end
 * the process or run a step. One mutex guards the rules and counts; after() takes no lock.
 */
#include "tests/support/faulty_calls.h"

#include <algorithm>
#include <string_view>
#include <unistd.h>

namespace km::test {

FaultyCalls::FaultyCalls(std::vector<Rule> rules)
{
    for (Rule& rule : rules)
        add(std::move(rule));
}

int FaultyCalls::add(Rule rule)
{
    const std::lock_guard hold(mutex_);
    rules_.push_back({ std::move(rule), 0 });
    // This index is what counted() and another rule's armedBy expect.
    return int(rules_.size()) - 1;
}

int FaultyCalls::calls() const
{
    const std::lock_guard hold(mutex_);
    return calls_;
}

int FaultyCalls::counted(int rule) const
{
    const std::lock_guard hold(mutex_);
    return rules_.at(std::size_t(rule)).count;
}

bool FaultyCalls::isAbout(const Rule& rule, const Site& site)
{
    if (rule.call && *rule.call != site.call)
        return false;
    if (!rule.nameContains.empty()
        && (site.name == nullptr
            || std::string_view(site.name).find(rule.nameContains) == std::string_view::npos))
        return false;
    return !rule.when || rule.when(site);
}

bool FaultyCalls::armed(const Rule& rule) const
{
    // Negative armedBy means armed from the start.
    return rule.armedBy < 0 || rules_.at(std::size_t(rule.armedBy)).count >= rule.armedAfter;
}

int FaultyCalls::before(const Site& site)
{
    std::function<int(const Site&)> step;
    {
        const std::lock_guard hold(mutex_);
        ++calls_;
        for (Counted& counted : rules_) {
            const Rule& rule = counted.rule;
            if (!armed(rule) || !isAbout(rule, site))
                continue;
            // With from 3 and at empty, matches 1 and 2 pass and later ones are chosen.
            const int number = ++counted.count;
            const bool chosen = rule.at.empty()
                ? number >= rule.from
                : std::find(rule.at.begin(), rule.at.end(), number) != rule.at.end();
            // A rule without effect only counts and the walk continues; an acting rule ends it, so
            // later rules don't count this call.
            if (!chosen || (rule.err == 0 && !rule.exitCode && !rule.run))
                continue;
            if (rule.exitCode)
                ::_exit(*rule.exitCode);
            if (rule.err != 0)
                return rule.err;
            step = rule.run;
            break;
        }
    }
    // The lock is released by now, so the step can call back into this object without deadlock.
    return step ? step(site) : 0;
}

void FaultyCalls::after(const Site& site, long long result)
{
    if (afterEach)
        afterEach(site, result);
}

} // namespace km::test
