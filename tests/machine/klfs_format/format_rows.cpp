// The format-service test build's access rows: its format program runs in AddressSpace 1 and
// takes the format Connection and the block device.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

RESOURCE_ACCESS_ROWS(format_rows) = {
    {"KLFSFormat0", kResourceProcurer, 1},
    {"KLFSDev0", kResourceProcurer, 1},
};

}  // namespace
