/*
 * Routes the daemon's calls to the module functions through one replaceable pointer, which starts
 * at a constant table and is never null.
 */
#include "myAes67Route/routeTasks.h"

#include "myAes67Route/discovery_c.h"
#include "myAes67Route/p2p_c.h"
#include "myAes67Route/periodWork_c.h"
#include "myAes67Route/sap_c.h"
#include "myAes67Route/udpCmd_c.h"

namespace {
// Entries follow the field order of RouteTasks; the five handlers share one type, so swapping two
// still compiles.
const RouteTasks s_moduleTasks = {
    udpCmd_handleLevel,      p2p_handle,          udpCmd_handleJson,
    discovery_handle,        sap_handleRx,        discovery_sendIAmSonvex,
    discovery_sendWhoIsSonvex, discovery_lookupSources, p2p_sendSetUcastTx,
    sap_sendStream,          periodWork_syncToKo,
};
const RouteTasks* s_tasks = &s_moduleTasks;
}  // namespace

const RouteTasks& routeTasks() { return *s_tasks; }
void routeTasks_set(const RouteTasks* tasks) { s_tasks = tasks != nullptr ? tasks : &s_moduleTasks; }
