// Growable: storage for the renderings that grows with the input and says,
// rather than throws, when memory runs out.
#ifndef CBOR_NATIVE_RENDER_GROWABLE_H_
#define CBOR_NATIVE_RENDER_GROWABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace addon {

// Storage that grows with the input, for the renderings. Where a std::vector
// or std::string would throw std::bad_alloc through the engine, growth that
// cannot get memory adds nothing and sets *failed, a flag the walk checks
// where it can stop and report it. Items are trivially copyable: the
// storage is realloc'd.
template <typename T>
class Growable {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit Growable(bool* failed) : failed_(failed) {}
  ~Growable() { std::free(data_); }
  Growable(const Growable&) = delete;
  Growable& operator=(const Growable&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  // Room for `more` items after the last; false, and *failed, without it.
  bool Reserve(size_t more) {
    if (more <= capacity_ - size_) return true;
    size_t capacity = capacity_ < 16 ? 16 : capacity_;
    while (capacity - size_ < more) {
      if (capacity > SIZE_MAX / 2 / sizeof(T)) return Fail();
      capacity *= 2;
    }
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) return Fail();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
    return true;
  }
  bool push_back(const T& item) {
    if (!Reserve(1)) return false;
    data_[size_++] = item;
    return true;
  }
  bool append(const T* items, size_t n) {
    if (n == 0) return true;
    if (!Reserve(n)) return false;
    std::memcpy(data_ + size_, items, n * sizeof(T));
    size_ += n;
    return true;
  }
  // `n` more items, not yet set; null, and *failed, without room for them.
  T* Extend(size_t n) {
    if (!Reserve(n)) return nullptr;
    size_ += n;
    return data_ + size_ - n;
  }
  bool append(size_t n, T item) {
    if (!Reserve(n)) return false;
    std::fill_n(data_ + size_, n, item);
    size_ += n;
    return true;
  }
  // Text, for Growable<char>.
  bool append(std::string_view text) {
    return append(text.data(), text.size());
  }
  void pop_back() { size_--; }
  void truncate(size_t size) { size_ = size; }
  void clear() { size_ = 0; }

 private:
  bool Fail() {
    *failed_ = true;
    return false;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool* failed_;
};
using Chars = Growable<char>;

}  // namespace addon

#endif  // CBOR_NATIVE_RENDER_GROWABLE_H_
