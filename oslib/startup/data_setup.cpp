// The data set-up of an image's start-up (data_setup.h).
#include "oslib/startup/data_setup.h"

#include <stddef.h>
#include <string.h>

bool SetUpImageData(const ImageDataLayout& layout) {
  size_t data = layout.DataEnd > layout.Data ? size_t(layout.DataEnd - layout.Data) : 0;
  bool restored = false;
  if (layout.Copy && layout.CopyEnd > layout.Copy &&
      size_t(layout.CopyEnd - layout.Copy) >= sizeof(ImageDataCopyHeader) + data) {
    auto* header = reinterpret_cast<ImageDataCopyHeader*>(layout.Copy);
    uint8_t* copy = layout.Copy + sizeof(ImageDataCopyHeader);
    if (header->Mark == kImageDataCopyMark && header->Bytes == data) {
      memcpy(layout.Data, copy, data);
    } else {
      // The mark goes last, so that a copy cut short is taken again rather than trusted.
      header->Mark = 0;
      memcpy(copy, layout.Data, data);
      header->Bytes = uint32_t(data);
      header->Mark = kImageDataCopyMark;
    }
    restored = true;
  }
  if (layout.BssEnd > layout.Bss) memset(layout.Bss, 0, size_t(layout.BssEnd - layout.Bss));
  return restored;
}
