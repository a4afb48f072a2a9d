// Text envelopes: base64, DES-CBC content written as base64 in 24-byte pieces, and signing,
// sealing, opening and verifying such texts with RSA keys. Nothing here touches a file.
//
// Output sizes the caller provides: base64 text 4 * ceil(len / 3) characters; enciphered text
// 32 characters per 24 bytes plus at most 32 for the last piece; deciphered content at most
// 24 * ceil(text length / 32) bytes; decoded base64 3 * (text length / 4) bytes.
#pragma once

#include <cstdint>

#include "crypto_types.h"
#include "random_pool.h"

namespace imgsign {

constexpr unsigned MAX_ENCRYPTED_KEY_TEXT_LEN = 173;
constexpr unsigned MAX_ENCRYPTED_SIGNATURE_TEXT_LEN = 184;
constexpr unsigned MAX_SIGNATURE_TEXT_LEN = 173;

void Base64Encode(char* text, unsigned* textLen, const uint8_t* bytes, unsigned len);
int Base64Decode(uint8_t* bytes, unsigned* len, const char* text, unsigned textLen);

void EncipherToText(char* text, unsigned* textLen, const uint8_t* content, unsigned len,
                    const uint8_t key[8], const uint8_t iv[8]);
int DecipherFromText(uint8_t* content, unsigned* len, const char* text, unsigned textLen,
                     const uint8_t key[8], const uint8_t iv[8]);

int SignContentText(char* contentText, unsigned* contentTextLen, char* signatureText,
                    unsigned* signatureTextLen, const uint8_t* content, unsigned len,
                    int encodeContent, int digestAlgorithm, const RsaPrivateKey& privateKey);

int SealSignedContent(char* contentText, unsigned* contentTextLen, char* keyText,
                      unsigned* keyTextLen, char* signatureText, unsigned* signatureTextLen,
                      uint8_t iv[8], const uint8_t* content, unsigned len, int digestAlgorithm,
                      const RsaPublicKey& recipientKey, const RsaPrivateKey& signerKey,
                      RandomPool& pool);

int OpenSignedContent(uint8_t* content, unsigned* len, const char* contentText,
                      unsigned contentTextLen, const char* keyText, unsigned keyTextLen,
                      const char* signatureText, unsigned signatureTextLen, const uint8_t iv[8],
                      int digestAlgorithm, const RsaPrivateKey& recipientKey,
                      const RsaPublicKey& signerKey);

int VerifyContentText(uint8_t* content, unsigned* len, const char* contentText,
                      unsigned contentTextLen, const char* signatureText, unsigned signatureTextLen,
                      int contentIsBase64, int digestAlgorithm, const RsaPublicKey& publicKey);

}  // namespace imgsign
