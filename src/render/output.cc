/*
 * Printed bytes gather in the stdio buffer and reach Write through the cookie, which appends them
 * to one growing heap block. Close must precede Release, since its flush delivers the last bytes.
 */
#include "render/output.h"

#include <cstdlib>
#include <cstring>

namespace addon {

FILE* OpenWriteStream(void* cookie, cookie_write_function_t* write) {
  cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
  FILE* file = fopencookie(cookie, "w", io);
  if (file != nullptr) setvbuf(file, nullptr, _IOFBF, 64 * 1024);
  return file;
}

MemoryOutput::MemoryOutput(size_t limit) : limit_(limit) {
  file_ = OpenWriteStream(this, &MemoryOutput::Write);
}

MemoryOutput::~MemoryOutput() {
  // The flush can still call Write and move data_, so the free has to come after it.
  Close();
  std::free(data_);
}

bool MemoryOutput::Close() {
  FILE* file = file_;
  file_ = nullptr;
  // failed_ is read last because the flush in fclose may set it; a second call returns false.
  return file != nullptr && std::fclose(file) == 0 && !failed_;
}

char* MemoryOutput::Release() {
  char* data = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

// The stream's write: the number of bytes taken, 0 for a failure.
ssize_t MemoryOutput::Write(void* cookie, const char* data, size_t size) {
  MemoryOutput* self = static_cast<MemoryOutput*>(cookie);
  if (self->failed_) return 0;
  // size_ never exceeds limit_, so this subtraction cannot wrap.
  if (size > self->limit_ - self->size_) {
    self->failed_ = self->overLimit_ = true;
    return 0;
  }
  if (size > self->capacity_ - self->size_) {
    // With 65536 allocated, 60000 used and 10000 arriving, only 5536 are free, so capacity doubles
    // to 131072.
    size_t capacity = self->capacity_ < 64 * 1024 ? 64 * 1024 : self->capacity_;
    while (capacity - self->size_ < size) capacity *= 2;
    // If realloc fails, data_ still owns the old block.
    char* grown = static_cast<char*>(std::realloc(self->data_, capacity));
    if (grown == nullptr) {
      self->failed_ = true;
      return 0;
    }
    self->data_ = grown;
    self->capacity_ = capacity;
  }
  std::memcpy(self->data_ + self->size_, data, size);
  self->size_ += size;
  return static_cast<ssize_t>(size);
}

}  // namespace addon
