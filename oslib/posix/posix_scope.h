// Where the POSIX layer's names live.  In an image they are the C library's own names (read,
// write, open, ...), given C linkage so that C code and musl's headers see one definition.  The
// host unit tests link the same sources next to the host's C library, whose read and write the
// test framework itself uses, so there the whole layer lives in namespace posix.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if FIRMWARE_HOST_TEST
#define POSIX_BEGIN namespace posix {
#define POSIX_END }
#define POSIX_C
#else
#define POSIX_BEGIN
#define POSIX_END
#define POSIX_C extern "C"
#endif

POSIX_BEGIN

// errno values of this system's C library.  Below 35 they are the usual ones; the few above
// differ from Linux's numbering.
constexpr int32_t kEPERM = 1, kENOENT = 2, kEIO = 5, kENXIO = 6, kEBADF = 9, kENOMEM = 12,
                  kEACCES = 13, kEFAULT = 14, kEBUSY = 16, kEEXIST = 17, kEXDEV = 18,
                  kENODEV = 19, kENOTDIR = 20, kEISDIR = 21, kEINVAL = 22, kENFILE = 23,
                  kEMFILE = 24, kENOTTY = 25, kEFBIG = 27, kENOSPC = 28, kESPIPE = 29,
                  kEROFS = 30, kERANGE = 34, kENAMETOOLONG = 78, kENOTSUP = 89,
                  kENOTEMPTY = 158, kEFSCORRUPT = 238;

// Memory of the layer (descriptor arrays, directory streams): the image's heap.
void* PosixAllocate(size_t size);
void PosixRelease(void* memory);

POSIX_END
