// Codec readers on arbitrary text: every reader with small outputs that sit
// between guard bytes, so a write past a capacity shows at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "myAes67Comm/Json.h"

namespace {

constexpr unsigned char GUARD = 0xab;

void checkGuard(const unsigned char* g, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (g[i] != GUARD) std::abort();
}

const char* const KEYS[] = {"ops", "sdp", "a", "srcChIdArr", "chNum", "x\"y", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the output capacity; the rest is the text.
  if (size == 0) return 0;
  const size_t cap = data[0] % 40;
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const char* t = text.data();

  for (const char* key : KEYS) {
    unsigned char out[40 + 16];
    std::memset(out, GUARD, sizeof(out));
    Json_getValue(t, key, out, cap);
    checkGuard(out + cap, sizeof(out) - cap);

    const char* raw = nullptr;
    if (Json_getRaw(t, key, &raw)) {
      if (raw < t || raw > t + std::strlen(t)) std::abort();
      std::memset(out, GUARD, sizeof(out));
      Json_getValue(raw, "b", out, cap);
      checkGuard(out + cap, sizeof(out) - cap);
    }

    int32_t values[9];
    std::memset(values, GUARD, sizeof(values));
    int32_t count = static_cast<int32_t>(cap % 9);
    Json_getIntArray(t, key, values, &count);
    if (count < 0 || count > static_cast<int32_t>(cap % 9)) std::abort();
    checkGuard(reinterpret_cast<unsigned char*>(values + cap % 9), sizeof(values) - 4 * (cap % 9));
  }

  // Element by element, as the array reader walks.
  const char* cursor = t;
  int32_t status = 0;
  int32_t count = 0;
  Json_arrayBegin(&cursor, &status, &count, nullptr);
  for (int32_t i = 0; status >= 0 && i < count && i < 64; ++i) {
    unsigned char out[40 + 16];
    std::memset(out, GUARD, sizeof(out));
    cursor = Json_readValue(cursor, &status, nullptr, out, cap);
    checkGuard(out + cap, sizeof(out) - cap);
  }
  int32_t kind = 0;
  Json_scanValue(Json_skipSpace(t, nullptr, &status), nullptr, &status, &kind);
  Json_rawValue(t, &status, nullptr);

  // The builder with the text as a value: stays inside its buffer.
  char built[64 + 16];
  std::memset(built, GUARD, sizeof(built));
  const size_t bcap = 1 + cap;
  Json_begin(built, bcap);
  Json_addString(built, bcap, "k", t);
  Json_addNumber(built, bcap, t, -1);
  Json_beginArray(built, bcap, nullptr);
  Json_endArray(built, bcap);
  Json_end(built, bcap);
  checkGuard(reinterpret_cast<unsigned char*>(built) + bcap, sizeof(built) - bcap);
  return 0;
}
