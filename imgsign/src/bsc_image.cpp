/*
 * Turns a code image into a signed image file: the code is padded with 0xFF to a fixed size, two
 * public-key slots are filled in, a region is signed and the result is written out. RunImgsign
 * reads the options, looks up the keys and hands over to GenerateBscImage;
 * GenerateBscImageAtOffset does the same work for a second layout, with one slot at an offset the
 * caller picks. The key database carries a current record that FindKey selects, so the last lookup
 * before generating decides the key. Failures are printed where they are found and come back as 1.
 */
#include "bsc_image.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace imgsign {
namespace {

constexpr uint8_t SIGNATURE_BLOCK_MAGIC[4] = {0xFF, 0x56, 0x4C, 0x52};
constexpr uint32_t HEADER_WORD_20 = 1;
constexpr uint32_t HEADER_WORD_24 = 0xAA55A5A5;
constexpr uint32_t HEADER_WORD_2C = 0x100;

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Stores the low byte first whatever the host's byte order: 0xAA55A5A5 becomes A5 A5 55 AA.
void PutWord(uint8_t* at, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The last 4 bytes of the exponent field, the modulus and R^2 mod n.
void WriteKeySlot(uint8_t* slot, const PublicKeyBlock& key) {
  // The slot takes 4 + 2 * MAX_RSA_MODULUS_LEN bytes without gaps, and the caller must have that
  // much room at the address.
  ByteCopy(slot, key.key.exponent + MAX_RSA_MODULUS_LEN - 4, 4);
  ByteCopy(slot + 4, key.key.modulus, MAX_RSA_MODULUS_LEN);
  ByteCopy(slot + 4 + MAX_RSA_MODULUS_LEN, key.r2_mod_n, MAX_RSA_MODULUS_LEN);
}

// Reads the code image (at most maxSize bytes) over a buffer of 0xFF. 0, or the failure's
// message already printed and 1.
int ReadCodeImage(const char* path, std::vector<uint8_t>& buffer, unsigned maxSize,
                  const char* sizeMessage) {
  File file(std::fopen(path, "rb"));
  struct stat info;
  // fstat asks about the file already open, so the size belongs to what is read below. Directories
  // and pipes are refused because they have no usable size.
  if (file == nullptr || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::printf("open image file failed!\n\n");
    return 1;
  }
  if (info.st_size > static_cast<off_t>(maxSize)) {
    std::printf("%s", sizeMessage);
    return 1;
  }
  // The buffer has the full size however short the file is, which keeps the callers' fixed offsets
  // in range. A file of exactly maxSize fits, and an empty one yields nothing but 0xFF.
  buffer.assign(maxSize, 0xFF);
  size_t size = static_cast<size_t>(info.st_size);
  if (std::fread(buffer.data(), 1, size, file.get()) != size) {
    std::printf("open image file failed!\n\n");
    return 1;
  }
  return 0;
}

// Signs the region into a signature block. 0, or "sign failed!" printed and 1.
int MakeSignatureBlock(uint8_t block[SIGNATURE_BLOCK_LEN], CDBKey& db, const uint8_t* region,
                       unsigned len, bool sha1) {
  // Bytes of the block that no later step sets stay 0. The magic is at 0, the signature at 4 and
  // the length of the signed region at 136.
  ByteFill(block, 0, SIGNATURE_BLOCK_LEN);
  ByteCopy(block, SIGNATURE_BLOCK_MAGIC, 4);
  PutWord(block + 136, len);
  if (!db.Sign(region, len, block + 4, sha1)) {
    std::printf("sign failed!\n\n");
    return 1;
  }
  return 0;
}

// Creates (truncating) the output and writes the image. A short write counts as a failure.
bool WriteImage(const char* path, const std::vector<uint8_t>& image) {
  File file(std::fopen(path, "wb"));
  if (file == nullptr) return false;
  bool written = std::fwrite(image.data(), 1, image.size(), file.get()) == image.size();
  // Buffered data may reach the disk only on closing, so fclose must succeed too. It stands first
  // to run even after a short write, and release() keeps the deleter from closing the file again.
  return std::fclose(file.release()) == 0 && written;
}

// One command-line option: value holds the default until an argument that passes check replaces
// it.
struct Option {
  const char* name;
  std::string value;
  bool (*check)(const std::string& value);
};

bool AnyValue(const std::string&) { return true; }
bool PasswordValue(const std::string& value) { return IsValidPassword(value.c_str()); }
bool ProductNameValue(const std::string& value) { return value.size() <= MAX_PRODUCT_NAME_LEN; }
bool HashValue(const std::string& value) { return value == "sha1" || value == "md5"; }

// Indexes the options table in RunImgsign, so both must keep the same order.
enum OptionIndex { OPT_IMG, OPT_OUT, OPT_PW, OPT_PN, OPT_HA, OPT_PW2, OPT_PN2, OPT_COUNT };

int ParameterError(const char* option) {
  std::printf("parameters error %s.\n\n", option);
  PrintUsage();
  return 1;
}

}  // namespace

void PrintUsage() {
  std::printf(
      "Please input parameter: -img <\"code-image-file\"> -out <\"bsc-file\"> -pw <\"password\"> "
      "-pn <\"productname\"> -ko <key-offset> -ha [sha1|md5]\n\n");
  std::printf("-img <\"code-image-file\">  --input code-image file.\n");
  std::printf("-out <\"bsc-file\">         --output bsc image file\n");
  std::printf("-pw <\"password\">          --password must be 8 ASCII.\n");
  std::printf("-pn <\"product-name\">      --not more than 49 chars, pw and pn\n");
  std::printf("                              are used to find 1st RSA key\n");
  std::printf("-ha [sha1|md5]              --hash algorithm, sha1 or md5\n");
  std::printf("-pw2 <\"password\">          --password must be 8 ASCII.\n");
  std::printf("-pn2 <\"product-name\">      --not more than 49 chars, pw and pn\n");
  std::printf("                              are used to find 2nd RSA key\n");
  std::printf("\r\n");
}

bool IsValidPassword(const char* text) {
  static const char marks[] = "!#$%&^@";
  // The length test comes first for a second reason: strchr also finds the terminating zero, so a
  // zero byte reaching the loop would pass as a mark.
  if (std::strlen(text) != PASSWORD_LEN) return false;
  for (size_t i = 0; i < PASSWORD_LEN; ++i) {
    char c = text[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              std::strchr(marks, c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

int GenerateBscImage(const char* imagePath, const char* outPath, CDBKey& db,
                     const PublicKeyBlock& secondKey, bool sha1) {
  std::vector<uint8_t> image;
  if (ReadCodeImage(imagePath, image, BSC_IMAGE_SIZE, "Code image size is invalid!\n\n") != 0)
    return 1;
  // The slots are filled before signing, so the signature covers them as far as they lie in the
  // signed region.
  WriteKeySlot(&image[BSC_KEY_SLOT_1], db.CurrentRecord().publicBlock);
  WriteKeySlot(&image[BSC_KEY_SLOT_2], secondKey);

  uint8_t block[SIGNATURE_BLOCK_LEN];
  if (MakeSignatureBlock(block, db, &image[BSC_SIGNED_OFFSET], BSC_SIGNED_LEN, sha1) != 0) return 1;
  // The block and the three header words go in after signing, so they must stay outside the signed
  // region, or the signature would no longer match the file.
  ByteCopy(&image[BSC_SIGNATURE_OFFSET], block, SIGNATURE_BLOCK_LEN);
  PutWord(&image[0x20], HEADER_WORD_20);
  PutWord(&image[0x24], HEADER_WORD_24);
  PutWord(&image[0x2C], HEADER_WORD_2C);

  if (!WriteImage(outPath, image)) {
    std::printf("Create out file failed!\n\n");
    return 1;
  }
  std::printf("\nGenerate success!\n\n");
  return 0;
}

int GenerateBscImageAtOffset(const char* imagePath, const char* outPath, CDBKey& db,
                             unsigned keyOffset, bool sha1) {
  // The largest offset allowed is the second slot's own place; there both writes coincide and
  // store the same key. The test also keeps the first slot within the buffer.
  if (keyOffset > BSC24_MAX_KEY_OFFSET) {
    std::printf("Key offset is invalid!\n\n");
    return 1;
  }
  std::vector<uint8_t> image;
  if (ReadCodeImage(imagePath, image, BSC24_IMAGE_SIZE, "Code image size is invalid!\n") != 0)
    return 1;
  WriteKeySlot(&image[keyOffset], db.CurrentRecord().publicBlock);
  WriteKeySlot(&image[BSC24_MAX_KEY_OFFSET], db.CurrentRecord().publicBlock);

  uint8_t block[SIGNATURE_BLOCK_LEN];
  if (MakeSignatureBlock(block, db, &image[BSC24_SIGNED_OFFSET], BSC24_SIGNED_LEN, sha1) != 0)
    return 1;
  ByteCopy(&image[BSC24_SIGNATURE_OFFSET], block, SIGNATURE_BLOCK_LEN);
  if (!WriteImage(outPath, image)) {
    std::printf("Create out file failed!\n\n");
    return 1;
  }
  std::printf("Generate success!\n");
  return 0;
}

int RunImgsign(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  Option options[OPT_COUNT] = {
      {"-img", "", AnyValue},       {"-out", "", AnyValue},         {"-pw", "", PasswordValue},
      {"-pn", "", ProductNameValue}, {"-ha", "sha1", HashValue},     {"-pw2", "", PasswordValue},
      {"-pn2", "", ProductNameValue},
  };
  for (int i = 1; i < argc; ++i) {
    for (auto& option : options) {
      // An argument that matches no option is passed over. A match also consumes the argument
      // after it, so a value is not itself taken for an option, and a repeated option keeps its
      // last value.
      if (std::strcmp(argv[i], option.name) != 0) continue;
      if (i + 1 >= argc || !option.check(argv[i + 1])) return ParameterError(option.name);
      option.value = argv[++i];
      break;
    }
  }

  CDBKey db;
  db.Load();

  PublicKeyBlock secondKey;
  ByteFill(&secondKey, 0, sizeof(secondKey));
  const std::string& password2 = options[OPT_PW2].value;
  const std::string& name2 = options[OPT_PN2].value;
  // A second password or name alone counts as no second key, and the first key then fills both
  // slots.
  bool haveSecond = !password2.empty() && !name2.empty();
  if (haveSecond) {
    int found = db.FindKey(password2.c_str(), name2.c_str());
    if (found == 2) {
      std::printf("password2 error!\n\n");
      return 1;
    }
    if (found == 1) {
      std::printf("not found 2nd keys!\n\n");
      return 1;
    }
    // Copied out because the next FindKey moves the current record.
    secondKey = db.CurrentRecord().publicBlock;
  }

  // The first key is looked up last so that its record is current when the image is generated; the
  // other order would put the second key in slot 1.
  int found = db.FindKey(options[OPT_PW].value.c_str(), options[OPT_PN].value.c_str());
  if (found == 2) {
    std::printf("password error!\n\n");
    return 1;
  }
  if (found == 1) {
    std::printf("not found 1st keys!\n\n");
    return 1;
  }
  if (!haveSecond) secondKey = db.CurrentRecord().publicBlock;

  // HashValue lets only sha1 and md5 through, so false here means md5.
  return GenerateBscImage(options[OPT_IMG].value.c_str(), options[OPT_OUT].value.c_str(), db,
                          secondKey, options[OPT_HA].value == "sha1");
}

}  // namespace imgsign
