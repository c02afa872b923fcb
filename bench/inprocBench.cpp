// The in-process road: an EZChannelRPC round trip to the example echo service served in
// this process, side by side with its reference, a direct virtual call of the service plus
// an event hand-off on the caller's own thread. Prints latency (p50, p99) for 64 B and
// 64 KiB answers (of the echo service, which hands back what it was given, and of a service
// that makes its 64 KiB answer on every call), throughput with 1 and 8 client threads,
// allocations per request (operator new is replaced in this program to count them), memory
// per idle connected channel, and resident memory across many requests and connect/destroy
// cycles, with the ratios.
//
// Usage: inprocBench [--requests N] [--channels N] [--cycles N] [--quick] [--road-only THREADS]
//   defaults: 1000000 requests, 10000 channels, 100000 cycles; --quick divides them by 100.
//   --road-only runs only the throughput loop of THREADS clients (for 3 s, scaled as the
//   throughput runs are by --requests), for a profiler.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ezchannelRPC.h"
#include "morvel/createRequest.h"
#include "morvel/event.h"
#include "morvel/pvData.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"

// Counting allocations: every operator new of the process passes here. Each thread counts
// in a slot of its own, so that counting does not make the threads contend; a reading sums.
namespace {

struct alignas(64) CountSlot {
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::int64_t> bytes{0};
};
const int kSlots = 64;
CountSlot countSlots[kSlots];

CountSlot& mySlot() {
  static std::atomic<int> next{0};
  thread_local int slot = next++ % kSlots;
  return countSlots[slot];
}

std::uint64_t allocationCount() {
  std::uint64_t total = 0;
  for (const CountSlot& slot : countSlots)
    total += slot.allocations.load();
  return total;
}

std::int64_t bytesInUse() {
  std::int64_t total = 0;
  for (const CountSlot& slot : countSlots)
    total += slot.bytes.load();
  return total;
}

void countAllocation(void* p) {
  CountSlot& slot = mySlot();
  slot.allocations.fetch_add(1, std::memory_order_relaxed);
  slot.bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  countAllocation(p);
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  if (!p)
    return;
  mySlot().bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                           std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// Objects that must have cache lines of their own come through here.
void* operator new(std::size_t size, std::align_val_t align) {
  const std::size_t alignment = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p)
    throw std::bad_alloc();
  countAllocation(p);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

using namespace tarvic;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kChannel = "inprocBenchEcho";
const char* const kMakerChannel = "inprocBenchMaker";

morvel::PVStructurePtr makeArgument(std::size_t bytes) {
  morvel::PVStructurePtr pv = morvel::StructureBuilder().add("value", morvel::pvString).create();
  pv->getSubField<morvel::PVString>("value")->put(std::string(bytes, 'x'));
  return pv;
}

double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

Latency percentiles(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  Latency latency;
  latency.p50 = samples[samples.size() / 2];
  latency.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return latency;
}

// Takes the answer of a direct call, as a requester does.
class DirectRequester : public lantra::ChannelRPCRequester {
 public:
  std::string getRequesterName() override { return "inprocBench"; }
  void message(const std::string&, morvel::MessageType) override {}
  void channelRPCConnect(const morvel::Status&, const lantra::ChannelRPCPtr&) override {}
  void requestDone(const morvel::Status&, const morvel::PVStructurePtr& pv) override {
    response = pv;
    event.signal();
  }
  morvel::PVStructurePtr response;
  morvel::Event event;
};

// The reference: the service called directly, its answer handed over through an event on the
// same thread. The echo service answers with the argument it was given, so on both sides the
// service makes nothing and hands over a structure made before: the reference has the
// service's own cost of a 64 KiB answer, and what the road adds (its two copies of the data)
// shows in the ratio.
Latency directCall(const std::shared_ptr<vendral::ServiceRPC>& service, std::size_t bytes,
                   int count) {
  auto requester = std::make_shared<DirectRequester>();
  lantra::ChannelRPCRequester::shared_pointer asRequester = requester;
  morvel::PVStructurePtr argument = makeArgument(bytes);
  std::vector<double> samples;
  samples.reserve(count);
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    service->request(asRequester, argument);
    requester->event.wait();
    benchmark::DoNotOptimize(requester->response);
    samples.push_back(nanosSince(start));
  }
  return percentiles(samples);
}

// A service that makes its answer on every call, as one that reads data into its answer does:
// it writes a value of the given size anew into the structure it answers with.
class MakerService : public vendral::ServiceRPC {
 public:
  explicit MakerService(std::size_t bytes)
      : answer_(makeArgument(bytes)),
        value_(answer_->getSubField<morvel::PVString>("value")),
        bytes_(bytes) {}
  void destroy() override {}
  void request(const lantra::ChannelRPCRequester::shared_pointer& requester,
               const morvel::PVStructurePtr&) override {
    value_->put(std::string(bytes_, static_cast<char>('a' + calls_++ % 26)));
    requester->requestDone(morvel::Status::Ok, answer_);
  }

