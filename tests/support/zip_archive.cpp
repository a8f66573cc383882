/*
 * Builds a ZIP archive in a growable memory buffer: entries are queued on the archive, zip_close
 * writes them out, and the buffer is then read back into a string.
 */
#include "support/zip_archive.h"

#include <zip.h>

namespace zavrin::testsupport {

std::string MakeZip(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (out == nullptr) return {};
  zip_source_keep(out);  // read back after zip_close
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, nullptr);
  if (archive == nullptr) {
    zip_source_free(out);
    return {};
  }
  bool ok = true;
  for (const ZipMember& m : members) {
    // Stays -1 when the data source cannot be created, so one check below covers that and a failed
    // add.
    zip_int64_t index = -1;
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final 0 leaves the bytes owned by `members`; libzip reads them only in zip_close.
      zip_source_t* data = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
      if (data != nullptr) {
        index = zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_RAW);
        // libzip owns the source only after a successful add.
        if (index < 0) zip_source_free(data);
      }
    }
    if (index < 0) {
      ok = false;
      break;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (m.attributes) {
      zip_file_set_external_attributes(archive, i, 0, m.attributes->first, m.attributes->second);
    }
  }
  // A failed zip_close leaves the archive open, so it still has to be discarded.
  if (!ok || zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(out);
    return {};
  }
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    const zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
    // Trims a short read; an error (-1) gives an empty string.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

}  // namespace zavrin::testsupport
