// The key database "key.db" beside the program: "PKDB" then 1728-byte key records in the
// order they were added, and CDBKey, which loads it, selects a record by product name and
// password, signs with the selected record and saves and extends the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto_types.h"

namespace imgsign {

constexpr unsigned KEY_RECORD_SIZE = 1728;
constexpr unsigned PRODUCT_NAME_UNITS = 50;
constexpr unsigned PASSWORD_LEN = 8;
constexpr char KEY_DB_MAGIC[4] = {'P', 'K', 'D', 'B'};

struct KeyRecord {
  uint32_t size;                                  // always 1728
  uint8_t storedKey[sizeof(RsaPrivateKey)];       // DesCbcDecrypt of the plain key, or plain
  PublicKeyBlock publicBlock;
  uint8_t password[PASSWORD_LEN];                 // no terminator; zeros without a password
  uint16_t productName[PRODUCT_NAME_UNITS];       // one character per unit, zeros after
  uint32_t created;                               // seconds since 1970, low 32 bits
  uint8_t reserved[512];
};
static_assert(sizeof(KeyRecord) == KEY_RECORD_SIZE);
static_assert(offsetof(KeyRecord, storedKey) == 4);
static_assert(offsetof(KeyRecord, publicBlock) == 716);
static_assert(offsetof(KeyRecord, password) == 1104);
static_assert(offsetof(KeyRecord, productName) == 1112);
static_assert(offsetof(KeyRecord, created) == 1212);

// The directory (each part followed by "/", no leading "/") and the file name of the running
// program, read from its /proc entry. Both are empty when the link cannot be read.
struct ExecutablePath {
  std::string directory;
  std::string fileName;
};
ExecutablePath GetExecutablePath();

class CDBKey {
 public:
  CDBKey();
  virtual ~CDBKey();
  CDBKey(const CDBKey&) = delete;
  CDBKey& operator=(const CDBKey&) = delete;

  void Clear();
  // Reads the database at path (nullptr: the object's own path).
  bool Load(const char* path = nullptr);
  // 0 selected, 1 no record with that name, 2 wrong password.
  int FindKey(const char* password, const char* productName);
  // Signs with the selected record (digest 26 with sha1, else 5); false when none is selected.
  bool Sign(const uint8_t* data, unsigned len, uint8_t signature[SIGNATURE_FIELD_LEN], bool sha1);
  bool Verify(const uint8_t* data, unsigned len, const uint8_t signature[SIGNATURE_FIELD_LEN],
              bool sha1) const;
  // Writes the database (nullptr: the object's own path) when there is something to write.
  bool Save(const char* path = nullptr);
  // Generates a key pair for a new product name under an 8-byte password (zeros: none).
  bool AddKey(const uint8_t password[PASSWORD_LEN], const char* productName);

  const KeyRecord& CurrentRecord() const { return current_; }
  const std::vector<std::string>& Names() const { return names_; }
  const std::string& Path() const { return path_; }
  bool IsLoaded() const { return loaded_ != 0; }
  bool IsModified() const { return modified_ != 0; }

 private:
  std::vector<std::string> names_;
  KeyRecord current_;
  // Every record in file order (a name may occur twice), and the latest record of each name.
  std::vector<std::unique_ptr<KeyRecord>> records_;
  std::map<std::string, KeyRecord*> byName_;
  std::string path_;
  int loaded_ = 0;
  int modified_ = 0;
};

// The product name of a record as text (stops at the first zero unit or one above 0x7F).
std::string RecordProductName(const KeyRecord& record);

// Writes a new key pair to "<dir>/<name>_public.key" (388 bytes) and "<dir>/<name>_private.key"
// (712 bytes, plain); without a directory the files go to the current directory.
bool GenerateKeyFiles(const char* productName, const char* directory = nullptr);

// Sign and verify with a caller's key instead of a database record.
bool VerifyWithPublicKey(const uint8_t* data, unsigned len,
                         const uint8_t signature[SIGNATURE_FIELD_LEN],
                         const RsaPublicKey& publicKey, bool sha1);
bool SignWithPlainKey(const uint8_t* data, unsigned len, uint8_t signature[SIGNATURE_FIELD_LEN],
                      const RsaPrivateKey& privateKey, bool sha1);
void UpperCaseInPlace(std::string& text);

}  // namespace imgsign
