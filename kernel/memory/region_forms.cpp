// The kernel-space forms of the MemoryRegion calls and of the AddressSpace calls on page
// regions.  In/out words of a call (fill and copy positions, attribute progress) are the
// form's own arguments, so each repeat resumes where the last attempt stopped.
#include "kernel/memory/address_space.h"
#include "kernel/calls/kernel_form_support.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"

#define REGION_FORM(expression)                                                   \
  FORM_SITE();                                                                    \
  return RunForm(region, kClassMemoryRegion, [&](KernelObject* r) { return expression; })

namespace {

// A form on two MemoryRegions: the second is checked as the form checks its own object.
template <typename Operation>
Error RunTwoRegionForm(Object region, Object second, Operation operation) {
  return RunForm(region, kClassMemoryRegion, [&](KernelObject* r) {
    Error error;
    KernelObject* s = CheckObject(second, kClassMemoryRegion, &error);
    if (!s) return error;
    return operation(r, s);
  });
}

}  // namespace

Error SplitMemoryRegion(Object region, uint32_t length, Object* new_region) {
  REGION_FORM(SplitMemoryRegion(r, CallerAddressSpace(), length, new_region));
}

Error CombineMemoryRegions(Object region, Object second) {
  FORM_SITE();
  return RunTwoRegionForm(region, second, [](KernelObject* r, KernelObject* s) {
    return CombineMemoryRegions(r, s);
  });
}

Error GetMemoryRegionAddresses(Object region, uint32_t* first, uint32_t* last) {
  REGION_FORM(GetMemoryRegionAddresses(r, first, last));
}

Error GetMemoryRegionPageShift(Object region, uint32_t* shift) {
  FORM_SITE();
  return RunForm(region, kClassMemoryRegion, [&](KernelObject*) {
    if (!shift) return MustNotBeNULL;
    *shift = kPageShift;
    return Success;
  });
}

Error FillMemoryRegion(Object region, uint32_t address, uint32_t length, uint32_t value) {
  REGION_FORM(FillMemoryRegion(r, &address, &length, value));
}

Error ReadMemoryRegion(Object region, uint32_t address, uint32_t buffer, uint32_t length) {
  REGION_FORM(ReadMemoryRegion(r, CallerAddressSpace(), &address, &buffer, &length));
}

Error WriteMemoryRegion(Object region, uint32_t address, uint32_t buffer, uint32_t length) {
  REGION_FORM(WriteMemoryRegion(r, CallerAddressSpace(), &address, &buffer, &length));
}

Error SetMemoryRegionAttributes(Object region, uint32_t attributes, uint32_t progress) {
  REGION_FORM(SetMemoryRegionAttributes(r, attributes, &progress));
}

Error FreeMemoryRegionPages(Object region) {
  REGION_FORM(FreeMemoryRegionPages(r, CallerAddressSpace()));
}

Error AllocatePageRegion(Object space, Object* region) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* s) {
    return AllocatePageRegion(s, CallerAddressSpace(), region);
  });
}

// The region argument is checked as the form checks its own object.
Error ReturnMemoryRegionToAddressSpace(Object space, Object region) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* s) {
    Error error;
    KernelObject* r = CheckObject(region, kClassMemoryRegion, &error);
    if (!r) return error;
    return ReturnMemoryRegionToAddressSpace(s, CallerAddressSpace(), r);
  });
}

Error CreateVirtualAddressSpace(Object region, Object* space, Object* virtual_region) {
  REGION_FORM(CreateVirtualAddressSpace(r, CallerAddressSpace(), space, virtual_region));
}

Error MapMemoryRegion(Object region, Object physical) {
  FORM_SITE();
  return RunTwoRegionForm(region, physical, [](KernelObject* r, KernelObject* p) {
    return MapMemoryRegion(r, p);
  });
}

Error UnmapMemoryRegion(Object region) { REGION_FORM(UnmapMemoryRegionMappings(r)); }
