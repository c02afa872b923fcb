// vendral.Client: an EZChannelRPC driven from Python. Every wait runs with the GIL released
// and in slices, so that other Python threads run meanwhile and Ctrl-C is seen within a
// slice. The call-backs are watched (the EZChannelRPC is subclassed, each override hands on
// to the base) so that a wait knows which answer it waits for and what ended it.
// A call that times out or is interrupted gives up its EZChannelRPC, whose late answer then
// reaches an object nobody waits on; the next call connects afresh.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "ezchannelRPC.h"
#include "morvel/createRequest.h"
#include "vendralpy.h"

namespace vendralpy {

using namespace tarvic;
using lantra::Channel;
using lantra::ChannelPtr;
using lantra::ChannelRPCPtr;
using morvel::PVStructurePtr;
using morvel::Status;

namespace {

typedef std::chrono::steady_clock Clock;
// How long a wait runs before it looks at Python's signal flags again.
constexpr std::chrono::milliseconds kSlice(50);

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// The watched client. The fields below are written by the call-backs on library threads and
// read by the waiting caller, all under `mutex`; `changed` wakes the caller.
class WatchedRPC : public lantra::EZChannelRPC {
 public:
  // The request structure that connect would build; made once, it never changes.
  explicit WatchedRPC(const std::string& channelName)
      : EZChannelRPC(channelName, defaultRequest()) {}

  static PVStructurePtr defaultRequest() {
    static const PVStructurePtr request =
        morvel::getCreateRequest()->createRequest("record[process=true]field()", nullptr);
    return morvel::deepCopy(request);
  }

  void channelCreated(const Status& status, const ChannelPtr& channel) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (status.isOK()) {
        ownChannel = channel;
      } else {
        connectFailed = true;
        failure = status;
      }
    }
    EZChannelRPC::channelCreated(status, channel);
    changed.notify_all();
  }

  // The base first: a request sent while the base sees the channel down fails inside it,
  // without a call-back, so the state recorded here must never be ahead of the base's.
  void channelStateChange(const ChannelPtr& channel,
                          Channel::ConnectionState connectionState) override {
    EZChannelRPC::channelStateChange(channel, connectionState);
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (channel && channel == ownChannel) {
        state = connectionState;
        if (connectionState != Channel::CONNECTED)
          ++disconnects;
      }
    }
    changed.notify_all();
  }

  // True once the channel went down (it may come back, but this client starts afresh).
  bool isDown() const { return state == Channel::DISCONNECTED || state == Channel::DESTROYED; }

  void channelRPCConnect(const Status& status, const ChannelRPCPtr& channelRPC) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!status.isOK()) {
        connectFailed = true;
        failure = status;
      }
    }
    EZChannelRPC::channelRPCConnect(status, channelRPC);
    changed.notify_all();
  }

  // The base first, so that getStatus tells a refusal from a failure of the road once the
  // waiter sees the answer counted.
  void requestDone(const Status& status, const PVStructurePtr& pvResponse) override {
    EZChannelRPC::requestDone(status, pvResponse);
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++answers;
      lastStatus = status;
      lastResponse = pvResponse;
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  ChannelPtr ownChannel;
  bool connectFailed = false;
  Status failure;
  Channel::ConnectionState state = Channel::NEVER_CONNECTED;
  std::uint64_t disconnects = 0;
  std::uint64_t answers = 0;
  Status lastStatus;
  PVStructurePtr lastResponse;
};
typedef std::shared_ptr<WatchedRPC> WatchedRPCPtr;

enum class WaitEnd { done, timedOut, interrupted };

// Runs step (with the GIL released) until it returns true, the time-out passes (negative:
// none) or a Python signal handler raised. Called with the GIL held; on `interrupted` the
// Python error is set.
template <typename Step>
WaitEnd waitInSlices(double timeOut, Step step) {
  const bool bounded = timeOut >= 0;
  const Clock::time_point deadline =
      bounded
          ? Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeOut))
          : Clock::time_point::max();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = bounded && deadline - now < kSlice ? deadline : now + kSlice;
    bool done;
    {
      py::gil_scoped_release released;
      done = step(until);
    }
    if (done)
      return WaitEnd::done;
    if (PyErr_CheckSignals() != 0)
      return WaitEnd::interrupted;
    if (bounded && Clock::now() >= deadline)
      return WaitEnd::timedOut;
  }
}

double checkTimeOut(const py::object& timeOut) {
  if (timeOut.is_none())
    return -1;
  double value = py::cast<double>(timeOut);
  if (!(value >= 0))
    raise(py::reinterpret_borrow<py::object>(PyExc_ValueError),
          "timeout must be a number of seconds, 0 or more, or None");
  return value;
}

class Client {
 public:
  explicit Client(std::string channelName) : channelName(std::move(channelName)) {}

  ~Client() {
    if (rpc) {
      py::gil_scoped_release released;
      rpc->destroy();
    }
  }

