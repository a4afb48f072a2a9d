// Names (UTF-16 on disk, UTF-8 in messages), the up-case table and the checksums.
#include "exfat.h"

#include <bit>
#include <cstring>

// Converts names between UTF-16 and UTF-8 and computes the sums that guard on-disk structures.
// Both converters stop at a zero or at the given input size, refuse malformed text instead of
// replacing it, and end their output with a zero. The checksums and the name hash share one
// scheme: rotate the running sum right by one bit, then add the next byte. The hash reads names
// through the volume's up-case table, so that table has to be loaded before hashes are compared.
int exfat_name_to_utf8(char* output, size_t outsize, const uint16_t* input, size_t insize) {
  size_t out = 0;
  for (size_t i = 0; i < insize && input[i] != 0; ++i) {
    uint32_t cp = input[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= insize || input[i + 1] < 0xDC00 || input[i + 1] > 0xDFFF) {
        exfat_log_error("illegal UTF-16 sequence");
        return -EILSEQ;
      }
      // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (input[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      exfat_log_error("illegal UTF-16 sequence");
      return -EILSEQ;
    }
    char buf[4];
    size_t n;
    if (cp < 0x80) {
      buf[0] = char(cp);
      n = 1;
    } else if (cp < 0x800) {
      // The lead byte carries the top bits and each following byte six more: U+00E9 becomes C3 A9.
      buf[0] = char(0xC0 | cp >> 6);
      buf[1] = char(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = char(0xE0 | cp >> 12);
      buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = char(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = char(0xF0 | cp >> 18);
      buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = char(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = char(0x80 | (cp & 0x3F));
      n = 4;
    }
    // The extra 1 reserves room for the ending zero, so a buffer of 4 bytes takes three ASCII
    // characters.
    if (out + n + 1 > outsize) {
      exfat_log_error("name is too long");
      return -ENAMETOOLONG;
    }
    memcpy(output + out, buf, n);
    out += n;
  }
  // Matters for an empty name with outsize 0, where the check in the loop never ran.
  if (out + 1 > outsize) {
    exfat_log_error("name is too long");
    return -ENAMETOOLONG;
  }
  output[out] = '\0';
  return 0;
}

// The reverse of exfat_name_to_utf8. Here outsize counts 16-bit units, the ending zero included.
int exfat_name_from_utf8(uint16_t* output, size_t outsize, const char* input, size_t insize) {
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  size_t out = 0;
  size_t i = 0;
  while (i < insize && in[i] != 0) {
    uint32_t cp;
    size_t n;
    unsigned char c = in[i];
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else {
      exfat_log_error("illegal UTF-8 sequence");
      return -EILSEQ;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes are read.
    if (i + n > insize) {
      exfat_log_error("illegal UTF-8 sequence");
      return -EILSEQ;
    }
    for (size_t k = 1; k < n; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) {
        exfat_log_error("illegal UTF-8 sequence");
        return -EILSEQ;
      }
      cp = cp << 6 | (in[i + k] & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0 with n = 2,
    // which is below 0x80, so this overlong form is refused.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      exfat_log_error("illegal UTF-8 sequence");
      return -EILSEQ;
    }
    i += n;
    size_t units = cp >= 0x10000 ? 2 : 1;
    if (out + units + 1 > outsize) {
      exfat_log_error("name is too long");
      return -ENAMETOOLONG;
    }
    if (units == 2) {
      // Splits into a pair: 0x1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten
      // DE00.
      cp -= 0x10000;
      output[out++] = uint16_t(0xD800 + (cp >> 10));
      output[out++] = uint16_t(0xDC00 + (cp & 0x3FF));
    } else {
      output[out++] = uint16_t(cp);
    }
  }
  if (out + 1 > outsize) {
    exfat_log_error("name is too long");
    return -ENAMETOOLONG;
  }
  output[out] = 0;
  return 0;
}

// Stops at EXFAT_NAME_MAX, so a name that fills all its units needs no ending zero.
size_t exfat_name_length(const uint16_t* name) {
  size_t n = 0;
  while (n < EXFAT_NAME_MAX && name[n] != 0) ++n;
  return n;
}

std::string exfat_node_name(const ExfatNode* node) {
  // 255 units of up to 3 bytes (4 for a pair of 2) need at most 765 bytes and the end.
  char buf[EXFAT_NAME_MAX * 3 + 1];
  // The units may be unpacked into this array, so it has to live until the conversion is done.
  uint16_t room[EXFAT_NAME_MAX + 1];
  const uint16_t* units = exfat_node_units(node, room);
  if (exfat_name_to_utf8(buf, sizeof buf, units, exfat_name_length(units)) != 0)
    exfat_log_bug("failed to convert name to UTF-8");
  return buf;
}

namespace {

// Bytes From to To - 1 of an entry into the checksum, unrolled: three instructions a byte.
template <int From, int To>
uint16_t checksum_bytes(uint16_t sum, const uint8_t* entry) {
#pragma GCC unroll 32
  // The rotation is on 16 bits: a sum of 0x0001 turns into 0x8000, and adding byte 0x85 gives
  // 0x8085.
  for (int i = From; i < To; ++i) sum = uint16_t(std::rotr(sum, 1) + entry[i]);
  return sum;
}

}  // namespace

// Continues a running sum by one entry. Start with 0, pass the entries in disk order, and set
// first for the FILE entry alone.
uint16_t exfat_entry_checksum_add(uint16_t sum, const uint8_t* entry, bool first) {
  // a FILE entry's own checksum field (bytes 2 and 3) does not count
  sum = checksum_bytes<0, 2>(sum, entry);
  if (!first) sum = checksum_bytes<2, 4>(sum, entry);
  return checksum_bytes<4, EXFAT_ENTRY_SIZE>(sum, entry);
}

namespace {

// The same for two entries at once: two chains side by side take the time of one.
template <int From, int To>
void checksum_bytes_of_two(uint16_t& a_sum, const uint8_t* a, uint16_t& b_sum, const uint8_t* b) {
#pragma GCC unroll 32
  for (int i = From; i < To; ++i) {
    a_sum = uint16_t(std::rotr(a_sum, 1) + a[i]);
    b_sum = uint16_t(std::rotr(b_sum, 1) + b[i]);
  }
}

}  // namespace

// Fills sums[k] with the checksum of the first k entries, so each array needs count + 1 places.
// With b_count 0, b_sums is not touched.
void exfat_entry_set_prefix_sums(const uint8_t* a, int a_count, uint16_t* a_sums,
                                 const uint8_t* b, int b_count, uint16_t* b_sums) {
  uint16_t a_sum = 0, b_sum = 0;
  a_sums[0] = 0;
  if (b_count > 0) b_sums[0] = 0;
  int k = 0;
  for (; k < a_count && k < b_count; ++k) {
    const uint8_t* ea = a + k * EXFAT_ENTRY_SIZE;
    const uint8_t* eb = b + k * EXFAT_ENTRY_SIZE;
    checksum_bytes_of_two<0, 2>(a_sum, ea, b_sum, eb);
    if (k > 0) checksum_bytes_of_two<2, 4>(a_sum, ea, b_sum, eb);
    checksum_bytes_of_two<4, EXFAT_ENTRY_SIZE>(a_sum, ea, b_sum, eb);
    a_sums[k + 1] = a_sum;
    b_sums[k + 1] = b_sum;
  }
  // Finishes the longer set alone: with 3 and 2 entries, two rounds run paired and the third here.
  // rest is 0 only if the other set is empty.
  for (int rest = k; rest < a_count; ++rest)
    a_sums[rest + 1] = a_sum =
        exfat_entry_checksum_add(a_sum, a + rest * EXFAT_ENTRY_SIZE, rest == 0);
  for (int rest = k; rest < b_count; ++rest)
    b_sums[rest + 1] = b_sum =
        exfat_entry_checksum_add(b_sum, b + rest * EXFAT_ENTRY_SIZE, rest == 0);
}

uint16_t exfat_entry_set_checksum(const uint8_t* entries, int count) {
  uint16_t sum = 0;
  for (int i = 0; i < count; ++i)
    sum = exfat_entry_checksum_add(sum, entries + i * EXFAT_ENTRY_SIZE, i == 0);
  return sum;
}

uint16_t exfat_upcase_unit(const ExfatVolume& vol, uint16_t unit) {
  // Units past the end of the table stand for themselves, so an empty table changes nothing.
  return unit < vol.upcase_count ? vol.upcase[unit] : unit;
}

uint16_t exfat_name_hash_of(const ExfatVolume& vol, const uint16_t* name, size_t length) {
  uint16_t hash = 0;
  for (size_t i = 0; i < length; ++i) {
    uint16_t c = exfat_upcase_unit(vol, name[i]);
    // Low byte first, then the high byte. A lone unit 0x0041 that maps to itself gives 0x0041,
    // then 0x8000 + 0x20 = 0x8020.
    hash = uint16_t(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c & 0xFF));
    hash = uint16_t(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (c >> 8));
  }
  return hash;
}

uint32_t exfat_boot_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    // These bytes hold the volume flags and the percentage in use, which mount and unmount rewrite
    // without a new checksum. The positions count from data, so it must begin at the boot sector.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
  }
  return sum;
}

uint32_t exfat_upcase_table_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
  return sum;
}

// Unpacks the compressed table to at most 65536 units. A trailing odd byte is ignored.
std::vector<uint16_t> exfat_upcase_expand(const uint8_t* data, size_t length) {
  std::vector<uint16_t> table;
  table.reserve(65536);
  size_t units = length / 2;
  for (size_t i = 0; i < units && table.size() < 65536; ++i) {
    uint16_t u = base::load_le16(data + 2 * i);
    // 0xFFFF and a count stand for a run of units that map to themselves: with 5 entries so far, a
    // count of 3 appends 5, 6, 7. As the very last unit, 0xFFFF is an ordinary value.
    if (u == 0xFFFF && i + 1 < units) {
      uint16_t run = base::load_le16(data + 2 * (++i));
      for (uint32_t k = 0; k < run && table.size() < 65536; ++k)
        table.push_back(uint16_t(table.size()));
    } else {
      table.push_back(u);
    }
  }
  return table;
}
