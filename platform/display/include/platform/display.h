// The display as this host shows it: every presented frame can be kept as a PNG file.
// When the folder "/.platform/frames/" exists below the handset root, each presentation (a pan
// of the frame buffer, a frame written into a single-buffered frame buffer, an ADF post) is
// written there as "NNNNNN.png", numbered from 000001 in each process: 8-bit RGB from bytes 0,
// 1 and 2 of each 4-byte pixel, not interlaced, every row with filter 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// True when frames are kept (the folder exists).
bool keeping_frames();

// Writes one frame of width × height 4-byte pixels, rows row_bytes apart, when frames are kept.
void write_frame(const uint8_t* pixels, int width, int height, size_t row_bytes);

// A single-buffered frame buffer has no request that presents a frame: the program calls this
// after it has written a whole frame into the shown memory of the frame buffer `fd`. On the
// handset the memory is the screen and nothing more happens.
void fb_frame_shown(int fd);

}  // namespace platform
