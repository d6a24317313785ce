// Host system calls: file I/O that target tasks make on the host debugger's file system while a
// host session is open.  The kernel's builtin-call path hands a call to the agent
// (AgentHostSystemCall, kernel/hooks/agent_hooks.h), which stops the caller in TaskStatus 13
// and reports it; the host answers with "sc" (AgentAnswerSystemCall, agent_operations.h).
#pragma once

#include "kernel_services/debug_agent/agent_operations.h"

// The host's answer's error word: bit 0 the call failed (ret is then the errno), bit 1 the
// task is to stop "stepped" instead of going on.
constexpr uint32_t kHostAnswerFailed = 1, kHostAnswerStep = 2;
// The reason reported with event 0x040 while the loader runs a debugger-started load.
constexpr uint32_t kHostCallReasonLoader = 2;
