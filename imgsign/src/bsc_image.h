// The signed "bsc" image: the code image padded with 0xFF to 32 KB, two public-key slots, the
// signature block over the region 0x400..0x7E00 and three header words; and the program's
// command line that makes one.
#pragma once

#include <cstdint>

#include "crypto_types.h"
#include "key_db.h"

namespace imgsign {

constexpr unsigned BSC_IMAGE_SIZE = 0x8000;
constexpr unsigned BSC_KEY_SLOT_1 = 0x200;
constexpr unsigned BSC_SIGNED_OFFSET = 0x400;
constexpr unsigned BSC_SIGNED_LEN = 0x7A00;
constexpr unsigned BSC_KEY_SLOT_2 = 0x7C00;
constexpr unsigned BSC_SIGNATURE_OFFSET = 0x7E00;
constexpr unsigned KEY_SLOT_LEN = 260;
constexpr unsigned SIGNATURE_BLOCK_LEN = 160;
constexpr unsigned MAX_PRODUCT_NAME_LEN = 49;

// The 24 KB form.
constexpr unsigned BSC24_IMAGE_SIZE = 0x6000;
constexpr unsigned BSC24_MAX_KEY_OFFSET = 0x5C00;
constexpr unsigned BSC24_SIGNED_OFFSET = 0x0C00;
constexpr unsigned BSC24_SIGNED_LEN = 0x5200;
constexpr unsigned BSC24_SIGNATURE_OFFSET = 0x5E00;

void PrintUsage();
// Exactly 8 characters, each a digit, an ASCII letter or one of ! # $ % & ^ @.
bool IsValidPassword(const char* text);

// Signs with the record selected in db; the second slot comes from secondKey. 0 or 1.
int GenerateBscImage(const char* imagePath, const char* outPath, CDBKey& db,
                     const PublicKeyBlock& secondKey, bool sha1);
int GenerateBscImageAtOffset(const char* imagePath, const char* outPath, CDBKey& db,
                             unsigned keyOffset, bool sha1);

// The program: options, key selection and the image. Returns the exit status (0 or 1).
int RunImgsign(int argc, char** argv);

}  // namespace imgsign
