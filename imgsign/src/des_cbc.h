// DES in CBC mode over whole buffers. The cipher works on arrays of bits, one bit per byte.
#pragma once

#include <cstdint>

namespace imgsign {

struct DesCbcContext {
  uint8_t subkeys[16][48];  // round keys 1..16
  uint8_t iv[64];           // chaining value
  int encrypt;              // 1 encrypt, 0 decrypt
};

// The fixed initialisation vector of the key protection: 5A3C0F17E2B94D68.
extern const uint8_t DES_FIXED_IV[8];

void DesCbcInit(DesCbcContext& context, const uint8_t key[8], const uint8_t iv[8], int encrypt);
// Runs the context's direction over len bytes (a multiple of 8, else ERR_LEN and nothing written);
// the chaining carries over to the next call.
int DesCbcUpdate(DesCbcContext& context, uint8_t* out, const uint8_t* in, unsigned len);
void DesCbcClear(DesCbcContext& context);

// Whole-buffer DES-CBC under an 8-byte key with the fixed IV; 0 or ERR_LEN.
int DesCbcEncrypt(uint8_t* out, const uint8_t* in, unsigned len, const uint8_t key[8]);
int DesCbcDecrypt(uint8_t* out, const uint8_t* in, unsigned len, const uint8_t key[8]);

}  // namespace imgsign
