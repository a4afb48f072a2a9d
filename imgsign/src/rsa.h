// RSA public and private (Chinese Remainder Theorem) operations and PKCS #1 v1.5 blocks of
// type 1 (signatures) and type 2 (encryption).
#pragma once

#include "crypto_types.h"
#include "random_pool.h"

namespace imgsign {

// Raw operations: out gets k = (bits + 7) / 8 bytes. A key whose bits are not 1..1024 (or a
// private key with a zero prime or p not above q) is refused with ERR_PUBLIC_KEY /
// ERR_PRIVATE_KEY.
int RsaPublicOperation(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                       const RsaPublicKey& publicKey);
int RsaPrivateOperation(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                        const RsaPrivateKey& privateKey);

// Block type 1 and the private operation (a signature).
int RsaPrivateEncrypt(uint8_t* out, unsigned* outLen, const uint8_t* data, unsigned len,
                      const RsaPrivateKey& privateKey);
// The public operation and the type 1 check.
int RsaPublicDecrypt(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                     const RsaPublicKey& publicKey);
// Block type 2 with non-zero random padding, and the public operation.
int RsaPublicEncrypt(uint8_t* out, unsigned* outLen, const uint8_t* data, unsigned len,
                     const RsaPublicKey& publicKey, RandomPool& pool);
// The private operation and the type 2 check.
int RsaPrivateDecrypt(uint8_t* out, unsigned* outLen, const uint8_t* in, unsigned inLen,
                      const RsaPrivateKey& privateKey);

}  // namespace imgsign
