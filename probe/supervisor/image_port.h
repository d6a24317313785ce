#pragma once
// What the system image's files need of their surroundings: the file calls of the POSIX layer,
// a one-second sleep, the current task's executable name and the kernel's loader.  The
// supervisor implements them over its own C library (image_port_firmware.cpp); the host tests
// give them over a directory of the host, so that the image code and the module manager run
// there unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// What the image code reads of a file's status.
struct image_file_status {
  uint32_t mode;  // kImageModeDirectory or kImageModeRegular in the type bits
  uint64_t size;
};
constexpr uint32_t kImageModeTypeMask = 0xF000, kImageModeDirectory = 0x4000,
                   kImageModeRegular = 0x8000;

int image_port_errno(void);
void image_port_set_errno(int value);
// 0, or -1 with errno.
int image_port_stat(const char* path, image_file_status* status);
// A stream with a 512-byte buffer, or null with errno.
FILE* image_port_open(const char* path, const char* mode);
void image_port_close(FILE* stream);
size_t image_port_read(void* buffer, size_t size, size_t count, FILE* stream);
// A directory stream, or null with errno; each read gives the next name or null at the end.
void* image_port_opendir(const char* path);
const char* image_port_readdir(void* directory);
void image_port_closedir(void* directory);
int image_port_mkdir(const char* path, uint32_t mode);
// The current task's executable file name (empty when the kernel gives none).
void image_port_program_name(char* buffer, uint32_t size);
void image_port_sleep_second(void);
// Loads the image at path through the kernel's loader with the load flags; host_io sets the
// request mode for the debug host first.  0 with the first task of the first new AddressSpace
// in *task, or the loader's Error.
int32_t image_port_load(const char* path, uint32_t flags, int host_io, uint32_t* task);
// The Error's name, or null when the name table has none.
const char* image_port_error_name(int32_t error);
