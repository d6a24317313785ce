#include "probe/lib/pkg_reader.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_memory.h"

namespace {

constexpr uint32_t kForm = iff_id("FORM");
constexpr uint32_t kPpkg = iff_id("PPKG");
constexpr uint32_t kSini = iff_id("SINI");
constexpr uint32_t kCrc = iff_id("CRC ");
constexpr uint32_t kPkrn = iff_id("PKRN");
constexpr uint32_t kPfil = iff_id("PFIL");

#define PKG_ERROR(ops, ...)          \
  do {                               \
    if ((ops) && (ops)->error)       \
      (ops)->error(__VA_ARGS__);     \
  } while (0)
#define PKG_INFO(ops, ...)           \
  do {                               \
    if ((ops) && (ops)->info)        \
      (ops)->info(__VA_ARGS__);      \
  } while (0)

// The walker's record of one file group: the pkg_file the callbacks see, first, so that the
// field table's offsets hold for both, and what the walk itself must know about the group.
struct file_record {
  pkg_file file;
  bool verify;    // nothing is handed on
  bool has_data;
  bool has_crc;
  bool unsafe;    // its data were not handed on because of its name
};

int32_t data_handler(iff_context* c, uint32_t, const iff_field*, void* record, int32_t length) {
  file_record* f = static_cast<file_record*>(record);
  if (!f->file.name)
    return iff_fault(c, IFF_MALFORMED);  // "DATA" before "NAME"
  if (!pkg_name_is_safe(f->file.name)) {
    f->unsafe = true;
    return IFF_END;
  }
  const pkg_ops* ops = c->ops;
  void* sink = nullptr;
  if (!f->verify && ops && ops->open_file) {
    errno = 0;
    sink = ops->open_file(f->file.name, static_cast<uint32_t>(length));
    if (!sink) {
      f->file.group_id = 0;
      return errno ? iff_fault(c, IFF_STREAM_ERROR) : IFF_END;
    }
  }
  f->file.data_length = static_cast<uint32_t>(length);
  f->has_data = true;
  uint32_t crc = 0;
  int32_t r = iff_copy_chunk(c, sink, length, &crc);
  if (r == 0)
    f->file.computed_crc = crc;
  if (sink && ops->close_file)
    ops->close_file(sink);
  return r;
}

// The "CRC " row reads its word as a plain word row does, and notes that the group has one.
int32_t crc_handler(iff_context* c, uint32_t, const iff_field*, void* record, int32_t) {
  file_record* f = static_cast<file_record*>(record);
  uint8_t word[4];
  int32_t r = iff_read(c, word, 4);
  if (r == 0) {
    f->file.stored_crc = pb_be32_load(word);
    f->has_crc = true;
  }
  return r;
}

const iff_field kFileFields[] = {
    {iff_id("NAME"), IFF_FIELD_STRING_ALLOC, offsetof(pkg_file, name), 0, nullptr},
    {iff_id("DATA"), IFF_FIELD_HANDLER, 0, 0, data_handler},
    {kCrc, IFF_FIELD_HANDLER, offsetof(pkg_file, stored_crc), 4, crc_handler},
    {0, IFF_FIELD_END, 0, 0, nullptr},
};

// Notes a fault found by the walk itself, at a chunk header, unless one was noted already.
void note_at(pkg_report* report, int32_t code, uint32_t id, int32_t offset) {
  if (report && report->watch.fault == 0) {
    report->watch.fault = code;
    report->watch.fault_id = id;
    report->watch.fault_offset = offset;
  }
}

int32_t walk(mem_stream* stream, const pkg_ops* ops, bool verify, pkg_report* report) {
  if (report) {
    report->watch.fault = 0;
    report->watch.fault_id = 0;
    report->watch.fault_offset = 0;
    report->ini_crc_present = false;
    report->ini_offset = -1;
    report->ini_length = 0;
    report->kernels = 0;
  }
  if (!stream)
    return IFF_NO_STREAM;
  iff_context top;
  int32_t id = iff_open(&top, stream, ops);
  if (id == 0) {
    top.watch = report ? &report->watch : nullptr;
    id = iff_next_chunk(&top);
  } else {
    note_at(report, id, 0, 0);
  }
  if (id < 0 && id != IFF_NOT_IFF)
    return id;  // a package cut short or broken in its outer chunk is an error, not "no files"
  if (id != static_cast<int32_t>(kForm) || top.group_type != kPpkg) {
    note_at(report, IFF_NOT_IFF, id > 0 ? static_cast<uint32_t>(id) : 0, 0);
    PKG_ERROR(ops, "File is not a Probe Package.\n");
    return verify ? IFF_NOT_IFF : 0;
  }
  iff_context form;
  int32_t r = iff_enter(&top, &form);
  if (r != 0)
    return r;
  int32_t ini_header = -1;  // where "SINI" begins

  bool have_ini = false, ini_crc_checked = false, ini_crc_computed = false;
  bool kernel_seen = false, aborted = false;
  uint32_t ini_crc = 0;
  int32_t bad = 0, result = 0;
  for (;;) {
    int32_t cid = iff_next_chunk(&form);
    if (cid == IFF_END)
      break;
    if (cid < 0) {
      result = cid;  // a broken chunk header ends the walk with its code
      break;
    }
    // A nested FORM counts under its group type.
    uint32_t key = static_cast<uint32_t>(cid) == kForm ? form.group_type
                                                       : static_cast<uint32_t>(cid);
    int32_t left = form.length - form.consumed;
    if (key == kSini) {
      if (have_ini) {
        PKG_ERROR(ops, "More than one SINI section in package.\n");
        iff_fault(&form, IFF_MALFORMED);
        aborted = true;
        break;
      }
      have_ini = true;
      ini_header = form.position - 8;
      if (report) {
        report->ini_offset = form.position + form.consumed;
        report->ini_length = left;
      }
      void* sink = !verify && ops && ops->open_ini ? ops->open_ini() : nullptr;
      if (sink || verify) {
        r = iff_copy_chunk(&form, sink, left, &ini_crc);
        if (r != 0) {
          result = r;
          break;
        }
        ini_crc_computed = true;
        if (!verify && ops->ini_done && ops->ini_done() != 0) {
          iff_fault(&form, IFF_MALFORMED);
          aborted = true;
          break;
        }
      }
    } else if (key == kCrc) {
      if (have_ini && !ini_crc_checked) {
        ini_crc_checked = true;
        uint8_t word[4];
        r = iff_read(&form, word, 4);
        if (r != 0) {
          result = r;
          break;
        }
        if (report)
          report->ini_crc_present = true;
        uint32_t stored = pb_be32_load(word);
        if (ini_crc_computed && stored != ini_crc) {
          PKG_ERROR(ops, "ERROR: INI checksum verify failed (%08x!=%08x).\n",
                    static_cast<unsigned>(ini_crc), static_cast<unsigned>(stored));
          iff_fault(&form, IFF_MALFORMED);
          aborted = true;
          break;
        }
      } else {
        PKG_INFO(ops, "WARNING: Unknown CRC tag.\n");
        iff_skipped(&form);
      }
    } else if (key == kPkrn || key == kPfil) {
      if (key == kPkrn) {
        if (kernel_seen)
          PKG_INFO(ops, "More than one kernel present in package.\n");
        kernel_seen = true;
        if (report)
          report->kernels++;
      }
      if (!have_ini) {
        PKG_ERROR(ops, "INI file not found before file data.\n");
        iff_fault(&form, IFF_MALFORMED);
        aborted = true;
        break;
      }
      file_record f = {};
      f.file.group_id = key;
      f.verify = verify;
      r = iff_read_fields(&form, kFileFields, &f);
      if (r != IFF_END) {
        PKG_ERROR(ops, "Error reading file (id=%08x).\n", static_cast<unsigned>(key));
        iff_fault(&form, IFF_MALFORMED);  // where the group's own reader did not say
        global_free(f.file.name);
        aborted = true;
        break;
      }
      const char* name = f.file.name;
      if (!f.has_crc && report && report->no_crc)
        report->no_crc(report, name);
      if (f.file.group_id == 0) {
        PKG_INFO(ops, "File %s skipped.\n", name);
      } else if (!name) {
        PKG_ERROR(ops, "ERROR: Unnamed file chunk!\n");
        bad++;
      } else if (f.unsafe || !pkg_name_is_safe(name)) {
        PKG_ERROR(ops, "ERROR: File %s has an unsafe name.\n", name);
        bad++;
      } else if (verify && !f.has_data) {
        PKG_ERROR(ops, "ERROR: File %s has no data.\n", name);
        bad++;
      } else if (verify && !f.has_crc) {
        PKG_ERROR(ops, "ERROR: File %s has no checksum.\n", name);
        bad++;
      } else if (f.file.stored_crc != f.file.computed_crc) {
        PKG_ERROR(ops, "ERROR: File %s checksum verify failed (%08x!=%08x).\n", name,
                  static_cast<unsigned>(f.file.stored_crc),
                  static_cast<unsigned>(f.file.computed_crc));
        bad++;
      } else if (!verify && ops && ops->file_done) {
        int32_t verdict = ops->file_done(&f.file);
        if (verdict < 0) {
          iff_fault(&form, IFF_MALFORMED);
          aborted = true;
        }
        else if (verdict > 0)
          bad++;
      } else {
        PKG_INFO(ops, "File %s verified.\n", name);
      }
      global_free(f.file.name);
      if (aborted)
        break;
    } else {
      char text[5] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                      static_cast<char>(key >> 8), static_cast<char>(key), '\0'};
      PKG_INFO(ops, "Skipping unknown chunk %s\n", text);
      iff_skipped(&form);
    }
  }
  iff_leave(&form);
  if (result != 0)
    return result;
  if (aborted)
    return IFF_MALFORMED;
  if (verify) {
    if (!have_ini) {
      PKG_ERROR(ops, "ERROR: No SINI section in package.\n");
      note_at(report, IFF_MALFORMED, kForm, 0);
      return IFF_MALFORMED;
    }
    if (!ini_crc_checked) {
      PKG_ERROR(ops, "ERROR: INI checksum missing.\n");
      note_at(report, IFF_MALFORMED, kSini, ini_header);
      return IFF_MALFORMED;
    }
  }
  return bad;
}

}  // namespace

bool pkg_name_is_safe(const char* name) {
  if (!name || !*name)
    return false;  // an empty name would name the image's root directory
  if (name[0] == '/')
    return false;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; c++) {
    // A host image takes '\' as its separator, and a control character would end or split
    // the name in every text that carries it on.
    if (*c == '\\' || *c < 0x20 || *c == 0x7f)
      return false;
  }
  // Each component names one entry below the root: none empty ("a//b", a trailing "/"), none
  // the directory itself or its parent.
  for (const char* p = name;;) {
    size_t n = strcspn(p, "/");
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return false;
    p += n;
    if (!*p)
      return true;
    p++;
  }
}

int32_t pkg_read(mem_stream* stream, const pkg_ops* ops, pkg_report* report) {
  return walk(stream, ops, false, report);
}

int32_t pkg_verify(mem_stream* stream, const pkg_ops* ops, pkg_report* report) {
  return walk(stream, ops, true, report);
}
