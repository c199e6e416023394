// Counters and injected faults of the host platform layer (see host_faults.h).
#include "hostplatform/host_faults.h"

#include <string.h>

namespace {

struct fault_plan {
    int skip;   // calls that still succeed before the fault
    int times;  // calls that fail then; < 0 without end; 0 off
    int value;
};

fault_plan plans[HOST_FAULT_POINTS];
unsigned long calls[HOST_FAULT_POINTS];
long records_outstanding;
void (*observer)(host_fault_point);

} // namespace

void host_fault_set(host_fault_point point, int skip, int times, int value)
{
    plans[point] = fault_plan{skip, times, value};
}

void host_fault_observe(void (*observe)(host_fault_point))
{
    observer = observe;
}

void host_fault_reset(void)
{
    memset(plans, 0, sizeof plans);
    memset(calls, 0, sizeof calls);
}

unsigned long host_calls(host_fault_point point)
{
    return calls[point];
}

long host_records_outstanding(void)
{
    return records_outstanding;
}

bool host_fault_hit(host_fault_point point, int *value)
{
    calls[point]++;
    if (observer != nullptr)
        observer(point);
    fault_plan &plan = plans[point];
    if (plan.times == 0)
        return false;
    if (plan.skip > 0) {
        plan.skip--;
        return false;
    }
    if (plan.times > 0)
        plan.times--;
    if (value != nullptr)
        *value = plan.value;
    return true;
}

void host_record_count(long change)
{
    records_outstanding += change;
}
