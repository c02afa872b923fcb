#include "serverThread.h"

#include <utility>

#include "morvel/event.h"
#include "morvel/thread.h"
#include "serveProvider.h"
#include "serverFinish.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace vendral {

struct ServerThread::State : public tarvicThreadRunable {
  State(const std::string& name, const lantra::ServerContextImplPtr& ctx, FactoryMaker make)
      : name(name),
        ctx(ctx),
        makeFactory(std::move(make)),
        finish(std::make_shared<ServerFinish>()),
        event(false) {}

  void run() override {
    // serveProvider's own signal; the owner learns the end through finish.
    morvel::Event served(false);
    serveProvider(makeFactory, ctx, served, name.c_str());
    finish->finished(event);
  }

  // Constant after construction; all that run uses.
  const std::string name;
  const lantra::ServerContextImplPtr ctx;
  const FactoryMaker makeFactory;
  const ServerFinishPtr finish;
  // Signalled through finish once run has finished with the context.
  morvel::Event event;
  // Set once the thread has started; used only by the owner's teardown.
  std::unique_ptr<morvel::Thread> thread;
};

ServerThread::ServerThread(const std::string& name, const lantra::ServerContextImplPtr& ctx,
                           FactoryMaker makeFactory)
    : state_(std::make_shared<State>(name, ctx, std::move(makeFactory))) {
  // Last: the thread uses only what the state holds by now.
  state_->thread.reset(
      new morvel::Thread(name, morvel::lowerPriority, state_.get(), tarvicThreadStackBig));
}

ServerThread::~ServerThread() {
  state_->ctx->shutdown();
  // A thread left behind keeps the state, its runnable, with everything in it.
  state_->finish->awaitAndJoin(state_->event, state_->thread, state_);
}

const lantra::ServerContextImplPtr& ServerThread::context() const {
  return state_->ctx;
}

}  // namespace vendral
}  // namespace tarvic