  void connect(double timeOut) {
    if (!(timeOut >= 0))
      raise(py::reinterpret_borrow<py::object>(PyExc_ValueError),
            "timeout must be a number of seconds, 0 or more");
    CallGuard guard(*this);
    checkOpen();
    connectTimeOut = timeOut;
    connectLocked(timeOut);
  }

  // The request is sent in the first slice of the wait, so that the GIL is let go once.
  py::object request(const py::object& args, bool lastRequest, const py::object& timeOut) {
    double limit = checkTimeOut(timeOut);
    PVStructurePtr argument = toArgument(args);
    CallGuard guard(*this);
    prepareLocked(lastRequest, limit);
    return waitLocked(limit, [&] { rpc->issueRequest(argument, lastRequest); });
  }

  void issueRequest(const py::object& args, bool lastRequest) {
    PVStructurePtr argument = toArgument(args);
    CallGuard guard(*this);
    prepareLocked(lastRequest, -1);
    py::gil_scoped_release released;
    rpc->issueRequest(argument, lastRequest);
  }

  py::object waitRequest(const py::object& timeOut) {
    double limit = checkTimeOut(timeOut);
    CallGuard guard(*this);
    if (!pending)
      raise(exceptions().error, "no request is waiting for its answer: call issue_request first");
    return waitLocked(limit, [] {});
  }

  std::string message() {
    if (!rpc)
      return lastMessage;
    py::gil_scoped_release released;
    return rpc->getMessage();
  }

  void close() {
    CallGuard guard(*this);
    dropLocked();
    closed = true;
  }

  const std::string& getChannelName() const { return channelName; }
  bool isConnected() const { return connected && !closed; }

 private:
  // One Python thread at a time drives the object; another one waits here, without the GIL.
  class CallGuard {
   public:
    explicit CallGuard(Client& client) : lock(client.callMutex, std::defer_lock) {
      if (!lock.try_lock()) {
        py::gil_scoped_release released;
        lock.lock();
      }
    }

   private:
    std::unique_lock<std::mutex> lock;
  };

  void checkOpen() {
    if (closed)
      raise(exceptions().error, channelName + ": the client is closed");
  }

  static PVStructurePtr toArgument(const py::object& args) {
    if (args.is_none())
      return morvel::StructureBuilder().create();
    return fromPython(args);
  }

  // Gives up the EZChannelRPC; its message stays readable.
  void dropLocked() {
    connected = false;
    pending = false;
    if (!rpc)
      return;
    WatchedRPCPtr old = std::move(rpc);
    py::gil_scoped_release released;
    lastMessage = old->getMessage();
    old->destroy();
  }

  void connectLocked(double timeOut) {
    dropLocked();
    auto fresh = std::make_shared<WatchedRPC>(channelName);
    rpc = fresh;
    {
      py::gil_scoped_release released;
      fresh->issueConnect();
    }
    WaitEnd end = waitInSlices(timeOut, [&](Clock::time_point until) {
      double slice = std::chrono::duration<double>(until - Clock::now()).count();
      if (fresh->waitConnect(slice > 0 ? slice : 0))
        return true;
      std::lock_guard<std::mutex> lock(fresh->mutex);
      return fresh->connectFailed;
    });
    if (end == WaitEnd::interrupted) {
      dropLocked();
      throw py::error_already_set();
    }
    if (end == WaitEnd::timedOut) {
      dropLocked();
      raise(exceptions().notFound,
            channelName + ": no server answered within " + seconds(timeOut) + " s");
    }
    Status failure;
    bool failed;
    {
      std::lock_guard<std::mutex> lock(fresh->mutex);
      failed = fresh->connectFailed;
      failure = fresh->failure;
    }
    if (failed) {
      dropLocked();
      raise(exceptions().notFound, channelName + ": " + failure.getMessage());
    }
    connected = true;
  }

  // Everything of a request but sending it; a connect first is bounded by connectLimit too
  // (negative: no bound of its own).
  void prepareLocked(bool lastRequest, double connectLimit) {
    checkOpen();
    // No request object (never connected, finished by a last request, given up after a
    // time-out or interrupt, or lost with its server): connect first.
    if (!connected)
      connectLocked(connectLimit >= 0 && connectLimit < connectTimeOut ? connectLimit
                                                                       : connectTimeOut);
    {
      std::lock_guard<std::mutex> lock(rpc->mutex);
      // Its server went away since the last call: this request fails at once, as the
      // channel's own would. The connection stays, and serves again once the server is back.
      if (rpc->isDown())
        raise(exceptions().connectionLost, channelName + ": channel disconnected");
      awaitedAnswer = rpc->answers + 1;
      disconnectsAtIssue = rpc->disconnects;
    }
    pending = true;
    if (lastRequest)
      connected = false;  // the request object is finished; keep rpc for the answer
  }

