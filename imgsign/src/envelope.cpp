/*
 * Carries signed content as base64 text, either readable or sealed for one recipient. Sealing
 * signs the content, enciphers content and signature under a fresh random DES key, and enciphers
 * that key with the recipient's RSA key; opening recovers the key first, then the content, then
 * the signature, and verifies last. EncipherToText and DecipherFromText join the DES and base64
 * layers piece by piece. Output buffers belong to the caller and no capacity is passed, so they
 * must be large enough for the result; texts are written without a terminating zero.
 */
#include "envelope.h"

#include "des_cbc.h"
#include "rsa.h"
#include "sign.h"

namespace imgsign {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 24 is a multiple of both the 8-byte DES block and the 3-byte base64 group, so a full piece
// encodes to 32 characters without "=" and the texts of successive pieces can simply be joined.
constexpr unsigned PIECE_BYTES = 24;
constexpr unsigned PIECE_CHARS = 32;

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Maps a failure to decipher a text to the error of the envelope that holds it.
int OpeningError(int status, int encodingError, int otherError) {
  // A malformed or badly sized text counts as an encoding fault; what remains, such as bad
  // padding, gets the other code.
  return status == ERR_ENCODING || status == ERR_LEN ? encodingError : otherError;
}

}  // namespace

// Three bytes give four characters, with "=" in place of the missing ones: the single byte 0xFF
// becomes "/w==". A len of 0 gives an empty text.
void Base64Encode(char* text, unsigned* textLen, const uint8_t* bytes, unsigned len) {
  unsigned out = 0;
  for (unsigned i = 0; i < len; i += 3) {
    unsigned remaining = len - i;
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (remaining > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (remaining > 2) group |= bytes[i + 2];
    text[out++] = ALPHABET[(group >> 18) & 63];
    text[out++] = ALPHABET[(group >> 12) & 63];
    text[out++] = remaining > 1 ? ALPHABET[(group >> 6) & 63] : '=';
    text[out++] = remaining > 2 ? ALPHABET[group & 63] : '=';
  }
  *textLen = out;
}

// Empty text decodes to 0 bytes. On an error *len is not set, though earlier groups may already
// have been written to bytes.
int Base64Decode(uint8_t* bytes, unsigned* len, const char* text, unsigned textLen) {
  if (textLen % 4 != 0) return ERR_ENCODING;
  unsigned quanta = textLen / 4;
  unsigned out = 0;
  for (unsigned q = 0; q < quanta; ++q) {
    const char* c = text + 4 * q;
    bool last = q + 1 == quanta;
    int a = Sextet(c[0]), b = Sextet(c[1]), d2 = Sextet(c[2]), d3 = Sextet(c[3]);
    if (a < 0 || b < 0) return ERR_ENCODING;
    unsigned produced = 3;
    if (last && c[2] == '=') {  // the fourth character is then "=" or any alphabet character
      if (c[3] != '=' && d3 < 0) return ERR_ENCODING;
      produced = 1;
    } else if (last && c[3] == '=') {
      if (d2 < 0) return ERR_ENCODING;
      produced = 2;
    } else if (d2 < 0 || d3 < 0) {
      return ERR_ENCODING;
    }
    // An "=" has no value of its own and counts as 0 here; only the bytes covered by produced are
    // stored, so "/w==" gives back 0xFF alone.
    uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(d2 < 0 ? 0 : d2) << 6 |
                     uint32_t(d3 < 0 ? 0 : d3);
    bytes[out++] = static_cast<uint8_t>(group >> 16);
    if (produced > 1) bytes[out++] = static_cast<uint8_t>(group >> 8);
    if (produced > 2) bytes[out++] = static_cast<uint8_t>(group);
  }
  *len = out;
  return 0;
}

void EncipherToText(char* text, unsigned* textLen, const uint8_t* content, unsigned len,
                    const uint8_t key[8], const uint8_t iv[8]) {
  DesCbcContext context;
  DesCbcInit(context, key, iv, 1);
  uint8_t piece[PIECE_BYTES];
  unsigned out = 0, pieceChars = 0;
  unsigned i = 0;
  for (; len - i >= PIECE_BYTES; i += PIECE_BYTES) {
    DesCbcUpdate(context, piece, content + i, PIECE_BYTES);
    Base64Encode(text + out, &pieceChars, piece, PIECE_BYTES);
    out += pieceChars;
  }
  unsigned rest = len - i;
  // Always 1 to 8 bytes, so the reader can tell where the content ends. For 30 bytes the rest is 6
  // and the padding 2, giving 32 + 12 = 44 characters. The rest is at most 23, so rest and padding
  // together never exceed the 24-byte piece.
  unsigned padding = 8 - len % 8;
  ByteCopy(piece, content + i, rest);
  ByteFill(piece + rest, static_cast<int>(padding), padding);
  DesCbcUpdate(context, piece, piece, rest + padding);
  Base64Encode(text + out, &pieceChars, piece, rest + padding);
  *textLen = out + pieceChars;
  DesCbcClear(context);
  SecureZeroObject(piece);
}

int DecipherFromText(uint8_t* content, unsigned* len, const char* text, unsigned textLen,
                     const uint8_t key[8], const uint8_t iv[8]) {
  if (textLen == 0) return ERR_LEN;
  DesCbcContext context;
  DesCbcInit(context, key, iv, 0);
  uint8_t piece[PIECE_BYTES];
  // The - 1 holds back the last piece even when it is full, because that piece carries the
  // padding: 64 characters give one piece for the loop and 32 for the final step. It is also why
  // an empty text is turned away above.
  unsigned pieces = (textLen - 1) / PIECE_CHARS;
  unsigned decoded = 0;
  int status = 0;
  for (unsigned i = 0; i < pieces && status == 0; ++i) {
    status = Base64Decode(piece, &decoded, text + PIECE_CHARS * i, PIECE_CHARS);
    if (status == 0) DesCbcUpdate(context, content + PIECE_BYTES * i, piece, PIECE_BYTES);
  }
  if (status == 0)
    status =
        Base64Decode(piece, &decoded, text + PIECE_CHARS * pieces, textLen - PIECE_CHARS * pieces);
  if (status == 0 && decoded % 8 != 0) status = ERR_DATA;
  if (status == 0) {
    DesCbcUpdate(context, piece, piece, decoded);
    // At least four characters were left for this step, so decoded is not 0 here and, being a
    // multiple of 8, is at least 8.
    unsigned padding = piece[decoded - 1];
    // Limiting the value to one cipher block keeps the comparison below inside piece.
    if (padding > 8) status = ERR_DATA;
    for (unsigned j = 0; j < padding && status == 0; ++j)
      if (piece[decoded - 1 - j] != padding) status = ERR_DATA;
    if (status == 0) {
      ByteCopy(content + PIECE_BYTES * pieces, piece, decoded - padding);
      *len = PIECE_BYTES * pieces + decoded - padding;
    }
  }
  DesCbcClear(context);
  SecureZeroObject(piece);
  return status;
}

// contentText and its length are written only when encodeContent is set; if signing fails, neither
// text is written.
int SignContentText(char* contentText, unsigned* contentTextLen, char* signatureText,
                    unsigned* signatureTextLen, const uint8_t* content, unsigned len,
                    int encodeContent, int digestAlgorithm, const RsaPrivateKey& privateKey) {
  uint8_t signature[SIGNATURE_FIELD_LEN];
  unsigned signatureLen = 0;
  int status =
      SignBlockNoDigestInfo(signature, &signatureLen, content, len, digestAlgorithm, privateKey);
  if (status == 0) {
    Base64Encode(signatureText, signatureTextLen, signature, signatureLen);
    if (encodeContent) Base64Encode(contentText, contentTextLen, content, len);
  }
  SecureZeroObject(signature);
  return status;
}

int SealSignedContent(char* contentText, unsigned* contentTextLen, char* keyText,
                      unsigned* keyTextLen, char* signatureText, unsigned* signatureTextLen,
                      uint8_t iv[8], const uint8_t* content, unsigned len, int digestAlgorithm,
                      const RsaPublicKey& recipientKey, const RsaPrivateKey& signerKey,
                      RandomPool& pool) {
  uint8_t signature[SIGNATURE_FIELD_LEN], desKey[8], sealedKey[MAX_RSA_MODULUS_LEN];
  unsigned signatureLen = 0, sealedKeyLen = 0;
  // The signature is made over the plain content, which is why opening has to decipher before it
  // can verify.
  int status =
      SignBlockNoDigestInfo(signature, &signatureLen, content, len, digestAlgorithm, signerKey);
  if (status == 0) status = RandomGenerate(pool, desKey, 8);
  if (status == 0) status = RandomGenerate(pool, iv, 8);
  if (status == 0) {
    EncipherToText(contentText, contentTextLen, content, len, desKey, iv);
    // By now contentText and iv are already filled in, so after a failure the caller must discard
    // them.
    if (RsaPublicEncrypt(sealedKey, &sealedKeyLen, desKey, 8, recipientKey, pool) != 0)
      status = ERR_PUBLIC_KEY;
  }
  if (status == 0) {
    Base64Encode(keyText, keyTextLen, sealedKey, sealedKeyLen);
    // Chaining starts again from iv instead of following on from the content, so the two texts can
    // be deciphered independently. A 128-byte signature takes 184 characters.
    EncipherToText(signatureText, signatureTextLen, signature, signatureLen, desKey, iv);
  }
  SecureZeroObject(signature);
  SecureZeroObject(desKey);
  SecureZeroObject(sealedKey);
  return status;
}

int OpenSignedContent(uint8_t* content, unsigned* len, const char* contentText,
                      unsigned contentTextLen, const char* keyText, unsigned keyTextLen,
                      const char* signatureText, unsigned signatureTextLen, const uint8_t iv[8],
                      int digestAlgorithm, const RsaPrivateKey& recipientKey,
                      const RsaPublicKey& signerKey) {
  // These limits must come before any decoding, since the local buffers below are sized from them.
  if (keyTextLen > MAX_ENCRYPTED_KEY_TEXT_LEN) return ERR_KEY_ENCODING;
  if (signatureTextLen > MAX_ENCRYPTED_SIGNATURE_TEXT_LEN) return ERR_SIGNATURE_ENCODING;
  uint8_t sealedKey[MAX_ENCRYPTED_KEY_TEXT_LEN], desKey[MAX_RSA_MODULUS_LEN];
  uint8_t signature[PIECE_BYTES * (MAX_ENCRYPTED_SIGNATURE_TEXT_LEN / PIECE_CHARS + 1)];
  unsigned sealedKeyLen = 0, desKeyLen = 0, signatureLen = 0;

  int status =
      Base64Decode(sealedKey, &sealedKeyLen, keyText, keyTextLen) == 0 ? 0 : ERR_KEY_ENCODING;
  // Any failure of the private-key operation, and any recovered key that is not exactly 8 bytes
  // long, is reported under the same code.
  if (status == 0 &&
      (RsaPrivateDecrypt(desKey, &desKeyLen, sealedKey, sealedKeyLen, recipientKey) != 0 ||
       desKeyLen != 8))
    status = ERR_PRIVATE_KEY;
  if (status == 0) {
    // The content reaches the caller's buffer before its signature is checked, so it must not be
    // used unless the function returns 0.
    int opened = DecipherFromText(content, len, contentText, contentTextLen, desKey, iv);
    if (opened != 0) status = OpeningError(opened, ERR_CONTENT_ENCODING, ERR_CONTENT_PADDING);
  }
  if (status == 0) {
    // A signature text that cannot be deciphered fails the verification.
    int opened =
        DecipherFromText(signature, &signatureLen, signatureText, signatureTextLen, desKey, iv);
    if (opened != 0)
      status = OpeningError(opened, ERR_SIGNATURE_ENCODING, ERR_SIGNATURE);
    else
      status =
          VerifyBlockSignature(content, *len, signature, signatureLen, digestAlgorithm, signerKey);
  }
  SecureZeroObject(sealedKey);
  SecureZeroObject(desKey);
  SecureZeroObject(signature);
  return status;
}

// content is filled in before the signature is verified, so here too only a result of 0 makes it
// usable. Text that is not base64 is copied byte for byte, and those bytes are what the signature
// must cover.
int VerifyContentText(uint8_t* content, unsigned* len, const char* contentText,
                      unsigned contentTextLen, const char* signatureText, unsigned signatureTextLen,
                      int contentIsBase64, int digestAlgorithm, const RsaPublicKey& publicKey) {
  if (signatureTextLen > MAX_SIGNATURE_TEXT_LEN) return ERR_SIGNATURE_ENCODING;
  if (contentIsBase64) {
    if (Base64Decode(content, len, contentText, contentTextLen) != 0) return ERR_CONTENT_ENCODING;
  } else {
    ByteCopy(content, contentText, contentTextLen);
    *len = contentTextLen;
  }
  uint8_t signature[MAX_SIGNATURE_TEXT_LEN];
  unsigned signatureLen = 0;
  int status =
      Base64Decode(signature, &signatureLen, signatureText, signatureTextLen) == 0
          ? VerifyBlockSignature(content, *len, signature, signatureLen, digestAlgorithm, publicKey)
          : ERR_SIGNATURE_ENCODING;
  SecureZeroObject(signature);
  return status;
}

}  // namespace imgsign