 private:
  const morvel::PVStructurePtr answer_;
  const std::shared_ptr<morvel::PVString> value_;
  const std::size_t bytes_;
  unsigned calls_ = 0;
};

lantra::EZChannelRPCPtr connected(const char* channel = kChannel) {
  auto client = std::make_shared<lantra::EZChannelRPC>(channel);
  if (!client->connect(10.0)) {
    std::fprintf(stderr, "inprocBench: cannot connect: %s\n", client->getMessage().c_str());
    std::exit(1);
  }
  return client;
}

Latency roundTrip(std::size_t bytes, int count, const char* channel = kChannel) {
  lantra::EZChannelRPCPtr client = connected(channel);
  morvel::PVStructurePtr argument = makeArgument(bytes);
  std::vector<double> samples;
  samples.reserve(count);
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(client->request(argument, false));
    samples.push_back(nanosSince(start));
  }
  client->destroy();
  return percentiles(samples);
}

// Operations per second of threads threads, each calling step(t) over and over for the given
// time. Runs are timed, not counted: a run of a fixed count is over in milliseconds on a fast
// machine, and then measures how soon its threads got going rather than what they do.
template <typename Step>
double operationsPerSecond(int threads, double seconds, Step step) {
  struct alignas(64) Done {
    std::uint64_t count = 0;
  };
  std::vector<Done> done(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go)
        std::this_thread::yield();
      std::uint64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        step(t);
        ++count;
      }
      done[t].count = count;
    });
  }
  while (ready < threads)
    std::this_thread::yield();
  Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = nanosSince(start) / 1e9;
  for (auto& worker : workers)
    worker.join();
  std::uint64_t total = 0;
  for (const Done& d : done)
    total += d.count;
  return static_cast<double>(total) / elapsed;
}

// Requests per second with threads clients, each with its own EZChannelRPC.
double throughput(int threads, double seconds) {
  std::vector<lantra::EZChannelRPCPtr> clients;
  std::vector<morvel::PVStructurePtr> arguments;
  for (int t = 0; t < threads; ++t) {
    clients.push_back(connected());
    arguments.push_back(makeArgument(64));
  }
  const double rate = operationsPerSecond(threads, seconds, [&](int t) {
    benchmark::DoNotOptimize(clients[t]->request(arguments[t], false));
  });
  for (auto& client : clients)
    client->destroy();
  return rate;
}

// The same threads doing only two new deep copies of the data (what the road did before it
// refilled its copies), to show how far allocating copies scale on this machine.
double copyThroughput(int threads, double seconds) {
  std::vector<morvel::PVStructurePtr> arguments;
  for (int t = 0; t < threads; ++t)
    arguments.push_back(makeArgument(64));
  return operationsPerSecond(threads, seconds, [&](int t) {
    benchmark::DoNotOptimize(morvel::deepCopy(morvel::deepCopy(arguments[t])));
  });
}

