// Writes a small damaged exFAT volume for the demonstration and by-hand runs, built with the
// tests' image builder: the tests' sample volume (a few directories and files of each layout)
// with three clusters marked in use that no file owns, and one FAT entry that makes the file
// "readme" run into the clusters of "notes.txt". Prints the files and the damage.
//
//   voltrim_demo_image PATH
#include <cstdio>

#include "image_builder.h"
#include "support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: voltrim_demo_image PATH\n");
    return 2;
  }
  vtest::ImageBuilder b = vtest::sample_volume();
  b.add_ownerless(3);
  b.build();
  int readme = -1, notes = -1;
  for (size_t i = 0; i < b.nodes().size(); ++i) {
    const vtest::ImageNode& n = b.nodes()[i];
    printf("%s %-24s %6llu bytes, clusters", n.dir ? "dir " : "file", n.name.c_str(),
           static_cast<unsigned long long>(n.size));
    for (uint32_t c : n.clusters) printf(" %u", c);
    printf("\n");
    if (n.name == "readme") readme = static_cast<int>(i);
    if (n.name == "notes.txt") notes = static_cast<int>(i);
  }
  printf("damage: clusters");
  for (uint32_t c : b.ownerless_clusters()) printf(" %u", c);
  printf(" are marked in use in the allocation bitmap, but no file owns them\n");
  if (readme >= 0 && notes >= 0) {
    const uint32_t from = b.node(readme).clusters[0], to = b.node(notes).clusters[1];
    b.set_fat(from, to);
    printf("damage: the FAT entry of cluster %u (readme) now points at cluster %u (notes.txt)\n",
           from, to);
  }
  b.write(argv[1]);
  printf("wrote %s: %u clusters of %u bytes\n", argv[1], b.cluster_count(), b.cluster_size());
  return 0;
}
