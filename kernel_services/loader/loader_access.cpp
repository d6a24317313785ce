// The loader's names at the Resource Manager: KernelSpace alone publishes both; the request
// connection is for the supervisor (AddressSpace 1, which loads the program modules; test
// builds put their loader client there), the page service for every virtual AddressSpace.
#include "kernel_services/loader/loader.h"
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kKernelSpace = 0, kSupervisor = 1;

RESOURCE_ACCESS_ROWS(loader_names) = {
    {kLoaderConnectionName, kResourcePublisher, kKernelSpace},
    {kLoaderConnectionName, kResourceProcurer, kSupervisor},
    {kLoaderPagesName, kResourcePublisher, kKernelSpace},
    {kLoaderPagesName, kResourceProcurer, kEveryVirtualSpace},
};

}  // namespace
