#include "serverThread.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "morvel/event.h"
#include "morvel/thread.h"
#include "serveProvider.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace vendral {

const double ServerThread::kFinishWait = 3.0;

struct ServerThread::State : public tarvicThreadRunable {
  State(const std::string& name, const lantra::ServerContextImplPtr& ctx, FactoryMaker make)
      : name(name), ctx(ctx), makeFactory(std::move(make)), event(false) {}

  void run() override { serveProvider(makeFactory, ctx, event, name.c_str()); }

  // Constant after construction; all that run uses.
  const std::string name;
  const lantra::ServerContextImplPtr ctx;
  const FactoryMaker makeFactory;
  // Signalled by run once it has finished with the context.
  morvel::Event event;
  // Set once the thread has started; used only by the owner's teardown.
  std::unique_ptr<morvel::Thread> thread;
};

namespace {

// Threads left behind, with what they use; never freed, the process ends with them.
struct LeftBehind {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> states;
};

LeftBehind& leftBehind() {
  static LeftBehind* left = new LeftBehind;
  return *left;
}

}  // namespace

void ServerThread::keepForever(const std::shared_ptr<void>& what) {
  std::lock_guard<std::mutex> guard(leftBehind().mutex);
  leftBehind().states.push_back(what);
}

ServerThread::ServerThread(const std::string& name, const lantra::ServerContextImplPtr& ctx,
                           FactoryMaker makeFactory)
    : state_(std::make_shared<State>(name, ctx, std::move(makeFactory))) {
  // Last: the thread uses only what the state holds by now.
  state_->thread.reset(
      new morvel::Thread(name, morvel::lowerPriority, state_.get(), tarvicThreadStackBig));
}

ServerThread::~ServerThread() {
  state_->ctx->shutdown();
  if (!state_->event.wait(kFinishWait)) {
    std::fprintf(stderr, "%s: server thread does not finish, left behind\n", state_->name.c_str());
    // The thread keeps its state, and its Thread object is never joined.
    keepForever(state_);
    tarvicThreadSleep(1.0);
    return;
  }
  tarvicThreadSleep(1.0);
  state_->thread.reset();
}

const lantra::ServerContextImplPtr& ServerThread::context() const {
  return state_->ctx;
}

}  // namespace vendral
}  // namespace tarvic
