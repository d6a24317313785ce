// The loader client: an AddressSpace's requests to the kernel's Dynamic Loader on
// "__LoaderConnection" (load an image by name, over the network or from the loader's file
// systems, and get the names and first tasks of the AddressSpaces it started; unload).
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

constexpr uint32_t kLoaderClientNameLimit = 1024;
// LoadImageThroughLoader's flags: bit 1 loads another instance beside one of the same name;
// any other bit makes the request a network request.
constexpr uint32_t kLoadAnotherInstance = 2;

// The mode word of this AddressSpace's network requests (0 at start: TFTP from the debug host).
Error SetLoaderRequestMode(uint32_t mode);
// One request: 142 for a null name, 130 for a name above 1024 characters, 138 when the
// connection cannot be had or the loader's status is not 0 (a negative status also sets errno
// to its negation), the send's own error, or 0.  result_list (with result_list_flag) receives
// the loader's result list.
Error SendLoaderRequest(uint32_t code, uint32_t network, uint32_t result_list_flag,
                        const char* name, MessageBuffer* result_list, Object first, Object second,
                        Object third, const char* working_directory);
// Loads name and collects up to pairs (name, first task) entries into buffer (pairs × 32 bytes
// of entries, then the string area); *found counts the entries that came back and *list points
// at them.  A buffer too small for the pairs sends no list and leaves *found as it was.
Error LoadImageThroughLoader(const char* name, uint32_t flags, uint32_t pairs, uint32_t* found,
                             MessageBuffer** list, void* buffer, uint32_t buffer_size);
