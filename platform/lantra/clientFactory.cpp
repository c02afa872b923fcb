#include "lantra/clientFactory.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "clientContext.h"
#include "lantra/channelAccess.h"

namespace tarvic {
namespace lantra {

namespace {

const char* const kClientProviderName = "lantra";

// The provider "lantra": every channel it makes belongs to the one client context.
class ClientProvider : public ChannelProvider, public std::enable_shared_from_this<ClientProvider> {
 public:
  explicit ClientProvider(const std::shared_ptr<ClientContext>& context) : context_(context) {}

  // The client ends with ClientFactory::stop(), not with its provider.
  void destroy() override {}
  String getProviderName() override { return kClientProviderName; }

  // Searches are made by createChannel; a search on its own is not offered.
  ChannelFind::shared_pointer channelFind(
      const String& /*channelName*/,
      const ChannelFindRequester::shared_pointer& channelFindRequester) override {
    if (channelFindRequester) {
      channelFindRequester->channelFindResult(
          Status::error("channelFind not supported by the lantra client"),
          ChannelFind::shared_pointer(), false);
    }
    return ChannelFind::shared_pointer();
  }

  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& channelRequester,
                                        short priority) override {
    std::shared_ptr<ClientContext> context = context_.lock();
    if (!context) {
      if (channelRequester) {
        channelRequester->channelCreated(Status::error(kClientStopped), Channel::shared_pointer());
      }
      return Channel::shared_pointer();
    }
    return context->createChannel(shared_from_this(), channelName, channelRequester, priority);
  }

  // Every server context in the process is searched; address is not used.
  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& channelRequester,
                                        short priority, const String& /*address*/) override {
    return createChannel(channelName, channelRequester, priority);
  }

 private:
  const std::weak_ptr<ClientContext> context_;
};

class ClientProviderFactory : public ChannelProviderFactory {
 public:
  explicit ClientProviderFactory(const ChannelProvider::shared_pointer& provider)
      : provider_(provider) {}
  String getFactoryName() override { return kClientProviderName; }
  ChannelProvider::shared_pointer sharedInstance() override { return provider_; }
  // There is one client per process: a new instance is the shared one.
  ChannelProvider::shared_pointer newInstance() override { return provider_; }

 private:
  const ChannelProvider::shared_pointer provider_;
};

// Process-wide; allocated once and never freed, since stop() runs from an exit hook.
struct ClientState {
  std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<ClientContext> context;
  std::shared_ptr<ClientProviderFactory> factory;
  // Contexts stopped from their own thread, which cannot wait for itself to end.
  std::vector<std::shared_ptr<ClientContext>> stoppedOnOwnThread;
};

ClientState& clientState() {
  static ClientState* state = new ClientState;
  return *state;
}

}  // namespace

void ClientFactory::start() {
  ClientState& state = clientState();
  // Lock order: the client state's mutex, then the registry's.
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.context)
    return;
  auto context = std::make_shared<ClientContext>();
  context->start();
  auto provider = std::make_shared<ClientProvider>(context);
  state.context = context;
  state.factory = std::make_shared<ClientProviderFactory>(provider);
  registerChannelProviderFactory(state.factory);
}

void ClientFactory::stop() {
  ClientState& state = clientState();
  std::shared_ptr<ClientContext> context;
  std::shared_ptr<ClientProviderFactory> factory;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    context = std::move(state.context);
    factory = std::move(state.factory);
  }
  if (!context)
    return;
  unregisterChannelProviderFactory(factory);
  if (!context->stop()) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.stoppedOnOwnThread.push_back(std::move(context));
  }
}

}  // namespace lantra
}  // namespace tarvic
