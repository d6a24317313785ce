// The file calls of the kernel-service scenario images: one embedded update file, served as
// "//f/sys/system_update.bin" in the form the shared page's File word names.
#pragma once

struct SharedPage;
void SetEmbeddedFiles(SharedPage** shared);
