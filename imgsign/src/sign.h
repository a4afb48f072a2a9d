// Signing and verification of a data block: digest, DigestInfo, PKCS #1 v1.5 type 1.
#pragma once

#include "crypto_types.h"

namespace imgsign {

// Signs data with digest `digestAlgorithm`: the signature goes out as a 128-byte field (a
// shorter modulus leaves zeros after it), the DigestInfo (35 or 34 bytes) too.
// 0, ERR_DIGEST_ALGORITHM, or ERR_PRIVATE_KEY when the private-key step fails.
int SignBlock(uint8_t* signature, unsigned* signatureLen, uint8_t* digestInfo,
              unsigned* digestInfoLen, const uint8_t* data, unsigned len, int digestAlgorithm,
              const RsaPrivateKey& privateKey);
// The same without the DigestInfo output.
int SignBlockNoDigestInfo(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, int digestAlgorithm, const RsaPrivateKey& privateKey);
// The same, signing into a temporary first.
int SignBlockViaTemporary(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, int digestAlgorithm, const RsaPrivateKey& privateKey);

// Signs with a stored private key (712 bytes): with a password (first byte not NUL) the stored
// bytes are deciphered with DesCbcEncrypt under the password's 8 bytes (failure: ERR_LEN);
// with an empty password they are the plain key.
int SignWithEncryptedKey(uint8_t* signature, unsigned* signatureLen, uint8_t* digestInfo,
                         unsigned* digestInfoLen, const uint8_t* data, unsigned len,
                         const uint8_t storedKey[sizeof(RsaPrivateKey)], int digestAlgorithm,
                         const uint8_t password[8]);
// Always deciphers the stored key, then signs through SignBlockViaTemporary.
int SignWithDecipheredKey(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, const uint8_t storedKey[sizeof(RsaPrivateKey)],
                          int digestAlgorithm, const uint8_t password[8]);

// 0, ERR_SIGNATURE (longer than 128 bytes or not matching), ERR_DIGEST_ALGORITHM, or
// ERR_PUBLIC_KEY when the public-key step fails.
int VerifyBlockSignature(const uint8_t* data, unsigned len, const uint8_t* signature,
                         unsigned signatureLen, int digestAlgorithm, const RsaPublicKey& publicKey);

}  // namespace imgsign
