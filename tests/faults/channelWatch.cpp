// channelWatch NAME [SECONDS]: opens a channel to NAME through the client provider "lantra"
// and prints one line per change of its connection state, "SECONDS STATE" with the time
// since start, until standard input ends or SECONDS (default 60) have passed. The
// several-hosts script reads these lines to time a cut link.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lantra/channel.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"

namespace {

using namespace tarvic::lantra;

const auto started = std::chrono::steady_clock::now();

double elapsed() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

class Watcher : public ChannelRequester {
 public:
  std::string getRequesterName() override { return "channelWatch"; }
  void message(const std::string& text, tarvic::morvel::MessageType) override {
    std::printf("%.3f message %s\n", elapsed(), text.c_str());
    std::fflush(stdout);
  }
  void channelCreated(const tarvic::morvel::Status& status,
                      const Channel::shared_pointer&) override {
    if (!status.isOK()) {
      std::printf("%.3f failed %s\n", elapsed(), status.getMessage().c_str());
      std::fflush(stdout);
    }
  }
  void channelStateChange(const Channel::shared_pointer& channel,
                          Channel::ConnectionState state) override {
    std::printf("%.3f %s %s\n", elapsed(), Channel::ConnectionStateNames[state],
                channel ? channel->getRemoteAddress().c_str() : "");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: channelWatch NAME [SECONDS]\n");
    return 2;
  }
  const double limit = argc == 3 ? std::atof(argv[2]) : 60.0;
  ClientFactory::start();
  auto provider = getChannelAccess()->getProvider("lantra");
  if (!provider) {
    std::fprintf(stderr, "channelWatch: no client provider\n");
    return 1;
  }
  auto requester = std::make_shared<Watcher>();
  Channel::shared_pointer channel =
      provider->createChannel(argv[1], requester, ChannelProvider::PRIORITY_DEFAULT);
  while (elapsed() < limit) {
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, 100);
    if (ready > 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
        break;
    }
  }
  if (channel)
    channel->destroy();
  ClientFactory::stop();
  return 0;
}
