// What the C++ tests share: a check that counts and prints what failed, and
// bytes as hex for their messages.
#ifndef CBOR_NATIVE_TEST_SUPPORT_CHECK_H_
#define CBOR_NATIVE_TEST_SUPPORT_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace test_support {

inline int failures = 0;
inline int checks = 0;

inline void Check(bool ok, const std::string& what) {
  checks++;
  if (ok) return;
  failures++;
  if (failures <= 50) std::printf("FAIL %s\n", what.c_str());
}

inline std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; i++) {
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
  }
  return text;
}

}  // namespace test_support

#endif  // CBOR_NATIVE_TEST_SUPPORT_CHECK_H_
