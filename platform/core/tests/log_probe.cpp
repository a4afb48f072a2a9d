// Writes <threads> x <records> log records of a fixed, long text, for the interleaving test.
#include "platform/log.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int records = argc > 2 ? std::atoi(argv[2]) : 100;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, records] {
      const std::string body(300, static_cast<char>('a' + t % 26));
      for (int i = 0; i < records; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "probe", "t%d %s", t, body.c_str());
      }
    });
  }
  for (auto& th : pool) th.join();
  return 0;
}
