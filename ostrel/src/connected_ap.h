// The reply of conn_status: the record of the connected access point with its information
// elements, and the lookup of one element.
#pragma once

#include <cstdint>

// The report reads at most this many bytes of the record.
constexpr int kApRecordMax = 336;
// Where the two element-area length bytes lie; the area itself is counted from offset 57 and
// its first element starts at offset 63.
constexpr int kApIeHeaderOffset = 55;

// The first whole element with the id in the element area. bss points at offset 55 of the
// record, avail is how many record bytes follow from there. nullptr when there is none.
const uint8_t* rfcal_bss_get_ie(const uint8_t* bss, int avail, uint8_t element_id);