template <typename Run>
double medianOfFive(Run run) {
  std::vector<double> results;
  for (int i = 0; i < 5; ++i)
    results.push_back(run());
  std::sort(results.begin(), results.end());
  return results[2];
}

double allocationsPerRequest(int count) {
  lantra::EZChannelRPCPtr client = connected();
  morvel::PVStructurePtr argument = makeArgument(64);
  client->request(argument, false);
  const std::uint64_t before = allocationCount();
  for (int i = 0; i < count; ++i)
    benchmark::DoNotOptimize(client->request(argument, false));
  const double result = static_cast<double>(allocationCount() - before) / count;
  client->destroy();
  return result;
}

// What one copy of the data costs, for telling the road's own allocations from the data's.
double allocationsPerCopy(int count) {
  morvel::PVStructurePtr argument = makeArgument(64);
  const std::uint64_t before = allocationCount();
  for (int i = 0; i < count; ++i)
    benchmark::DoNotOptimize(morvel::deepCopy(argument));
  return static_cast<double>(allocationCount() - before) / count;
}

// What an idle connected channel costs: the bytes of its objects (the usable size of each
// block, as counted here) and of the heap in all, with the allocator's own headers.
struct ChannelBytes {
  double objects = 0;
  double heap = 0;
};

ChannelBytes bytesPerIdleChannel(int count) {
  std::vector<lantra::EZChannelRPCPtr> clients;
  clients.reserve(count);
  // Let the road settle (worker pools, counters) before measuring.
  connected()->destroy();
  const std::int64_t before = bytesInUse();
  const std::size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < count; ++i)
    clients.push_back(connected());
  ChannelBytes bytes;
  bytes.objects = static_cast<double>(bytesInUse() - before) / count;
  bytes.heap =
      (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / count;
  for (auto& client : clients)
    client->destroy();
  return bytes;
}

