// TFileStreamReadOnly: a read-only file stream that never disturbs other
// programs holding the file (on Linux any open is shared; on Windows the
// handle shares read, write and delete and uses backup semantics).
#pragma once

#include <filesystem>
#include <string>

#include "lib/os_path.h"
#include "lib/stream.h"

namespace kv {

class TFileStreamReadOnly final : public TStream {
 public:
  // Raises EFOpenError naming the path, the system message and " (code:N)";
  // the calling thread's last system error is set either way.
  explicit TFileStreamReadOnly(const OsPath& file_name);
  ~TFileStreamReadOnly() override;

  int64_t Size() const override;
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override { position_ = position < 0 ? 0 : position; }
  size_t Read(void* buffer, size_t count) override;
  // The stream is read-only: writing stores nothing and reports 0 bytes.
  size_t Write(const void*, size_t) { return 0; }

  const std::filesystem::path& FileName() const { return file_name_; }
  int Handle() const { return fd_; }

 private:
  std::filesystem::path file_name_;
  int fd_ = -1;
  int64_t position_ = 0;
};

}  // namespace kv
