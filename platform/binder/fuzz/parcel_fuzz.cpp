// Fuzz target: a transaction's bytes as a service reads them. The input's first byte tells how
// many of the next bytes choose reads (words, longs, strings, an interface token, descriptors,
// a new position); the rest is the parcel. Reads never go past the data, a word read moves on
// by four bytes, a string read whole writes back to the same bytes (but for the padding), and
// no descriptor comes from bytes alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "binder/Parcel.h"
#include "utils/String16.h"

using android::NO_ERROR;
using android::Parcel;
using android::String16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t op_count = std::min<size_t>(data[0] % 32, size - 1);
  const uint8_t* ops = data + 1;
  Parcel parcel;
  parcel.setData(ops + op_count, size - 1 - op_count);
  for (size_t i = 0; i < op_count; ++i) {
    const size_t before = parcel.dataPosition();
    switch (ops[i] % 7) {
      case 0:
        parcel.readInt32();
        break;
      case 1:
        parcel.readInt64();
        break;
      case 2: {
        String16 text;
        if (parcel.readString16(&text) == NO_ERROR) {
          Parcel again;
          again.writeString16(text);
          // The padding after the terminator may hold anything.
          const size_t read = parcel.dataPosition() - before;
          const size_t meant = 4 + (text.size() + 1) * 2;
          if (again.dataSize() != read ||
              std::memcmp(again.data(), parcel.data() + before, meant) != 0) {
            std::abort();
          }
        }
        break;
      }
      case 3:
        parcel.enforceInterface(String16("android.os.ISchedulingPolicyService"));
        break;
      case 4:
        if (parcel.readFileDescriptor() != -1) std::abort();
        break;
      case 5: {
        int32_t word = 0;
        if ((parcel.readInt32(&word) == NO_ERROR) != (parcel.dataPosition() == before + 4)) {
          std::abort();
        }
        break;
      }
      default:
        parcel.setDataPosition(ops[i] / 7 * 4);
        break;
    }
    if (parcel.dataPosition() > parcel.dataSize()) std::abort();
  }
  return 0;
}
