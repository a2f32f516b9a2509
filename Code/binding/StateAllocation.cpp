/*
 * Passes each allocation request of a state made by sol::state on to the allocator recorded for
 * it.
 */
#include "binding/StateAllocation.h"

namespace sol::detail
{

void* AllocateForState(void* data, void* block, size_t oldSize, size_t size) noexcept
{
    const auto& allocation = *static_cast<const StateAllocation*>(data);
    // Forward and ForwardData are set before this function is installed, so the first request
    // already has them.
    return allocation.Forward(allocation.ForwardData, block, oldSize, size);
}

} // namespace sol::detail
