// The client of the Resource Manager: builds a request text, sends it (with an object when
// publishing) on the image's connection to the Resource Manager and takes the reply.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// The request text with its NUL never exceeds this many bytes.
constexpr uint32_t kResourceRequestLimit = 128;

// Verb prefixes, each with the length of its text including the NUL.
constexpr char kReglinkPrefix[] = "reglink name=";
constexpr char kProcurePrefix[] = "procure name=";
constexpr char kProcureDeletePrefix[] = "procure-delete name=";
constexpr char kDeletePrefix[] = "delete name=";

// How long a client waits for the reply once its request was taken.  The Resource Manager
// answers each request as soon as it has read it, so only a lost server runs into it.
constexpr Time kResourceReplyBound = {10, 0};

// Writes verb, name and (when given) " passwd=" and the password into buffer, which holds at
// least kResourceRequestLimit bytes.  A blank or a backslash in the name or password goes with
// a backslash before it, which the server takes as part of the value; any other control
// character (tab, line break, ...) is refused: ArgumentError.  Too long a text (escapes
// counted): LengthTooLarge.  On failure the buffer is not written.
Error FormatResourceRequest(char* buffer, const char* name, const char* password,
                            const char* verb, uint32_t verb_length);

#include "kernel/hooks/service_hooks.h"  // RegisterResourceLink
Error ProcureResourceBuffers(MessageBuffer* reply_list, const char* name, const char* password);
Error ProcureResource(Object* object, const char* name, const char* password);
#if FIRMWARE_KERNEL
Error ProcureAndDeleteResource(Object* object, const char* name, const char* password);
#else
Error RegisterResourceLinkNonNull(Object object, const char* name, const char* password);
Error DeleteResource(const char* name, const char* password);
#endif
