/*
 * Rejects arguments, then loads configuration, partition table and images in that order, since
 * each needs the one before; both refusals return 0.
 */
#include "nv_daemon.h"

#include "nv_channel.h"
#include "nv_config.h"
#include "nv_image.h"
#include "nv_log.h"

int nv_main(int argc, char** /*argv*/) {
  if (argc > 1) {
    nv_log("%s: Usage: fixvault\n", "");
    return 0;
  }
  if (!nv_read_config()) {
    nv_log("%s: init args failed,check the system.prop file\n", "");
    return 0;
  }
  nv_init_partition_table();
  nv_init_ram_images();
  for (;;) nv_serve_channel_once();
}
