// Memory that grows at the end, for a rendering or an encoding, without
// exceptions: a growth that fails (no memory, or past `limit`) is kept as a
// flag, every later write is dropped, and the caller asks once at the end.
#ifndef CBOR_NATIVE_EDN_BUFFER_H_
#define CBOR_NATIVE_EDN_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace edn {

template <typename T>
class Array {
  static_assert(std::is_trivially_copyable<T>::value,
                "grown with realloc, moved as bytes");

 public:
  Array() = default;
  ~Array() { std::free(data_); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool failed() const { return failed_; }
  // Whether the growth that failed would have passed `limit`.
  bool over_limit() const { return overLimit_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  // Room for n more elements at the end (not yet counted in size()), or
  // nullptr once a growth has failed.
  T* Reserve(size_t n) {
    if (capacity_ - size_ >= n && data_ != nullptr) return data_ + size_;
    return Grow(n) ? data_ + size_ : nullptr;
  }
  void Advance(size_t n) { size_ += n; }
  bool Push(const T& value) {
    T* at = Reserve(1);
    if (at == nullptr) return false;
    *at = value;
    size_++;
    return true;
  }
  bool Append(const T* values, size_t n) {
    T* at = Reserve(n);
    if (at == nullptr) return false;
    if (n > 0) std::memcpy(at, values, n * sizeof(T));
    size_ += n;
    return true;
  }
  void Pop() { size_--; }
  void Truncate(size_t size) { size_ = size; }
  void Clear() { size_ = 0; }
  // Growth beyond this many elements fails, as memory running out does.
  void set_limit(size_t limit) { limit_ = limit; }
  void Fail() { failed_ = true; }

  // Hands the memory over (free() it); the array is empty after.
  T* Release() {
    T* data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
  }

 private:
  bool Grow(size_t n) {
    if (failed_) return false;
    const size_t most =
        limit_ < SIZE_MAX / sizeof(T) ? limit_ : SIZE_MAX / sizeof(T);
    if (n > most - size_) {
      overLimit_ = limit_ != SIZE_MAX;
      return Failed();
    }
    size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity - size_ < n) {
      capacity = capacity > most / 2 ? most : capacity * 2;
    }
    T* data = static_cast<T*>(std::realloc(data_, capacity * sizeof(T)));
    if (data == nullptr) return Failed();
    data_ = data;
    capacity_ = capacity;
    return true;
  }
  bool Failed() {
    failed_ = true;
    return false;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_ = SIZE_MAX;
  bool failed_ = false;
  bool overLimit_ = false;
};

// Bytes of text or of CBOR.
using Buffer = Array<uint8_t>;

inline bool Append(Buffer* out, const char* text, size_t n) {
  return out->Append(reinterpret_cast<const uint8_t*>(text), n);
}
template <size_t N>
inline bool Append(Buffer* out, const char (&literal)[N]) {
  return Append(out, literal, N - 1);
}

}  // namespace edn

#endif  // CBOR_NATIVE_EDN_BUFFER_H_
