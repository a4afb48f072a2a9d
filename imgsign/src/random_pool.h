// The random byte pool: an MD5-driven generator that must be fed 256 seed bytes before it
// hands out output.
#pragma once

#include <cstdint>

namespace imgsign {

constexpr uint32_t RANDOM_BYTES_NEEDED = 256;

struct RandomPool {
  uint32_t bytesNeeded;
  uint8_t state[16];  // big-endian 128-bit number
  uint32_t outputAvailable;
  uint8_t output[16];
};

void RandomInit(RandomPool& pool);
uint32_t RandomBytesNeeded(const RandomPool& pool);
void RandomUpdate(RandomPool& pool, const uint8_t* input, unsigned len);
// 0, or ERR_NEED_RANDOM (nothing written) while seed bytes are still needed.
int RandomGenerate(RandomPool& pool, uint8_t* output, unsigned len);
void RandomClear(RandomPool& pool);

}  // namespace imgsign