// What a request structure of its own costs, as a client given one keeps it.
double bytesPerRequestStructure(int count) {
  std::vector<morvel::PVStructurePtr> kept;
  kept.reserve(count);
  const std::int64_t before = bytesInUse();
  for (int i = 0; i < count; ++i)
    kept.push_back(
        morvel::getCreateRequest()->createRequest("record[process=true]field()", nullptr));
  return static_cast<double>(bytesInUse() - before) / count;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1000000, channels = 10000, cycles = 100000;
  int roadOnly = 0;  // --road-only THREADS: only the throughput loop, for a profiler
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      requests /= 100;
      channels /= 100;
      cycles /= 100;
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else if (arg == "--channels" && i + 1 < argc) {
      channels = std::atoi(argv[++i]);
    } else if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (arg == "--road-only" && i + 1 < argc) {
      roadOnly = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--requests N] [--channels N] [--cycles N] [--quick] "
                   "[--road-only THREADS]\n",
                   argv[0]);
      return 2;
    }
  }
  requests = std::max(requests, 100);
  channels = std::max(channels, 10);
  cycles = std::max(cycles, 10);
  const int samples = std::min(requests, 200000);
  // Each throughput run: 0.3 s, 3 ms with --quick.
  const double runSeconds = 0.3 * requests / 1000000;

  std::shared_ptr<vendral::ServiceRPC> service = examples::makeEchoService();
  auto handle = std::make_shared<vendral::ServiceChannelRPC>(kChannel, service);
  std::shared_ptr<vendral::ServiceRPC> maker = std::make_shared<MakerService>(65536);
  auto makerHandle = std::make_shared<vendral::ServiceChannelRPC>(kMakerChannel, maker);
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();

  if (roadOnly) {
    const double rate = throughput(roadOnly, runSeconds * 10);
    std::printf("throughput 64 B: %d threads %.0f/s\n", roadOnly, rate);
    return 0;
  }
  std::printf("in-process road, echo service (%u cores)\n", std::thread::hardware_concurrency());
  for (std::size_t bytes : {std::size_t(64), std::size_t(65536)}) {
    const int count = bytes > 1024 ? samples / 10 : samples;
    Latency reference = directCall(service, bytes, count);
    Latency road = roundTrip(bytes, count);
    std::printf(
        "%6zu B  direct call + hand-off p50 %8.0f ns p99 %8.0f ns | EZChannelRPC p50 %8.0f ns "
        "p99 %8.0f ns | ratio p50 %.1fx\n",
        bytes, reference.p50, reference.p99, road.p50, road.p99, road.p50 / reference.p50);
  }
  {
    // Here each side pays what making a 64 KiB answer costs, and the ratio shows what the road
    // adds to a service that produces data; with the echo service above it adds to nothing.
    const int count = samples / 10;
    Latency reference = directCall(maker, 64, count);
    Latency road = roundTrip(64, count, kMakerChannel);
    std::printf(
        " 65536 B  made anew by the service on each call: direct call + hand-off p50 %8.0f ns "
        "p99 %8.0f ns | EZChannelRPC p50 %8.0f ns p99 %8.0f ns | ratio p50 %.1fx\n",
        reference.p50, reference.p99, road.p50, road.p99, road.p50 / reference.p50);
  }
  // The median of five runs for either count alike: one run can lose a core to the machine's
  // other work.
  const double one = medianOfFive([&] { return throughput(1, runSeconds); });
  const double eight = medianOfFive([&] { return throughput(8, runSeconds); });
  std::printf("throughput 64 B: 1 thread %.0f/s, 8 threads %.0f/s, ratio %.2fx\n", one, eight,
              eight / one);
  const double copiesOne = medianOfFive([&] { return copyThroughput(1, runSeconds); });
  const double copiesEight = medianOfFive([&] { return copyThroughput(8, runSeconds); });
  std::printf(
      "  two new deep copies of the data alone: 1 thread %.0f/s, 8 threads %.0f/s, ratio %.2fx\n",
      copiesOne, copiesEight, copiesEight / copiesOne);
  const double perCopy = allocationsPerCopy(10000);
  const double perRequest = allocationsPerRequest(std::min(requests, 100000));
  std::printf(
      "allocations per 64 B round trip (the echo service makes none): %.2f (the road refills its "
      "last copies of argument and answer; a new deep copy would make %.2f)\n",
      perRequest, perCopy);
  const double perStructure = bytesPerRequestStructure(channels);
  const ChannelBytes perChannel = bytesPerIdleChannel(channels);
  std::printf(
      "memory per idle connected EZChannelRPC over %d channels: %.0f B of heap in all, %.0f B "
      "of objects without malloc's headers (the default request structure is one read-only "
      "structure shared by all; a structure of their own would cost %.0f B each)\n",
      channels, perChannel.heap, perChannel.objects, perStructure);

  {
    lantra::EZChannelRPCPtr client = connected();
    morvel::PVStructurePtr argument = makeArgument(64);
    for (int i = 0; i < requests / 10; ++i)
      client->request(argument, false);
    const long before = residentKiB();
    for (int i = 0; i < requests; ++i)
      client->request(argument, false);
    const long after = residentKiB();
    client->destroy();
    std::printf("resident memory across %d requests: %ld KiB -> %ld KiB (%+ld KiB)\n", requests,
                before, after, after - before);
  }
  {
    for (int i = 0; i < cycles / 10; ++i)
      connected()->destroy();
    const long before = residentKiB();
    const std::int64_t heldBefore = bytesInUse();
    for (int i = 0; i < cycles; ++i)
      connected()->destroy();
    const long after = residentKiB();
    const std::int64_t held = bytesInUse() - heldBefore;
    std::printf(
        "resident memory across %d connect/destroy cycles: %ld KiB -> %ld KiB (%+ld KiB; objects "
        "still allocated: %+lld B)\n",
        cycles, before, after, after - before, static_cast<long long>(held));
  }
  return 0;
}
