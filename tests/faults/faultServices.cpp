// A plug-in for the load and fault tests and the several-hosts script. Its registrar publishes
// an echo service under each name in VENDRAL_FAULT_SERVICES (blank-separated; "faultEcho" when
// unset), so that hosts started side by side each serve names of their own, and "faultSlow",
// which answers its argument after the number of milliseconds in its field "delayMs" (at most
// 60000), from a thread of its own so that the serving thread is never held; it prints
// "faultSlow: request" on standard output as each request arrives. The shell command
// `faultReport` prints one line of the process's figures: "faultReport fds=N threads=N
// rssKiB=N connections=N pending=N" (open descriptors, threads, resident memory, open network
// connections, requests faultSlow holds).
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dravsh/dravsh.h"
#include "lantra/network.h"
#include "morvel/pvData.h"
#include "pv/service.h"
#include "pv/vendralExport.h"

namespace {

using tarvic::lantra::ChannelRPCRequester;
using tarvic::morvel::PVScalar;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;

class EchoService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    requester->requestDone(Status::Ok, argument);
  }
};

// Answers due requests in the order they fall due, on one thread that lives until process
// exit (it is never joined: the process ends with it parked on its condition).
class SlowService : public tarvic::vendral::ServiceRPC {
 public:
  SlowService() {
    std::thread([this] { run(); }).detach();
  }
  void destroy() override {}
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    long delay = 0;
    auto field = argument ? argument->getSubField<PVScalar>("delayMs") : nullptr;
    if (field) {
      try {
        delay = field->getAs<long>();
      } catch (const std::exception&) {
        requester->requestDone(Status::error("faultSlow: delayMs is not a number"), nullptr);
        return;
      }
    }
    if (delay < 0 || delay > 60000) {
      requester->requestDone(Status::error("faultSlow: delayMs out of range"), nullptr);
      return;
    }
    std::printf("faultSlow: request\n");
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), requester, argument});
    wake_.notify_one();
  }

  // Requests taken and not yet answered.
  size_t pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pending_.size() + answering_;
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    ChannelRPCRequester::shared_pointer requester;
    PVStructurePtr argument;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->due < next->due)
          next = it;
      if (std::chrono::steady_clock::now() < next->due) {
        wake_.wait_until(lock, next->due);
        continue;
      }
      Pending due = std::move(*next);
      pending_.erase(next);
      ++answering_;
      lock.unlock();
      due.requester->requestDone(Status::Ok, due.argument);
      due = Pending();
      lock.lock();
      --answering_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> pending_;
  size_t answering_ = 0;
};

std::shared_ptr<SlowService>& slowService() {
  static auto* service = new std::shared_ptr<SlowService>(std::make_shared<SlowService>());
  return *service;
}

int countEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.')
        ++count;
    closedir(dir);
  }
  return count;
}

long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

void faultReport(const dravshArgBuf*) {
  // The directory stream itself holds one descriptor while it is read.
  std::printf("faultReport fds=%d threads=%ld rssKiB=%ld connections=%llu pending=%zu\n",
              countEntries("/proc/self/fd") - 1, statusField("Threads"), statusField("VmRSS"),
              static_cast<unsigned long long>(tarvic::lantra::getNetworkCounters().connectionsOpen),
              slowService()->pending());
  std::fflush(stdout);
}

void faultServicesRegister() {
  // Function statics: held until process exit, and loading the library again publishes
  // nothing twice.
  static std::vector<std::shared_ptr<tarvic::vendral::ServiceChannelRPC>> published;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* names = std::getenv("VENDRAL_FAULT_SERVICES");
    std::istringstream words(names != nullptr ? names : "faultEcho");
    for (std::string name; words >> name;)
      published.push_back(std::make_shared<tarvic::vendral::ServiceChannelRPC>(
          name, std::make_shared<EchoService>()));
    published.push_back(
        std::make_shared<tarvic::vendral::ServiceChannelRPC>("faultSlow", slowService()));
    static const dravshFuncDef reportDef = {"faultReport", 0, nullptr};
    dravshRegister(&reportDef, faultReport);
  });
}

}  // namespace

extern "C" {
VENDRAL_API void (*pvar_func_faultServicesRegister)(void) = faultServicesRegister;
}
