/*
 * Keeps named RSA key pairs in a database that is held in memory and rewritten as a whole by Save.
 * Load and AddKey append records that records_ owns and byName_ points into. FindKey or AddKey
 * then copies one record into current_ and sets loaded_, which Sign and Verify require. AddKey
 * also sets modified_, which Save consults before it writes. The free functions near the end work
 * without the database, on a key the caller passes or on a fresh pair written to two files.
 */
#include "key_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "keygen.h"
#include "secure_file.h"
#include "sign.h"

namespace imgsign {
namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;
constexpr mode_t PUBLIC_FILE = OWNER_ONLY | S_IRGRP | S_IROTH;
constexpr size_t KEY_FILE_NAME_LIMIT = 512;

int DigestFor(bool sha1) { return sha1 ? DA_WORD_SHA1 : DA_MD5; }

// The stored password as a string: up to the first NUL, at most 8 characters.
std::string StoredPassword(const KeyRecord& record) {
  // All 8 bytes may be in use with no NUL after them, so the bound has to be tested before the
  // byte is read.
  size_t len = 0;
  while (len < PASSWORD_LEN && record.password[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(record.password), len);
}

void ResetRecord(KeyRecord& record) {
  // size is set again after the wipe because Load rejects a record whose size is not 1728. The
  // zeroed name units end a shorter name for RecordProductName.
  SecureZeroObject(record);
  record.size = KEY_RECORD_SIZE;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

std::string RecordProductName(const KeyRecord& record) {
  std::string name;
  for (unsigned i = 0; i < PRODUCT_NAME_UNITS; ++i) {
    uint16_t unit = record.productName[i];
    if (unit == 0 || unit > 0x7F) break;
    name += static_cast<char>(unit);
  }
  return name;
}

ExecutablePath GetExecutablePath() {
  ExecutablePath result;
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
  char target[PATH_MAX];
  ssize_t len = readlink(link, target, sizeof(target) - 1);
  if (len <= 0) return result;
  std::string path(target, static_cast<size_t>(len));
  for (char& c : path)
    if (c == '\\') c = '/';

  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces are skipped, which drops the leading slash: "/opt/tool/bin/sign" gives the parts
  // opt, tool, bin and sign, so fileName is "sign" and directory is "opt/tool/bin/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return result;
  result.fileName = parts.back();
  parts.pop_back();
  for (const auto& part : parts) result.directory += part + "/";
  return result;
}

CDBKey::CDBKey() {
  ResetRecord(current_);
  ExecutablePath program = GetExecutablePath();
  // directory carries no leading slash, so it is put back here. Without a file name path_ stays
  // empty, and Load without an argument then fails.
  if (!program.fileName.empty()) path_ = "/" + program.directory + "key.db";
}

CDBKey::~CDBKey() {
  Clear();
  SecureZeroObject(current_);
}

void CDBKey::Clear() {
  for (auto& record : records_) SecureZeroObject(*record);
  records_.clear();
  byName_.clear();
  names_.clear();
  loaded_ = 0;
  modified_ = 0;
}

bool CDBKey::Load(const char* path) {
  Clear();
  std::string usedPath = path != nullptr ? path : path_;
  File file(usedPath.empty() ? nullptr : std::fopen(usedPath.c_str(), "rb"));
  struct stat info;
  // The checks use the open handle, so they describe the very file that is read. fopen can succeed
  // on a directory, which S_ISREG turns away.
  if (file == nullptr || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::printf("\nCan not open DB file \"%s\"\n", usedPath.c_str());
    return false;
  }
  off_t size = info.st_size;
  // The file must be four magic bytes and whole records: 3460 bytes pass as (3460 - 4) / 1728 = 2
  // records, and 4 bytes alone are a valid empty database.
  if (size < 4 || (size - 4) % KEY_RECORD_SIZE != 0) {
    std::printf("Key DB file \"%s\" is size error!\n", usedPath.c_str());
    return false;
  }
  char magic[4];
  if (std::fread(magic, 1, 4, file.get()) != 4 || std::memcmp(magic, KEY_DB_MAGIC, 4) != 0) {
    std::printf("\"%s\" is not key DB file!\n", usedPath.c_str());
    return false;
  }
  off_t count = (size - 4) / KEY_RECORD_SIZE;
  for (off_t i = 0; i < count; ++i) {
    auto record = std::make_unique<KeyRecord>();
    ResetRecord(*record);
    size_t got = std::fread(record.get(), 1, KEY_RECORD_SIZE, file.get());
    if (got != KEY_RECORD_SIZE || record->size != KEY_RECORD_SIZE) {
      SecureZeroObject(*record);
      std::printf("read db file failed.\n");
      return false;
    }
    std::string name = RecordProductName(*record);
    names_.push_back(name);
    byName_[name] = record.get();  // a later record of a name is the one selected
    records_.push_back(std::move(record));
  }
  // path_ changes only after every record was read, so a failed Load leaves the object's own path
  // as it was.
  path_ = usedPath;
  return true;
}

// Deselects first, so after either failure Sign and Verify refuse to work. A password longer than
// 8 characters never matches, because StoredPassword returns at most 8, and an empty one matches a
// record whose password is zeros.
int CDBKey::FindKey(const char* password, const char* productName) {
  loaded_ = 0;
  auto it = byName_.find(productName);
  if (it == byName_.end()) return 1;
  current_ = *it->second;
  if (StoredPassword(current_) != password) return 2;
  loaded_ = 1;
  return 0;
}

bool CDBKey::Sign(const uint8_t* data, unsigned len, uint8_t signature[SIGNATURE_FIELD_LEN],
                  bool sha1) {
  if (!loaded_) return false;
  unsigned signatureLen = 0, infoLen = 0;
  uint8_t info[MAX_DIGEST_INFO_LEN];
  // The key goes in as stored, together with the password bytes of the same record, since
  // storedKey may be in its password form.
  int status = SignWithEncryptedKey(signature, &signatureLen, info, &infoLen, data, len,
                                    current_.storedKey, DigestFor(sha1), current_.password);
  SecureZeroObject(info);
  return status == 0;
}

bool CDBKey::Verify(const uint8_t* data, unsigned len, const uint8_t signature[SIGNATURE_FIELD_LEN],
                    bool sha1) const {
  return loaded_ && VerifyBlockSignature(data, len, signature, SIGNATURE_FIELD_LEN, DigestFor(sha1),
                                         current_.publicBlock.key) == 0;
}

bool CDBKey::Save(const char* path) {
  if (path != nullptr) {
    // Another path is written even when nothing changed, which makes a copy of the database, and
    // it becomes the object's own path from then on.
    if (!modified_ && path_ == path) return true;
    path_ = path;
  } else if (!modified_ || path_.empty()) {
    return true;
  }
  // Every record is written once, in file order, so that a name that occurs twice keeps both.
  std::vector<FilePart> parts{{KEY_DB_MAGIC, sizeof(KEY_DB_MAGIC)}};
  for (const auto& record : records_) parts.push_back({record.get(), KEY_RECORD_SIZE});
  switch (ReplaceFile(path_, parts, OWNER_ONLY)) {
    case WriteResult::Ok:
      return true;
    case WriteResult::CreateFailed:
      std::printf("Can not create file \"%s\"\n", path_.c_str());
      return false;
    case WriteResult::WriteFailed:
      std::printf("write db file failed!\n");
      return false;
  }
  return false;
}

bool CDBKey::AddKey(const uint8_t password[PASSWORD_LEN], const char* productName) {
  if (byName_.count(productName) != 0) return false;
  auto record = std::make_unique<KeyRecord>();
  ResetRecord(*record);
  if (GenerateKeyPairForDb(record->publicBlock, record->storedKey, password) != 0) {
    SecureZeroObject(*record);
    return false;
  }
  ByteCopy(record->password, password, PASSWORD_LEN);
  // The cast keeps a byte such as 0xE9 at 0x00E9 where char is signed; without it the unit would
  // become 0xFFE9.
  for (unsigned i = 0; i < PRODUCT_NAME_UNITS && productName[i] != 0; ++i)
    record->productName[i] = static_cast<unsigned char>(productName[i]);
  record->created = static_cast<uint32_t>(std::time(nullptr));

  std::string name = productName;
  names_.push_back(name);
  // This pointer stays valid after the move below and when records_ grows, because only the
  // unique_ptr moves, not the record.
  byName_[name] = record.get();
  current_ = *record;
  records_.push_back(std::move(record));
  loaded_ = 1;
  modified_ = 1;
  return true;
}

bool GenerateKeyFiles(const char* productName, const char* directory) {
  if (productName == nullptr || productName[0] == 0) return false;
  PublicKeyBlock publicBlock;
  uint8_t privateKey[sizeof(RsaPrivateKey)];
  const uint8_t noPassword[PASSWORD_LEN] = {};
  if (GenerateKeyPairForDb(publicBlock, privateKey, noPassword) != 0) return false;

  char publicName[KEY_FILE_NAME_LIMIT], privateName[KEY_FILE_NAME_LIMIT];
  int publicLen, privateLen;
  if (directory != nullptr && directory[0] != 0) {
    publicLen =
        std::snprintf(publicName, sizeof(publicName), "%s/%s_public.key", directory, productName);
    privateLen = std::snprintf(privateName, sizeof(privateName), "%s/%s_private.key", directory,
                               productName);
  } else {
    publicLen = std::snprintf(publicName, sizeof(publicName), "%s_public.key", productName);
    privateLen = std::snprintf(privateName, sizeof(privateName), "%s_private.key", productName);
  }
  // A name cut short at the limit would be another file: such names are refused.
  for (auto [name, len] : {std::pair{publicName, publicLen}, std::pair{privateName, privateLen}}) {
    // snprintf returns the length it needed without the terminator, so 511 still fits the 512-byte
    // buffer and 512 is already cut. Both names are checked before either file is written.
    if (len < 0 || static_cast<size_t>(len) >= KEY_FILE_NAME_LIMIT) {
      std::printf("\r\ncan not create file: \"%s\"", name);
      SecureZeroObject(privateKey);
      return false;
    }
  }

  bool ok = true;
  struct Target {
    const char* name;
    const void* data;
    size_t len;
    mode_t mode;
  } targets[] = {{publicName, &publicBlock, sizeof(publicBlock), PUBLIC_FILE},
                 {privateName, privateKey, sizeof(privateKey), OWNER_ONLY}};
  // The public file goes first and a failure ends the loop, so the private key is not written when
  // the public one could not be.
  for (const auto& target : targets) {
    WriteResult result = ReplaceFile(target.name, {{target.data, target.len}}, target.mode);
    if (result == WriteResult::CreateFailed)
      std::printf("\r\ncan not create file: \"%s\"", target.name);
    else if (result == WriteResult::WriteFailed)
      std::printf("\r\ncan not write file: \"%s\"", target.name);
    if (result != WriteResult::Ok) {
      ok = false;
      break;
    }
  }
  SecureZeroObject(privateKey);
  return ok;
}

bool VerifyWithPublicKey(const uint8_t* data, unsigned len,
                         const uint8_t signature[SIGNATURE_FIELD_LEN],
                         const RsaPublicKey& publicKey, bool sha1) {
  return VerifyBlockSignature(data, len, signature, SIGNATURE_FIELD_LEN, DigestFor(sha1),
                              publicKey) == 0;
}

bool SignWithPlainKey(const uint8_t* data, unsigned len, uint8_t signature[SIGNATURE_FIELD_LEN],
                      const RsaPrivateKey& privateKey, bool sha1) {
  unsigned signatureLen = 0;
  return SignBlockNoDigestInfo(signature, &signatureLen, data, len, DigestFor(sha1), privateKey) ==
         0;
}

void UpperCaseInPlace(std::string& text) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace imgsign
