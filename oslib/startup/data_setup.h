// The data set-up of an image's start-up: the uninitialised data cleared and the initialised
// data as the image first held it.
#pragma once

#include <stdint.h>

// Where an image's data lies.  The copy area is room the image keeps beside its data (zero
// when the image is loaded), at least a header and the data's size; an image without one
// (Copy null) has its uninitialised data cleared only.
struct ImageDataLayout {
  uint8_t* Data;
  uint8_t* DataEnd;
  uint8_t* Copy;
  uint8_t* CopyEnd;
  uint8_t* Bss;
  uint8_t* BssEnd;
};

// The copy area's header, in front of the copy itself.
struct ImageDataCopyHeader {
  uint32_t Mark;   // kImageDataCopyMark once the copy is whole
  uint32_t Bytes;  // the data's size when the copy was taken
  uint32_t Reserved[2];
};
static_assert(sizeof(ImageDataCopyHeader) == 16);
constexpr uint32_t kImageDataCopyMark = 0x44415441u;  // "DATA"

// The first start of a loaded image keeps a copy of its initialised data, which nothing has
// written yet; every later start over the same pages (the space started again) puts the data
// back from that copy.  Then the uninitialised data is cleared.  Answers whether the data is
// the image's first one (false: no copy area, or one too small to hold the data).
bool SetUpImageData(const ImageDataLayout& layout);
