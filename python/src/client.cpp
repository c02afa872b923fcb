// vendral.Client: an EZChannelRPC driven from Python. Every call waits with the GIL released;
// the client's interrupt check takes the GIL back about every 50 ms to run Python's signal
// handlers, so that other Python threads run meanwhile and Ctrl-C ends the wait. cancel()
// ends a wait from another thread (an asyncio task that is cancelled).
// A call that times out, is interrupted or loses its server gives up its EZChannelRPC,
// whose late answer is dropped; the next call connects afresh.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "ezchannelRPC.h"
#include "vendralpy.h"

namespace vendralpy {

using namespace tarvic;
using lantra::Channel;
using lantra::EZChannelRPC;
using morvel::PVStructurePtr;
using morvel::Status;

namespace {

typedef std::shared_ptr<EZChannelRPC> EZChannelRPCPtr;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

bool startsWith(const std::string& text, const char* start) {
  return text.compare(0, std::char_traits<char>::length(start), start) == 0;
}

// Asked by the client's waits on the waiting thread, which holds no GIL then. True once a
// Python signal handler raised: the Python error stays set for the caller to throw.
bool pythonSignalRaised() {
  if (shuttingDown())
    return false;
  py::gil_scoped_acquire held;
  return PyErr_CheckSignals() != 0;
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

  py::object request(const py::object& args, bool lastRequest, const py::object& timeOut) {
    double limit = checkTimeOut(timeOut);
    PVStructurePtr argument = toArgument(args);
    CallGuard guard(*this);
    prepareLocked(lastRequest, limit);
    PVStructurePtr response;
    {
      py::gil_scoped_release released;
      response = limit < 0 ? rpc->request(argument, lastRequest)
                           : rpc->requestWithin(argument, limit, lastRequest);
    }
    return answerLocked(response, limit);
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
    PVStructurePtr response;
    {
      py::gil_scoped_release released;
      response = limit < 0 ? rpc->waitRequest() : rpc->waitRequest(limit);
    }
    return answerLocked(response, limit);
  }

  // Ends the wait of the call in progress, from any thread; it raises vendral.Error.
  void cancel() {
    EZChannelRPCPtr current;
    {
      std::lock_guard<std::mutex> guard(rpcMutex);
      current = rpc;
    }
    if (current)
      current->cancel();
  }

  std::string message() {
    EZChannelRPCPtr current;
    {
      std::lock_guard<std::mutex> guard(rpcMutex);
      if (!rpc)
        return lastMessage;
      current = rpc;
    }
    py::gil_scoped_release released;
    return current->getMessage();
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

  void setRpc(EZChannelRPCPtr fresh) {
    std::lock_guard<std::mutex> guard(rpcMutex);
    rpc = std::move(fresh);
  }

  // Gives up the EZChannelRPC; its message stays readable.
  void dropLocked() {
    connected = false;
    pending = false;
    if (!rpc)
      return;
    EZChannelRPCPtr old = rpc;
    py::gil_scoped_release released;
    std::string said = old->getMessage();
    {
      std::lock_guard<std::mutex> guard(rpcMutex);
      lastMessage = std::move(said);
      rpc.reset();
    }
    old->destroy();
  }

  void connectLocked(double timeOut) {
    dropLocked();
    auto fresh = std::make_shared<EZChannelRPC>(channelName);
    fresh->setInterruptCheck(pythonSignalRaised);
    setRpc(fresh);
    bool ok;
    {
      py::gil_scoped_release released;
      ok = fresh->connect(timeOut);
    }
    if (ok) {
      connected = true;
      return;
    }
    const Status status = fresh->getStatus();
    dropLocked();
    if (PyErr_Occurred())
      throw py::error_already_set();
    if (status.getMessage() == "interrupted")
      raise(exceptions().error, channelName + ": cancelled");
    if (status.getType() == Status::STATUSTYPE_OK ||
        startsWith(status.getMessage(), "connect timed out"))
      raise(exceptions().notFound,
            channelName + ": no server answered within " + seconds(timeOut) + " s");
    raise(exceptions().notFound, channelName + ": " + status.getMessage());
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
    // Its server went away since the last call: this request fails at once, as the
    // channel's own would. The connection stays, and serves again once the server is back.
    Channel::ConnectionState state;
    {
      py::gil_scoped_release released;
      state = rpc->getConnectionState();
    }
    if (state == Channel::DISCONNECTED || state == Channel::DESTROYED)
      raise(exceptions().connectionLost, channelName + ": channel disconnected");
    pending = true;
    if (lastRequest)
      connected = false;  // the request object is finished; keep rpc for the answer
  }

  // The answer of the request in flight, or the exception that tells why there is none.
  py::object answerLocked(const PVStructurePtr& response, double timeOut) {
    pending = false;
    Status status;
    {
      py::gil_scoped_release released;
      status = rpc->getStatus();
    }
    if (status.isOK())
      return toPython(response);
    const std::string text = status.getMessage();
    // A failure of the road is FATAL; a service's refusal keeps the service's own type.
    if (status.getType() != Status::STATUSTYPE_FATAL)
      raise(exceptions().serviceError, text);
    // Refused before it was sent: nothing went wrong with the connection.
    if (startsWith(text, "request not sent: "))
      raise(exceptions().requestNotSent, channelName + ": " + text);
    dropLocked();
    if (PyErr_Occurred())
      throw py::error_already_set();
    if (text == "interrupted")
      raise(exceptions().error, channelName + ": cancelled");
    if (startsWith(text, "request timed out"))
      raise(exceptions().timeout, channelName + ": no answer within " + seconds(timeOut) + " s");
    if (startsWith(text, "channel "))
      raise(exceptions().connectionLost, channelName + ": channel disconnected");
    raise(exceptions().connectionLost, channelName + ": " + text);
  }

  const std::string channelName;
  std::mutex callMutex;
  // rpc and lastMessage are changed by the thread that holds callMutex, under rpcMutex, so
  // that cancel and message may read them from any thread.
  std::mutex rpcMutex;
  EZChannelRPCPtr rpc;
  std::string lastMessage;
  // Touched only by the thread that holds callMutex.
  bool connected = false;
  bool closed = false;
  bool pending = false;
  double connectTimeOut = 5.0;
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
      .def("cancel", &Client::cancel,
           "Ends the wait of the call in progress on another thread, which then raises\n"
           "vendral.Error; a cancel while no call waits is dropped. Any thread.")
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
