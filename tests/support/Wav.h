// The header of a PCM WAV file (RIFF, one "fmt " chunk, one "data" chunk of
// dataBytes) for the tests' players. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline void Wav_putLe(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string Wav_header(int rate, int channels, int bits, size_t dataBytes) {
  const auto frameBytes = static_cast<uint32_t>(channels * bits / 8);
  std::string h = "RIFF";
  Wav_putLe(h, static_cast<uint32_t>(36 + dataBytes), 4);
  h += "WAVEfmt ";
  Wav_putLe(h, 16, 4);
  Wav_putLe(h, 1, 2);  // PCM
  Wav_putLe(h, static_cast<uint32_t>(channels), 2);
  Wav_putLe(h, static_cast<uint32_t>(rate), 4);
  Wav_putLe(h, static_cast<uint32_t>(rate) * frameBytes, 4);
  Wav_putLe(h, frameBytes, 2);
  Wav_putLe(h, static_cast<uint32_t>(bits), 2);
  h += "data";
  Wav_putLe(h, static_cast<uint32_t>(dataBytes), 4);
  return h;
}
