/*
 * Signs a block of data by hashing it, wrapping the digest in a DigestInfo and passing that to the
 * private key operation; verification rebuilds the same DigestInfo and compares it with what the
 * public key recovers. All signing variants end in SignBlock and differ in which outputs they
 * return and how the private key reaches them. The variants that take a stored key unpack it into
 * a local copy, which is wiped before they return.
 */
#include "sign.h"

#include "des_cbc.h"
#include "digest.h"
#include "rsa.h"

namespace imgsign {
namespace {

// Stored keys are made with DesCbcDecrypt, so the opposite direction, DesCbcEncrypt, brings the
// plain key back.
int DecipherStoredKey(RsaPrivateKey& plain, const uint8_t* storedKey, const uint8_t password[8]) {
  return DesCbcEncrypt(reinterpret_cast<uint8_t*>(&plain), storedKey, sizeof(RsaPrivateKey),
                       password) == 0
             ? 0
             : ERR_LEN;
}

}  // namespace

int SignBlock(uint8_t* signature, unsigned* signatureLen, uint8_t* digestInfo,
              unsigned* digestInfoLen, const uint8_t* data, unsigned len, int digestAlgorithm,
              const RsaPrivateKey& privateKey) {
  uint8_t digest[MAX_DIGEST_LEN];
  uint8_t info[MAX_DIGEST_INFO_LEN];
  // Zeroed because the whole field is copied out, while a shorter modulus fills only its first
  // blockLen bytes.
  uint8_t block[SIGNATURE_FIELD_LEN] = {};
  unsigned digestLen = 0, infoLen = 0, blockLen = 0;

  int status = ComputeDigest(digest, &digestLen, data, len, digestAlgorithm);
  if (status == 0) {
    infoLen = EncodeDigestInfo(info, digestAlgorithm, digest);
    if (RsaPrivateEncrypt(block, &blockLen, info, infoLen, privateKey) != 0)
      status = ERR_PRIVATE_KEY;
  }
  // The caller's buffers are written only after every step has succeeded.
  if (status == 0) {
    ByteCopy(signature, block, SIGNATURE_FIELD_LEN);
    *signatureLen = blockLen;
    if (digestInfo != nullptr) ByteCopy(digestInfo, info, infoLen);
    if (digestInfoLen != nullptr) *digestInfoLen = infoLen;
  }
  SecureZeroObject(digest);
  SecureZeroObject(info);
  SecureZeroObject(block);
  return status;
}

int SignBlockNoDigestInfo(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, int digestAlgorithm, const RsaPrivateKey& privateKey) {
  return SignBlock(signature, signatureLen, nullptr, nullptr, data, len, digestAlgorithm,
                   privateKey);
}

int SignBlockViaTemporary(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, int digestAlgorithm, const RsaPrivateKey& privateKey) {
  uint8_t temporary[SIGNATURE_FIELD_LEN];
  unsigned temporaryLen = 0;
  int status =
      SignBlockNoDigestInfo(temporary, &temporaryLen, data, len, digestAlgorithm, privateKey);
  if (status == 0) {
    ByteCopy(signature, temporary, SIGNATURE_FIELD_LEN);
    *signatureLen = temporaryLen;
  }
  SecureZeroObject(temporary);
  return status;
}

int SignWithEncryptedKey(uint8_t* signature, unsigned* signatureLen, uint8_t* digestInfo,
                         unsigned* digestInfoLen, const uint8_t* data, unsigned len,
                         const uint8_t storedKey[sizeof(RsaPrivateKey)], int digestAlgorithm,
                         const uint8_t password[8]) {
  RsaPrivateKey plain;
  int status = 0;
  // A NUL first byte means no password, whatever the other seven bytes hold.
  if (password[0] != 0)
    status = DecipherStoredKey(plain, storedKey, password);
  else
    ByteCopy(&plain, storedKey, sizeof(plain));
  if (status == 0)
    status = SignBlock(signature, signatureLen, digestInfo, digestInfoLen, data, len,
                       digestAlgorithm, plain);
  // Runs after a failed decipher or signature too, since plain may then hold key material.
  SecureZeroObject(plain);
  return status;
}

int SignWithDecipheredKey(uint8_t* signature, unsigned* signatureLen, const uint8_t* data,
                          unsigned len, const uint8_t storedKey[sizeof(RsaPrivateKey)],
                          int digestAlgorithm, const uint8_t password[8]) {
  RsaPrivateKey plain;
  // The password is not tested for being empty, so a key stored in plain form has to go through
  // SignWithEncryptedKey instead.
  int status = DecipherStoredKey(plain, storedKey, password);
  if (status == 0)
    status = SignBlockViaTemporary(signature, signatureLen, data, len, digestAlgorithm, plain);
  SecureZeroObject(plain);
  return status;
}

int VerifyBlockSignature(const uint8_t* data, unsigned len, const uint8_t* signature,
                         unsigned signatureLen, int digestAlgorithm,
                         const RsaPublicKey& publicKey) {
  if (signatureLen > SIGNATURE_FIELD_LEN) return ERR_SIGNATURE;
  uint8_t digest[MAX_DIGEST_LEN];
  uint8_t info[MAX_DIGEST_INFO_LEN];
  uint8_t recovered[MAX_RSA_MODULUS_LEN];
  unsigned digestLen = 0, infoLen = 0, recoveredLen = 0;

  int status = ComputeDigest(digest, &digestLen, data, len, digestAlgorithm);
  if (status == 0) {
    infoLen = EncodeDigestInfo(info, digestAlgorithm, digest);
    // Both lengths must agree before the bytes are compared, and the comparison covers the
    // algorithm identifier as well as the digest. A recovered block with bad padding is reported
    // as ERR_PUBLIC_KEY, not as ERR_SIGNATURE.
    if (RsaPublicDecrypt(recovered, &recoveredLen, signature, signatureLen, publicKey) != 0)
      status = ERR_PUBLIC_KEY;
    else if (recoveredLen != infoLen || ByteCompare(recovered, info, infoLen) != 0)
      status = ERR_SIGNATURE;
  }
  SecureZeroObject(digest);
  SecureZeroObject(info);
  SecureZeroObject(recovered);
  return status;
}

}  // namespace imgsign
