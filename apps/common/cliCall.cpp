#include "cliCall.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "ezchannelRPC.h"
#include "lantra/network.h"

namespace tarvic {
namespace vendral {
namespace cli {

namespace {

using namespace tarvic;
using lantra::Channel;
using lantra::EZChannelRPC;
using morvel::PVStructurePtr;
using morvel::Status;

typedef std::chrono::steady_clock Clock;

// How the network road ends a request it would not send.
const std::string kNotSent = "request not sent: ";
// How long closing waits for a server of this process to let go of the channel.
const double kSettle = 1.0;

std::string seconds(double value) {
  char text[32];
  // %g drops trailing zeros: 5.0 reads "5" and 0.25 reads "0.25".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// A kept message is "<message type> <text>"; the text alone.
std::string withoutType(const std::string& message) {
  const std::size_t blank = message.find(' ');
  return blank == std::string::npos ? message : message.substr(blank + 1);
}

// The outcome of a request that connect let through, told by the client's status.
void sortAnswer(const std::string& name, double timeOut, const EZChannelRPC& rpc,
                const PVStructurePtr& response, CallResult& result) {
  const Status status = rpc.getStatus();
  const std::string text = status.getMessage();
  if (status.isOK()) {
    result.outcome = CallResult::answered;
    result.response = response;
    result.message = text;
  } else if (status.getType() != Status::STATUSTYPE_FATAL) {
    result.outcome = CallResult::errorStatus;
    result.message = text;
  } else if (text == "interrupted") {
    result.outcome = CallResult::interrupted;
    result.message = text;
  } else if (startsWith(text, "request timed out")) {
    result.outcome = CallResult::timedOut;
    result.message = "no answer from " + name + " within " + seconds(timeOut) + " s";
  } else if (startsWith(text, kNotSent)) {
    result.outcome = CallResult::notSent;
    result.message =
        name + ": request not sent, refused by this process: " + text.substr(kNotSent.size());
  } else if (startsWith(text, "host ")) {
    // The host said why it closed the connection: that is the whole story.
    result.outcome = CallResult::connectionLost;
    result.message = name + ": " + text;
  } else if (startsWith(text, "channel ")) {
    // The channel's state ended the wait: the server went away.
    result.outcome = CallResult::connectionLost;
    result.message = "connection to " + name + " lost";
  } else {
    result.outcome = CallResult::connectionLost;
    result.message = "connection to " + name + " lost: " + text;
  }
}

}  // namespace

bool isRefusal(const std::string& message) {
  return message.find("access denied") != std::string::npos || message.compare(0, 3, "TLS") == 0;
}

CallResult callService(const std::string& name, const PVStructurePtr& argument, double timeOut,
                       const std::function<bool()>& interrupted) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeOut > 0 ? timeOut : 0));
  CallResult result;
  auto rpc = std::make_shared<EZChannelRPC>(name);
  // A host refusing this process (its access rules, its TLS or the lack of it) ends the call
  // at once, with why: searching on would only time out.
  const std::uint64_t failuresBefore = lantra::lastConnectFailure().count;
  std::string refusal;
  bool wasInterrupted = false;
  bool pastDeadline = false;
  bool connecting = true;
  rpc->setInterruptCheck([&] {
    if (interrupted && interrupted()) {
      wasInterrupted = true;
      return true;
    }
    lantra::ConnectFailure failure = lantra::lastConnectFailure();
    if (failure.count > failuresBefore)
      refusal = failure.message;
    const std::string said = withoutType(rpc->getMessage());
    if (refusal.empty() && isRefusal(said))
      refusal = said;
    // connect waits for the request object without a limit of its own; the request has one.
    pastDeadline = connecting && Clock::now() >= deadline;
    return !refusal.empty() || pastDeadline;
  });
  // In-process requests run the service on the requesting thread: a thread of its own,
  // left to finish, keeps a service that blocks from holding up the time-out.
  rpc->setRequestThread(true);
  bool connected = false;
  try {
    connected = rpc->connect(timeOut > 0 ? timeOut : 0);
  } catch (const std::exception& e) {
    rpc->setInterruptCheck(nullptr);
    rpc->destroy();
    result.message = e.what();
    return result;
  }
  if (!connected) {
    rpc->setInterruptCheck(nullptr);
    const Channel::ConnectionState state = rpc->getConnectionState();
    const Status status = rpc->getStatus();
    if (wasInterrupted) {
      result.outcome = CallResult::interrupted;
      result.message = "interrupted";
    } else if (!refusal.empty()) {
      result.message = refusal;
    } else if (state == Channel::CONNECTED && !pastDeadline) {
      // The channel is there, its request object was refused.
      result.outcome = CallResult::errorStatus;
      result.message = status.getMessage();
    } else if (state == Channel::NEVER_CONNECTED && status.getType() != Status::STATUSTYPE_OK &&
               !startsWith(status.getMessage(), "connect timed out") && !pastDeadline) {
      result.message = status.getMessage();
    } else {
      result.message = "not found within " + seconds(timeOut) + " s";
    }
    rpc->destroy();
    return result;
  }
  connecting = false;
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  PVStructurePtr response = rpc->requestWithin(argument, left > 0 ? left : 0);
  sortAnswer(name, timeOut, *rpc, response, result);
  if (wasInterrupted) {
    result.outcome = CallResult::interrupted;
    result.message = "interrupted";
  }
  // The check refers to this call's locals: no later wait may ask it.
  rpc->setInterruptCheck(nullptr);
  rpc->destroyAndSettle(kSettle);
  return result;
}

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic
