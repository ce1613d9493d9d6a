#include "render/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace addon {

// As JavaScript writes numbers (1.5, 100, 1e+21, 1.5e-7, NaN, Infinity; the
// shortest digits that read back as the same double), except that -0 keeps
// its sign. The longest is 25 characters: "-0.00000" and 17 digits.
size_t NumberChars(double value, char* out) {
  char* p = out;
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  if (std::isnan(value)) {
    put("NaN");
    return 3;
  }
  if (std::signbit(value)) *p++ = '-';
  if (std::isinf(value)) {
    put("Infinity");
    return static_cast<size_t>(p - out);
  }
  if (value == 0) {
    *p++ = '0';
    return static_cast<size_t>(p - out);
  }
  // d.ddde±x: the digits without the point, and where the point goes.
  char scientific[32];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific,
                    std::fabs(value), std::chars_format::scientific)
          .ptr;
  char digits[20];
  int k = 0;
  const char* c = scientific;
  for (; *c != 'e'; c++) {
    if (*c != '.') digits[k++] = *c;
  }
  int exponent = 0;
  std::from_chars(c[1] == '+' ? c + 2 : c + 1, end, exponent);
  const int n = exponent + 1;
  const std::string_view all(digits, k);
  if (k <= n && n <= 21) {
    put(all);
    std::memset(p, '0', n - k);
    p += n - k;
  } else if (0 < n && n <= 21) {
    put(all.substr(0, n));
    *p++ = '.';
    put(all.substr(n));
  } else if (-6 < n && n <= 0) {
    put("0.");
    std::memset(p, '0', -n);
    p += -n;
    put(all);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(all.substr(1));
    }
    put(exponent < 0 ? "e-" : "e+");
    p = std::to_chars(p, out + kNumberChars,
                      exponent < 0 ? -exponent : exponent)
            .ptr;
  }
  return static_cast<size_t>(p - out);
}

}  // namespace addon
