// The rows a server's component adds from its own folder: the names it publishes kept for its
// AddressSpace (space 2 here), its own end procured by it alone, and a procurer added to a
// name whose other rows stand in another folder's table.
#include "kernel_services/resource_manager/resource_manager.h"
#include "tests/machine/resmgr_server/program_layout.h"

namespace {

RESOURCE_ACCESS_ROWS(component_rows) = {
    {kServerName, kResourcePublisher, kServerSpace},
    {kServerName, kResourceProcurer, kServerSpace},
    {kServerClientName, kResourcePublisher, kServerSpace},
    {kModuleName, kResourceProcurer, kServerSpace},
};

}  // namespace
