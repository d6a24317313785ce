// The agent's identification texts: the version (the kernel's own text), the vendor notice of
// the banner, and the boot banner's "Debug Agent" line.
#include "kernel_services/debug_agent/agent_operations.h"

const char* GetKernelVersionString() __attribute__((weak));

const char* AgentVersionText() {
  const char* text = GetKernelVersionString ? GetKernelVersionString() : nullptr;
  return text ? text : "BootRom 1.8.9";
}

const char* AgentNoticeText() {
  return "Quorvane Probe debug agent, all rights reserved.\r\nBuilt " __DATE__ " " __TIME__;
}

const char* AgentBannerText() { return "TRAVIK1"; }
