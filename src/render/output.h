// Where the renderings write: stdio streams over a callback of ours, one of
// which keeps what is written in memory.
#ifndef CBOR_NATIVE_RENDER_OUTPUT_H_
#define CBOR_NATIVE_RENDER_OUTPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace addon {

// A stdio stream that hands what is written to write(cookie, data, size),
// buffered 64 KiB at a time; null when it cannot be opened.
FILE* OpenWriteStream(void* cookie, cookie_write_function_t* write);

// A stdio stream that keeps what is written to it in memory, up to `limit`
// bytes; realloc grows the buffer, so it is never copied whole.
class MemoryOutput {
 public:
  explicit MemoryOutput(size_t limit = SIZE_MAX);
  ~MemoryOutput();
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  FILE* file() const { return file_; }  // null when it could not be opened
  // Flushes and closes the stream; false when a write failed.
  bool Close();
  bool over_limit() const { return overLimit_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Hands the buffer (malloc'd) to the caller.
  char* Release();

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size);
  FILE* file_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_;
  bool failed_ = false;
  bool overLimit_ = false;
};

}  // namespace addon

#endif  // CBOR_NATIVE_RENDER_OUTPUT_H_
