/*
 * Counts held descriptors against a share of RLIMIT_NOFILE; each give that leaves room emits
 * freed, not only the one that ends exhaustion.
 */
#include "daemon/vx_descriptor_budget.hpp"

#include <algorithm>

const std::size_t vx_descriptor_budget_t::reserved_;

vx_descriptor_budget_t::vx_descriptor_budget_t()
{
    read_limit();
}

std::size_t vx_descriptor_budget_t::share_of(rlim_t nofile)
{
    // The kernel allows no more than about a million descriptors a process.
    const rlim_t bounded = std::min<rlim_t>(nofile, rlim_t(1) << 20);
    // A limit of 1024 gives (1024 - 32) / 2 = 496; 32 or less gives 0, where the unsigned
    // subtraction could wrap.
    return bounded > reserved_ ? static_cast<std::size_t>(bounded - reserved_) / 2 : 0;
}

void vx_descriptor_budget_t::read_limit()
{
    rlimit rl;
    // On failure the previous limit stands.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = share_of(rl.rlim_cur);
}

void vx_descriptor_budget_t::take()
{
    ++held;
    read_limit();
}

void vx_descriptor_budget_t::give()
{
    if (held != 0)
        --held;
    read_limit();
    if (!exhausted() && !freed.empty())
        freed();
}
