// The C++ side of the Python benchmark: EZChannelRPC round trips to a service over the same
// road the Python client takes, so that the script can print the Python client's cost
// beside it. Usage: pyBenchCxxClient CHANNEL PAYLOAD_BYTES COUNT THREADS
// Prints one line: "p50_us P99_us requests_per_s".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "ezchannelRPC.h"
#include "morvel/pvData.h"

using namespace tarvic;
typedef std::chrono::steady_clock Clock;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CHANNEL PAYLOAD_BYTES COUNT THREADS\n", argv[0]);
    return 2;
  }
  const std::string channel = argv[1];
  const size_t payload = std::strtoul(argv[2], nullptr, 10);
  const int count = std::atoi(argv[3]);
  const int threads = std::max(1, std::atoi(argv[4]));

  morvel::PVStructurePtr argument =
      morvel::StructureBuilder().addArray("data", morvel::pvUByte).create();
  argument->getSubField<morvel::PVUByteArray>("data")->replace(std::vector<uint8_t>(payload, 7));

  std::vector<std::vector<double>> latencies(threads);
  std::atomic<int> failures{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto client = std::make_shared<lantra::EZChannelRPC>(channel);
      if (!client->connect(5.0)) {
        ++failures;
        return;
      }
      for (int i = 0; i < count; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!client->requestWithin(argument, 5.0)) {
          ++failures;
          break;
        }
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
      client->destroy();
    });
  }
  for (auto& w : workers)
    w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) {
    std::fprintf(stderr, "%d clients failed\n", failures.load());
    return 1;
  }
  std::vector<double> all;
  for (auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf("%.2f %.2f %.0f\n", all[all.size() / 2], all[all.size() * 99 / 100],
              all.size() / seconds);
  return 0;
}