  // Runs send (without the GIL) before the first slice of the wait.
  template <typename Send>
  py::object waitLocked(double timeOut, Send send) {
    WatchedRPCPtr current = rpc;
    bool sent = false;
    WaitEnd end = waitInSlices(timeOut, [&](Clock::time_point until) {
      if (!sent) {
        sent = true;
        send();
      }
      std::unique_lock<std::mutex> lock(current->mutex);
      return current->changed.wait_until(lock, until, [&] {
        return current->answers >= awaitedAnswer || current->disconnects > disconnectsAtIssue;
      });
    });
    pending = false;
    if (end == WaitEnd::interrupted) {
      dropLocked();
      throw py::error_already_set();
    }
    if (end == WaitEnd::timedOut) {
      dropLocked();
      raise(exceptions().timeout, channelName + ": no answer within " + seconds(timeOut) + " s");
    }
    bool answered;
    Status status;
    PVStructurePtr response;
    {
      std::lock_guard<std::mutex> lock(current->mutex);
      answered = current->answers >= awaitedAnswer;
      status = current->lastStatus;
      response = current->lastResponse;
    }
    if (!answered) {
      dropLocked();
      raise(exceptions().connectionLost, channelName + ": channel disconnected");
    }
    if (!status.isOK()) {
      // Refused before it was sent: nothing went wrong with the connection.
      static const std::string notSent = "request not sent: ";
      if (status.getType() == Status::STATUSTYPE_FATAL &&
          status.getMessage().compare(0, notSent.size(), notSent) == 0)
        raise(exceptions().requestNotSent, channelName + ": " + status.getMessage());
      // A failure of the road is FATAL; a service's refusal keeps the service's own type.
      Status kind;
      {
        py::gil_scoped_release released;
        kind = current->getStatus();
      }
      if (kind.getType() == Status::STATUSTYPE_FATAL ||
          status.getType() == Status::STATUSTYPE_FATAL) {
        dropLocked();
        raise(exceptions().connectionLost, channelName + ": " + status.getMessage());
      }
      raise(exceptions().serviceError, status.getMessage());
    }
    return toPython(response);
  }

  const std::string channelName;
  std::mutex callMutex;
  // Touched only by the thread that holds callMutex.
  WatchedRPCPtr rpc;
  bool connected = false;
  bool closed = false;
  bool pending = false;
  double connectTimeOut = 5.0;
  std::uint64_t awaitedAnswer = 0;
  std::uint64_t disconnectsAtIssue = 0;
  std::string lastMessage;
};

}  // namespace

void initClient(py::module_& module) {
  py::class_<Client>(module, "Client", R"doc(
A connection to one RPC service, found by its channel name.

    with vendral.Client("sum") as client:
        client.connect(timeout=2.0)
        answer = client.request({"a": 1, "b": 2})

One thread at a time uses a client (others wait their turn). The GIL is released while a
call waits, and Ctrl-C ends a waiting call with KeyboardInterrupt. A call that has no request
object (never connected, after a last request, a time-out, an interrupt, or a connection lost
during a request) connects first, with the time-out of the last connect (5 s by default)
and within its own. While the server of an idle connection is away, requests raise
ConnectionLost at once; the connection serves again when the server is back.
)doc")
      .def(py::init<std::string>(), py::arg("channel"),
           "Makes the client; nothing is searched before connect or the first request.")
      .def("connect", &Client::connect, py::arg("timeout") = 5.0,
           "Finds the channel and makes its request object, waiting up to timeout seconds.\n"
           "Raises NotFound when no server answered in that time.")
      .def("request", &Client::request, py::arg("args") = py::none(), py::kw_only(),
           py::arg("last_request") = false, py::arg("timeout") = py::none(),
           "Sends args (a dict, or None for an empty structure) and returns the answer as a\n"
           "dict (None when the service answered no structure). timeout (seconds; None\n"
           "waits without limit) bounds the wait for the answer. last_request finishes the\n"
           "request object after this request. Raises ServiceError, Timeout, ConnectionLost,\n"
           "RequestNotSent.")
      .def("issue_request", &Client::issueRequest, py::arg("args") = py::none(), py::kw_only(),
           py::arg("last_request") = false,
           "Sends args and returns at once; wait_request returns the answer.")
      .def("wait_request", &Client::waitRequest, py::arg("timeout") = py::none(),
           "Waits for the answer to the request started by issue_request and returns it as\n"
           "request does.")
      .def_property_readonly("message", &Client::message,
                             "The last failure or message text of the connection; empty while "
                             "nothing went wrong.")
      .def_property_readonly("channel", &Client::getChannelName, "The channel name.")
      .def_property_readonly("connected", &Client::isConnected,
                             "True while the client holds a request object.")
      .def("close", &Client::close,
           "Releases the connection; the client cannot be used afterwards. A second close\n"
           "does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](Client& client, py::args) {
            client.close();
            return false;
          },
          "Closes the client.");
}

}  // namespace vendralpy
