// The main of a fuzz target's seed run: each file named, or each file of each folder named (in
// name order), is handed once to the target's LLVMFuzzerTestOneInput. A crash or a sanitizer
// report fails the run; the file being run is printed first, so the report names it. Ends with
// status 1 when there was no seed at all (an empty or missing corpus tests nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> seeds_of(const std::filesystem::path& named) {
  std::vector<std::filesystem::path> seeds;
  std::error_code error;
  if (!std::filesystem::is_directory(named, error)) {
    if (std::filesystem::is_regular_file(named, error)) seeds.push_back(named);
    return seeds;
  }
  for (const auto& entry : std::filesystem::directory_iterator(named, error)) {
    if (entry.is_regular_file(error)) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  int run = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& seed : seeds_of(argv[i])) {
      std::ifstream in(seed, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::printf("seed %s (%zu bytes)\n", seed.c_str(), bytes.size());
      std::fflush(stdout);
      // A copy of exactly its size, so that a read past the end is caught as the fuzzer's is.
      const std::vector<uint8_t> input(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++run;
    }
  }
  if (run == 0) {
    std::fprintf(stderr, "no seed files found\n");
    return 1;
  }
  std::printf("%d seeds ran\n", run);
  return 0;
}
